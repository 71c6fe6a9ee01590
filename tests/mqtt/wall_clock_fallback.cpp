// SPDX-License-Identifier: Apache-2.0
// The wall-clock helpers the MQTT stage's tests need, for a tree in which the
// event mode's own src/stream/wall_clock.cpp is not there yet (CMake compiles
// this file only then).
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "stream/wall_clock.h"

double wallClockNow() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
}

std::string formatLocalTime(double epochSeconds) {
  double whole = std::floor(epochSeconds);
  int millis = static_cast<int>(std::lround((epochSeconds - whole) * 1000));
  if (millis == 1000) {
    whole += 1;
    millis = 0;
  }
  std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm local;
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, millis, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}
