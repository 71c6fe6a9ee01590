// SPDX-License-Identifier: Apache-2.0
// Messages to systemd for a program it started as a Type=notify service
// (sd_notify): readiness, the watchdog's pings, stopping. Outside a service
// (no NOTIFY_SOCKET), or built without libsystemd, they do nothing.
#ifndef FENWO_AC_03_SRC_BASE_SERVICE_MANAGER_H_
#define FENWO_AC_03_SRC_BASE_SERVICE_MANAGER_H_

#include <chrono>
#include <optional>
#include <string>

// Sends `state` ("READY=1", "WATCHDOG=1", ...); true when it was sent.
bool notifyServiceManager(const std::string& state);

// The watchdog period systemd set for this process, if it set one.
std::optional<std::chrono::microseconds> serviceWatchdogPeriod();

// WATCHDOG=1 from a wait that is progress of its own (a sound card being
// opened again), at most once a second; nothing when systemd set no watchdog.
void pingServiceWatchdog();

#endif  // FENWO_AC_03_SRC_BASE_SERVICE_MANAGER_H_
