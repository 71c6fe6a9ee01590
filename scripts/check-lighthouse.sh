#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lighthouse (mobile) on each page of fenwo-ac-web over a real run's data
# (scripts/make-web-station.sh), with Debian's chromium: prints each page's
# performance, accessibility, best-practices and SEO scores, and fails when
# one is below MIN (98). Lighthouse 12.2.3 comes from npm into a cache
# directory (FENWO_LIGHTHOUSE_DIR, by default ~/.cache/fenwo-ac-tests);
# without it and without npm's registry the check is skipped (exit 77).
# PAGES="/now /events" checks those pages only; PERF_MIN sets the least
# performance score apart (the test suite's run only prints it: the score
# follows how busy the machine is).
#   scripts/check-lighthouse.sh BUILD-DIR [WEB-BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
case $build in /*) ;; *) build=$PWD/$build ;; esac
web=${2:-$build/fenwo-ac-web}
min=${MIN:-98}
perf_min=${PERF_MIN:-$min}
version=12.2.3
cache=${FENWO_LIGHTHOUSE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/fenwo-ac-tests/lighthouse-$version}
lighthouse=$cache/node_modules/.bin/lighthouse
shared=$(sed -n 's/^FENWO_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")
if [ ! -d "$shared/fixtures/recordings" ]; then
  echo "skipped: the shared fixtures are not in $shared"
  exit 77
fi
chrome=$(command -v chromium || true)
if [ -z "$chrome" ]; then
  echo "skipped: chromium not found (Debian package chromium)"
  exit 77
fi
if [ ! -x "$lighthouse" ]; then
  if ! command -v npm >/dev/null; then
    echo "skipped: npm not found (Debian package npm)"
    exit 77
  fi
  if ! timeout 30 npm view "lighthouse@$version" version >/dev/null 2>&1; then
    echo "skipped: npm's registry is not reachable to install Lighthouse $version"
    exit 77
  fi
  mkdir -p "$cache"
  npm install --no-audit --no-fund --prefix "$cache" "lighthouse@$version" >/dev/null
fi

scratch=$(mktemp -d)
web_pid=
cleanup() {
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
bash scripts/make-web-station.sh "$build" "$scratch/station"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TZ=UTC "$web" --db "$scratch/station/station.db" --clips "$scratch/station/clips" \
  --listen "127.0.0.1:$port" >"$scratch/web.log" 2>&1 &
web_pid=$!
for _ in $(seq 50); do
  grep -q listening "$scratch/web.log" && break
  sleep 0.1
done

status=0
printf '%-22s %5s %5s %5s %5s\n' page perf a11y bp seo
read -r -a pages <<<"${PAGES:-/now /events /day?day=2026-12-15 /class/0}"
# Three runs a page, the median of each score, as Lighthouse's own advice on
# variance says: a busy machine stretches a single run's blocking time.
for page in "${pages[@]}"; do
  reports=()
  for run in 1 2 3; do
    report=$scratch/report-$run.json
    CHROME_PATH=$chrome HOME=$scratch "$lighthouse" "http://127.0.0.1:$port$page" --quiet \
      --output=json --output-path="$report" --form-factor=mobile \
      --only-categories=performance,accessibility,best-practices,seo \
      --chrome-flags="--headless=new --no-sandbox --disable-gpu --user-data-dir=$scratch/profile" \
      >"$scratch/lighthouse.log" 2>&1 || {
      echo "$page: Lighthouse failed:"
      tail -5 "$scratch/lighthouse.log"
      status=1
      continue 2
    }
    reports+=("$report")
  done
  python3 - "$page" "$min" "$perf_min" "${reports[@]}" <<'PY' || status=1
import json, statistics, sys
page, least, perf_least = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
reports = [json.load(open(path)) for path in sys.argv[4:]]
names = ["performance", "accessibility", "best-practices", "seo"]
runs = [[round(100 * (r["categories"][n]["score"] or 0)) for n in names] for r in reports]
scores = [int(statistics.median(column)) for column in zip(*runs)]
print("%-22s %5d %5d %5d %5d   runs: %s" % (page, *scores, " ".join(str(r[0]) for r in runs)))
low = [n for n, s in zip(names, scores) if s < (perf_least if n == "performance" else least)]
report = reports[-1]
for n in low:
    for audit in report["categories"][n]["auditRefs"]:
        result = report["audits"][audit["id"]]
        if audit["weight"] > 0 and result["score"] is not None and result["score"] < 1:
            print("  %s: %s (%s) %s" % (n, audit["id"], result["score"],
                                        result.get("displayValue", "")))
            for item in (result.get("details") or {}).get("items", [])[:3]:
                node = item.get("node") or {}
                if node:
                    print("    %s" % node.get("snippet", "")[:120])
sys.exit(1 if low else 0)
PY
done
exit $status
