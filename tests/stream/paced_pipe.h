// SPDX-License-Identifier: Apache-2.0
// A live source for the stream command's tests: 16-bit samples at 16 kHz
// written to a pipe in tenths of a second, at a chosen multiple of a
// recording's pace, optionally stalling part way; and reading the "time" of
// its records back as seconds.
#ifndef FENWO_TESTS_STREAM_PACED_PIPE_H_
#define FENWO_TESTS_STREAM_PACED_PIPE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace fenwo_test {

struct Pace {
  double speed = 1.0;         // times a recording's pace
  double stallAt = -1.0;      // seconds of audio written before the stall
  double stallSeconds = 0.0;  // how long nothing is written there
};

// Each chunk holds the tenth of a second of audio before the moment it is
// written, as a recording program's would. Returns when the first chunk went
// (seconds since 1970), or a negative number when a write failed.
inline double writePaced(int fd, const std::string& audio, const Pace& pace) {
  constexpr std::size_t kChunkBytes = 16000 / 10 * 2;
  const auto begin = std::chrono::system_clock::now();
  for (std::size_t at = 0; at < audio.size(); at += kChunkBytes) {
    const double written = static_cast<double>(at) / 32000.0;
    double due = written / pace.speed;
    if (pace.stallAt >= 0 && written >= pace.stallAt - 1e-9) due += pace.stallSeconds;
    std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::duration<double>(due)));
    const std::size_t size = std::min(kChunkBytes, audio.size() - at);
    if (::write(fd, audio.data() + at, size) != static_cast<ssize_t>(size)) return -1.0;
  }
  return std::chrono::duration<double>(begin.time_since_epoch()).count();
}

// Seconds since 1970 from "2026-12-15T06:12:03.412+00:00" (the runs' zone is
// UTC).
inline double utcSeconds(const std::string& text) {
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d+00:00", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    ADD_FAILURE() << "not a UTC time: " << text;
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(timegm(&parts)) + millis / 1000.0;
}

}  // namespace fenwo_test

#endif  // FENWO_TESTS_STREAM_PACED_PIPE_H_
