// SPDX-License-Identifier: Apache-2.0
#include "base/wall_clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

bool isLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12; valid() checks that before it calls this.
int daysInMonth(long year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long daysFromCivil(long year, int month, int day) {
  // Years are counted from March, so that a leap day falls at the end; January and February belong
  // to the year before.
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yearOfEra = year - era * 400;
  // Days from 1 March, without a table: 1 April gives (153 + 2) / 5 = 31, 1 May (306 + 2) / 5 =
  // 61.
  const long dayOfYear = (153L * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and the day of the era
  // is 135080; their sum, 719468, is subtracted to make that date day 0.
  return era * 146097 + dayOfEra - 719468;
}

struct CivilTime {
  long year;
  int month, day, hour, minute, second;
};

// Hours, minutes and seconds need no lower bound, as they come from matched digits. A leap second,
// written as 60, is refused.
bool valid(const CivilTime& t) {
  return t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= daysInMonth(t.year, t.month) && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

double utcSeconds(const CivilTime& t) {
  return static_cast<double>(daysFromCivil(t.year, t.month, t.day)) * 86400.0 + t.hour * 3600.0 +
         t.minute * 60.0 + t.second;
}

int number(const std::string& text) { return std::atoi(text.c_str()); }

}  // namespace

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string formatLocalTime(double epochSeconds) {
  // Rounds before splitting, so that 1.9996 carries over to 2.000 instead of leaving a fraction of
  // 1000.
  const long long millis = std::llround(epochSeconds * 1000.0);
  long long seconds = millis / 1000;
  long long fraction = millis % 1000;
  // For -0.25 s, the division leaves 0 s and -250 ms, which become -1 s and 750 ms.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&whole, &local);
  const long offsetMinutes = local.tm_gmtoff / 60;
  // The sign is printed on its own, so hours and minutes are taken from the absolute value: -210
  // minutes reads -03:30.
  const long offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, fraction, offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::optional<double> parseIsoTime(const std::string& text) {
  static const std::regex kIso(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(text, m, kIso)) return std::nullopt;
  const CivilTime t{number(m[1]), number(m[2]), number(m[3]),
                    number(m[4]), number(m[5]), number(m[6])};
  if (!valid(t)) return std::nullopt;
  // The group includes its dot, so ".25" parses as 0.25.
  const double fraction = m[7].matched ? std::strtod(m[7].str().c_str(), nullptr) : 0.0;
  if (!m[8].matched) {
    // No offset: the local time zone's reading of that moment.
    std::tm local{};
    local.tm_year = static_cast<int>(t.year - 1900);
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    // Leaves it to mktime to decide whether daylight saving time applies at that date.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(seconds) + fraction;
  }
  const std::string zone = m[8];
  double offset = 0.0;
  if (zone != "Z" && zone != "z") {
    // Brings "+05:30" and "+0530" to the same digits, "0530".
    const std::string digits =
        zone[3] == ':' ? zone.substr(1, 2) + zone.substr(4, 2) : zone.substr(1, 4);
    const int hours = number(digits.substr(0, 2));
    const int minutes = number(digits.substr(2, 2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1.0 : 1.0) * (hours * 3600.0 + minutes * 60.0);
  }
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+05:30 is 06:30
  // UTC.
  return utcSeconds(t) + fraction - offset;
}

std::optional<double> parseRecorderFileName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The date and time must end the name, apart from one extension, and whatever precedes them must
  // end in an underscore: "rec_20240131_235959.wav" matches.
  static const std::regex kName(
      R"(^(?:.*_)?(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})(?:\.[A-Za-z0-9]+)?$)");
  std::smatch m;
  if (!std::regex_match(base, m, kName)) return std::nullopt;
  const CivilTime t{number(m[1]), number(m[2]), number(m[3]),
                    number(m[4]), number(m[5]), number(m[6])};
  if (!valid(t)) return std::nullopt;
  // The name carries no zone, and its digits are read as UTC, unlike parseIsoTime, which takes a
  // time without an offset as local.
  return utcSeconds(t);
}
