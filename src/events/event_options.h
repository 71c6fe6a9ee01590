// SPDX-License-Identifier: Apache-2.0
// The event and clip options of a command line, checked and turned into the
// detector's and the clip recorder's settings.
#ifndef FENWO_AC_03_SRC_EVENTS_EVENT_OPTIONS_H_
#define FENWO_AC_03_SRC_EVENTS_EVENT_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "events/clip_recorder.h"
#include "events/event_detector.h"

// Times in seconds, as the options give them.
struct EventOptions {
  float threshold = 0.3f;
  float release = -1.0f;  // below 0: the threshold
  double gapSeconds = 1.0;
  double minDurationSeconds = 0.0;
};

struct ClipOptions {
  std::string directory;  // empty: no clips
  double padSeconds = 1.0;
  double maxSeconds = 30.0;
  std::string format = "wav";  // wav, flac or ogg
};

// Seconds as samples at `sampleRate`, rounded to the nearest.
std::size_t secondsToSamples(double seconds, int sampleRate);

// The detector's settings for windows `hopSamples` apart; `allowed` holds one
// flag per class. False, with `error` ("option: what is wrong"), when the
// options contradict one another.
bool eventSettingsFrom(const EventOptions& options, std::size_t hopSamples, int sampleRate,
                       const std::vector<bool>& allowed, EventSettings& settings,
                       std::string& error);

// The clip format named by --clip-format. False, with `error`, for another
// name.
bool clipFormatFrom(const std::string& name, ClipFormat& format, std::string& error);

// The clip recorder's settings (the format checked by clipFormatFrom); the directory is made when
// missing. False, with `error` ("directory: what is wrong"), when it cannot be made or written
// into.
bool clipSettingsFrom(const ClipOptions& options, int sampleRate, ClipSettings& settings,
                      std::string& error);

#endif  // FENWO_AC_03_SRC_EVENTS_EVENT_OPTIONS_H_
