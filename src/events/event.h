// SPDX-License-Identifier: Apache-2.0
// An event: one class heard over a run of windows, from the window whose
// score reached the threshold to the end of the last window that held it.
// The record the event detector gives out, and what the clips, the store and
// the MQTT client take in.
#ifndef FENWO_AC_03_SRC_EVENTS_EVENT_H_
#define FENWO_AC_03_SRC_EVENTS_EVENT_H_

#include <cstddef>
#include <optional>
#include <string>

enum class EventState {
  kOpen,    // the event has just opened (live input only): its end is not known yet
  kClosed,  // the event is over
};

struct Event {
  std::string input;
  std::size_t classIndex = 0;
  std::string className;
  EventState state = EventState::kClosed;
  // Closed because the input ended (or a stop request ended a live run)
  // while the class was still heard.
  bool openAtEnd = false;
  std::size_t firstSample = 0;  // the first window's first sample
  std::size_t endSample = 0;    // one past the last sample of the last window that held it
  double start = 0.0;           // seconds from the input's start: the first window's start
  double end = 0.0;             // the last window's end (for an open event: the first window's end)
  float peak = 0.0f;            // the largest score
  double peakTime = 0.0;        // the start of the first window with that score
  double mean = 0.0;            // the mean score over the event's windows
  std::size_t windows = 0;
  // Wall-clock time of `start`, seconds since 1970-01-01 UTC, when known (live
  // input, or a file given a start time).
  std::optional<double> wallStart;
  std::string clip;      // the clip's file name (no directory), empty when none
  bool clipCut = false;  // the clip holds only the event's first --clip-max seconds
  // Seconds from the clip's first sample to the event's start: events that
  // overlap share one clip, each at its own place in it.
  double clipOffset = 0.0;
};

#endif  // FENWO_AC_03_SRC_EVENTS_EVENT_H_
