#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs inside the station's test container (tests/services/
# station_container_test.sh), as a unit after both services: writes "ok ..."
# or "FAIL ..." lines into /check/results, then powers the container off.
# The first boot checks the services, the page, a kill and a stop; the
# second (a reboot) that both are back with the earlier events.
db=/var/lib/fenwo-ac/events.db
state=/var/lib/fenwo-ac-test
mkdir -p "$state"

ok() { echo "ok $*" >>/check/results; }
bad() { echo "FAIL $*" >>/check/results; }
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}
active() { [ "$(systemctl is-active "$1")" = active ]; }
both_active() { active fenwo-ac-station && active fenwo-ac-web; }
sql() { sqlite3 -readonly "$db" "$1"; }
event_count() { sql 'SELECT count(*) FROM events'; }
have_events() { [ "$(event_count)" -gt "${1:-0}" ]; }
# The recording's bark, in the API and on the events page.
page_has_events() {
  curl -fsS 'http://127.0.0.1:8080/api/events?class=Dog' | grep -q '"name": *"Dog"' &&
    curl -fsS http://127.0.0.1:8080/events | grep -q 'Dog'
}
finish() {
  echo "-- journal"
  journalctl -u fenwo-ac-web --no-pager | tail -10
  journalctl -u fenwo-ac-station --no-pager | grep -v '"state":' | tail -20
  ok "$1 boot done"
  systemctl poweroff --no-block
  exit 0
}

if [ ! -f "$state/first-boot-done" ]; then
  wait_for 120 both_active && ok "both units active" ||
    { bad "units not active: $(systemctl is-active fenwo-ac-station fenwo-ac-web | tr '\n' ' ')"; finish first; }
  wait_for 120 have_events 0 && ok "events in the store: $(event_count)" ||
    bad "no events in the store after 120 s"
  wait_for 30 page_has_events && ok "the page on 127.0.0.1:8080 serves the events" ||
    bad "the page does not serve events"
  # Active means ready (Type=notify); the watchdog's pings go on.
  pinged() { systemctl show -p WatchdogTimestampMonotonic --value fenwo-ac-station; }
  first_ping=$(pinged)
  moved() { [ "$(pinged)" != "$first_ping" ]; }
  wait_for 10 moved && ok "watchdog pinged ($(systemctl show -p WatchdogUSec --value fenwo-ac-station))" ||
    bad "no watchdog ping in 10 s"

  # kill -9: back within the restart delay (5 s) and start-up, store intact.
  before=$(event_count)
  pid=$(systemctl show -p MainPID --value fenwo-ac-station)
  kill -9 "$pid"
  sleep 1
  restarted() { active fenwo-ac-station && [ "$(systemctl show -p MainPID --value fenwo-ac-station)" != "$pid" ]; }
  wait_for 60 restarted && ok "killed stream back (NRestarts=$(systemctl show -p NRestarts --value fenwo-ac-station))" ||
    bad "killed stream not restarted: $(systemctl is-active fenwo-ac-station)"
  [ "$(sql 'PRAGMA integrity_check')" = ok ] && ok "store intact after kill -9" || bad "store damaged"
  wait_for 120 have_events "$before" && ok "new events after the restart" ||
    bad "no new events after the restart"

  # systemctl stop: the run's end recorded, open events closed.
  systemctl stop fenwo-ac-station
  ended=$(sql 'SELECT ended FROM runs ORDER BY id DESC LIMIT 1')
  [ -n "$ended" ] && ok "stopped run ended at $ended" || bad "the stopped run has no end"
  # Something is always heard (a bark or the silence after it): what was
  # still open is closed and marked so.
  still_open=$(sql 'SELECT count(*) FROM events WHERE open_at_end = 1 AND run_id = (SELECT max(id) FROM runs)')
  [ "$still_open" -gt 0 ] && ok "$still_open events open at the stop closed and marked" ||
    bad "no event of the stopped run is marked open at its end"
  [ "$(systemctl show -p Result --value fenwo-ac-station)" = success ] &&
    ok "stop was clean" || bad "stop result: $(systemctl show -p Result --value fenwo-ac-station)"
  event_count >"$state/events-before-reboot"
  touch "$state/first-boot-done"
  finish first
else
  wait_for 120 both_active && ok "after the reboot both units active" ||
    bad "after the reboot: $(systemctl is-active fenwo-ac-station fenwo-ac-web | tr '\n' ' ')"
  earlier=$(cat "$state/events-before-reboot")
  [ "$(event_count)" -ge "$earlier" ] && ok "the $earlier earlier events still there" ||
    bad "events lost: $(event_count) < $earlier"
  wait_for 30 page_has_events && ok "the page serves the events after the reboot" ||
    bad "the page does not serve events after the reboot"
  finish second
fi
