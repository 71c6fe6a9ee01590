// SPDX-License-Identifier: Apache-2.0
#include "run/run_options.h"

#include <cmath>
#include <cstdio>

#include "base/wall_clock.h"

// Turns the hop and start-time options into values for a run, returning false with a message in
// `error` when one cannot be used. checkStartTime vets the option by itself; inputStartTime
// resolves it for each input and counts on that check, since its own message only covers file
// names.
bool hopFrom(double hopSeconds, std::size_t windowLength, int sampleRate, std::size_t& hop,
             std::string& error) {
  // Zero or less takes half a window. A tiny hop can round to nothing: 0.00001 s at 16000 Hz is
  // 0.16 samples, so 0, refused below.
  hop = hopSeconds > 0 ? static_cast<std::size_t>(std::llround(hopSeconds * sampleRate))
                       : windowLength / 2;
  if (hop >= 1 && hop <= windowLength) return true;
  char limit[64];
  std::snprintf(limit, sizeof limit, "%g s", static_cast<double>(windowLength) / sampleRate);
  error = std::string("--hop: must be between one sample and one window (") + limit + ")";
  return false;
}

bool checkStartTime(const std::string& option, std::string& error) {
  if (option.empty() || option == "name" || parseIsoTime(option)) return true;
  error = "--start-time: expected an ISO 8601 time such as 2026-12-15T06:12:00+01:00, or 'name'";
  return false;
}

bool inputStartTime(const std::string& option, const std::string& name, bool live,
                    std::optional<double>& startTime, std::string& error) {
  startTime.reset();
  if (option.empty() || live) return true;
  startTime = option == "name" ? parseRecorderFileName(name) : parseIsoTime(option);
  if (startTime) return true;
  error = name + ": --start-time name: the file's name holds no YYYYMMDD_HHMMSS time";
  return false;
}
