// SPDX-License-Identifier: Apache-2.0
#include "run/progress_line.h"

#include <cstdio>

// Adds up the finished audio and redraws one status line in place on standard error; clear() wipes
// it so that other output can take its row.
ProgressLine::ProgressLine(bool enabled, std::size_t files) : enabled_(enabled), files_(files) {}

void ProgressLine::audioDone(double seconds) {
  audioSeconds_ += seconds;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // shown_ is false at first and after clear(), so the next call draws at once instead of waiting
  // out the 250 ms.
  if (shown_ && now - drawn_ < std::chrono::milliseconds(250)) return;
  drawn_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double speed = elapsed > 0 ? audioSeconds_ / elapsed : 0.0;
  std::fprintf(stderr, "\r\033[Kfiles %zu/%zu, %.3f h of audio, %.0fx real time", filesDone_,
               files_, audioSeconds_ / 3600.0, speed);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}
