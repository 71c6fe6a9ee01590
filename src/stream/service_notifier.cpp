// SPDX-License-Identifier: Apache-2.0
#include "stream/service_notifier.h"

#include <algorithm>
#include <cstdint>

#if FENWO_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

// Reports the service's state to systemd: ready once, stopping once, and watchdog pings as windows
// are classified, so pings cease when classification stalls. Built without libsystemd, nothing is
// sent.
ServiceNotifier::ServiceNotifier(std::chrono::milliseconds pingInterval) : interval_(pingInterval) {
#if FENWO_HAVE_LIBSYSTEMD
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = true;
    // Half the watchdog's limit leaves room for a late window: a 10 s limit gives at most 5 s
    // between pings.
    interval_ = std::min<std::chrono::steady_clock::duration>(interval_,
                                                              std::chrono::microseconds(usec / 2));
  }
#endif
}

bool ServiceNotifier::send(const std::string& state) {
#if FENWO_HAVE_LIBSYSTEMD
  return sd_notify(0, state.c_str()) > 0;
#else
  (void)state;
  return false;
#endif
}

void ServiceNotifier::ready(const std::string& input) {
  if (ready_) return;
  ready_ = true;
  send("READY=1\nSTATUS=classifying " + input);
}

void ServiceNotifier::stopping() {
  if (stopping_) return;
  stopping_ = true;
  send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::windowClassified(const WindowRecord& /*record*/, std::size_t /*scoreCount*/) {
  if (!watchdog_) return;
  const auto now = std::chrono::steady_clock::now();
  // Until one ping has gone out, every window tries again; after that the interval holds.
  if (pings_ > 0 && now - lastPing_ < interval_) return;
  lastPing_ = now;
  if (send("WATCHDOG=1")) ++pings_;
}

void pingServiceWatchdog() {
#if FENWO_HAVE_LIBSYSTEMD
  static const bool enabled = [] {
    std::uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0;
  }();
  static std::chrono::steady_clock::time_point last{};
  const auto now = std::chrono::steady_clock::now();
  // A zero `last` means no ping yet, so the first call passes; later ones send at most once a
  // second.
  if (!enabled || (last.time_since_epoch().count() != 0 && now - last < std::chrono::seconds(1))) {
    return;
  }
  last = now;
  sd_notify(0, "WATCHDOG=1");
#endif
}
