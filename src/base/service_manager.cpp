// SPDX-License-Identifier: Apache-2.0
#include "base/service_manager.h"

#include <cstdint>

#if FENWO_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

bool notifyServiceManager(const std::string& state) {
#if FENWO_HAVE_LIBSYSTEMD
  // sd_notify returns 0 when NOTIFY_SOCKET is not set and a negative value on error. The 0
  // argument keeps the variable in the environment for later calls.
  return sd_notify(0, state.c_str()) > 0;
#else
  (void)state;
  return false;
#endif
}

std::optional<std::chrono::microseconds> serviceWatchdogPeriod() {
#if FENWO_HAVE_LIBSYSTEMD
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
#endif
  return std::nullopt;
}

void pingServiceWatchdog() {
  // Asked once per process, at the first call.
  static const bool enabled = serviceWatchdogPeriod().has_value();
  static std::chrono::steady_clock::time_point last{};
  const auto now = std::chrono::steady_clock::now();
  // A zero `last` means no ping was sent yet, so the first goes out at once.
  if (!enabled || (last.time_since_epoch().count() != 0 && now - last < std::chrono::seconds(1))) {
    return;
  }
  last = now;
  notifyServiceManager("WATCHDOG=1");
}
