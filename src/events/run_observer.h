// SPDX-License-Identifier: Apache-2.0
// What the sinks (the store, MQTT, the resume ledger) implement to hear what
// a run finds. It lives with the events, below the run, so that a sink does
// not depend on the run that feeds it.
#ifndef FENWO_AC_03_SRC_EVENTS_RUN_OBSERVER_H_
#define FENWO_AC_03_SRC_EVENTS_RUN_OBSERVER_H_

#include <cstddef>
#include <string>

#include "events/event.h"
#include "events/window_record.h"

// Takes what a run finds besides the records: every window classified (its
// record carries every class's score), and each event as it closes (with its
// clip named) and, on live input, as it opens. Called on the run's thread, in
// order.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void windowClassified(const WindowRecord& /*record*/, std::size_t /*scoreCount*/) {}
  virtual void eventChanged(const Event& /*event*/) {}
  // The events given since the last call opened or closed together (at one
  // window, or at the input's end); their records are printed after this.
  virtual void eventsSettled() {}
  // Live input lost `seconds` of audio from `fromWallClock` on (a device that
  // went away, an overrun); the windows and events after it come from the
  // audio that followed.
  virtual void audioLost(const std::string& /*input*/, double /*fromWallClock*/,
                         double /*seconds*/) {}
  // The input ended (`complete`: read to its end without a failure).
  virtual void inputFinished(const std::string& /*input*/, bool /*complete*/) {}
};

#endif  // FENWO_AC_03_SRC_EVENTS_RUN_OBSERVER_H_
