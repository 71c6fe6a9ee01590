// SPDX-License-Identifier: Apache-2.0
// A one-line account of a long run on a terminal's standard error: files
// done, hours of audio done and the speed against real time.
#ifndef FENWO_AC_03_SRC_RUN_PROGRESS_LINE_H_
#define FENWO_AC_03_SRC_RUN_PROGRESS_LINE_H_

#include <chrono>
#include <cstddef>

class ProgressLine {
 public:
  // Shown only when `enabled` (standard error is a terminal).
  ProgressLine(bool enabled, std::size_t files);

  void fileDone() { ++filesDone_; }
  // Redraws the line, at most a few times a second.
  void audioDone(double seconds);
  // Removes the line, before another message or at the end.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;

  bool enabled_;
  bool shown_ = false;
  std::size_t files_;
  std::size_t filesDone_ = 0;
  double audioSeconds_ = 0.0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_{};
};

#endif  // FENWO_AC_03_SRC_RUN_PROGRESS_LINE_H_
