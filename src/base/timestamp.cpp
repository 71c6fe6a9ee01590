// SPDX-License-Identifier: Apache-2.0
#include "base/timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

std::string formatTimestamp(std::int64_t nanosecondsSinceEpoch) {
  // Floor division keeps the seconds and the milliseconds of one instant
  // together even before the epoch, where truncation would print a negative
  // millisecond count beside the following second.
  constexpr std::int64_t kNanosPerMilli = 1000000;
  std::int64_t millis = nanosecondsSinceEpoch / kNanosPerMilli;
  if (nanosecondsSinceEpoch % kNanosPerMilli < 0) --millis;
  std::int64_t seconds = millis / 1000;
  int millisOfSecond = static_cast<int>(millis % 1000);
  if (millisOfSecond < 0) {
    millisOfSecond += 1000;
    --seconds;
  }

  // localtime_r need not consult TZ again; tzset makes a changed zone count.
  tzset();
  const std::time_t calendarTime = static_cast<std::time_t>(seconds);
  std::tm brokenDown{};
  localtime_r(&calendarTime, &brokenDown);

  char dateTime[80];
  std::strftime(dateTime, sizeof dateTime, "%F_%H:%M:%S", &brokenDown);
  char text[96];
  std::snprintf(text, sizeof text, "%s.%03d", dateTime, millisOfSecond);
  return text;
}

std::string getCurrentTimestamp() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return formatTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}
