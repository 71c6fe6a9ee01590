// SPDX-License-Identifier: Apache-2.0
#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

// Pins TZ for one test and puts the previous setting back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

constexpr std::int64_t kNanosPerSecond = 1000000000;
// 2021-03-04 05:06:07 UTC.
constexpr std::int64_t kSecondsAt = 1614834367;

struct TimestampCase {
  const char* zone;
  std::int64_t nanoseconds;
  const char* expected;
};

TEST(FormatTimestamp, FormatsTheInstantInTheLocalZone) {
  const TimestampCase cases[] = {
      {"UTC", kSecondsAt * kNanosPerSecond, "2021-03-04_05:06:07.000"},
      {"UTC", kSecondsAt * kNanosPerSecond + 5000000,
       "2021-03-04_05:06:07.005"},
      {"UTC", kSecondsAt * kNanosPerSecond + 999999999,
       "2021-03-04_05:06:07.999"},
      {"UTC", 0, "1970-01-01_00:00:00.000"},
      // Before the epoch the milliseconds still count up within the second.
      {"UTC", -1, "1969-12-31_23:59:59.999"},
      {"UTC", -1000001, "1969-12-31_23:59:59.998"},
      // A fixed offset zone shifts the calendar fields only.
      {"XST-09:30", kSecondsAt * kNanosPerSecond + 5000000,
       "2021-03-04_14:36:07.005"},
  };
  for (const TimestampCase& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatTimestamp(c.nanoseconds), c.expected);
  }
}

TEST(GetCurrentTimestamp, HasTheFixedShape) {
  const std::string text = getCurrentTimestamp();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{3})")))
      << text;
}

}  // namespace
