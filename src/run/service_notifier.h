// SPDX-License-Identifier: Apache-2.0
// Tells systemd how a run started as a Type=notify service is doing: ready
// once the model is loaded and the input open, alive as windows are
// classified (the watchdog: a capture that hangs stops the pings and systemd
// restarts the service), stopping on a stop signal. Outside a service (no
// NOTIFY_SOCKET), or built without libsystemd, it does nothing.
#ifndef FENWO_AC_03_SRC_RUN_SERVICE_NOTIFIER_H_
#define FENWO_AC_03_SRC_RUN_SERVICE_NOTIFIER_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "events/run_observer.h"

class ServiceNotifier : public RunObserver {
 public:
  // The watchdog is pinged at most once per `pingInterval`, and at least
  // twice per watchdog period systemd gives (WATCHDOG_USEC).
  explicit ServiceNotifier(std::chrono::milliseconds pingInterval = std::chrono::seconds(1));

  // READY=1, once, with a status line naming the input.
  void ready(const std::string& input);
  // STOPPING=1, once.
  void stopping();

  void windowClassified(const WindowRecord& record, std::size_t scoreCount) override;

  // Pings sent so far (tests).
  std::size_t pings() const { return pings_; }

 private:
  bool send(const std::string& state);

  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point lastPing_{};
  bool ready_ = false;
  bool stopping_ = false;
  bool watchdog_ = false;
  std::size_t pings_ = 0;
};

#endif  // FENWO_AC_03_SRC_RUN_SERVICE_NOTIFIER_H_
