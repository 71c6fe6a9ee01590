// SPDX-License-Identifier: Apache-2.0
#include "run/service_notifier.h"

#include <algorithm>

#include "base/service_manager.h"

// Passes a run's state to the service manager through send(); flags let ready and stopping go out
// once, and watchdog pings ride on windowClassified.
ServiceNotifier::ServiceNotifier(std::chrono::milliseconds pingInterval) : interval_(pingInterval) {
  if (const auto period = serviceWatchdogPeriod()) {
    watchdog_ = true;
    // With a 1 s interval, a 10 s period keeps 1 s, while a 1 s period shortens it to 500 ms.
    interval_ = std::min<std::chrono::steady_clock::duration>(interval_, *period / 2);
  }
}

bool ServiceNotifier::send(const std::string& state) { return notifyServiceManager(state); }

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
  // Until a ping succeeds, pings_ stays 0 and every window tries again without waiting.
  if (pings_ > 0 && now - lastPing_ < interval_) return;
  lastPing_ = now;
  if (send("WATCHDOG=1")) ++pings_;
}
