// SPDX-License-Identifier: Apache-2.0
#include "web/request_params.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/class_names.h"

namespace {

// Turns outside bytes into checked values: days, epoch seconds, limits, class indices, base64, a
// Basic password, listen addresses and file names. The number parsers check length and digits with
// allDigits before they convert, because digitsValue neither checks its input nor guards against
// overflow. Days go through makeDay, which leaves calendar and daylight-saving arithmetic to
// mktime, so parseDay, dayOf and dayAfter agree on a day's bounds. A refusal is an empty optional,
// with the reason in `error` where the parser takes one.
bool allDigits(const std::string& text, std::size_t begin, std::size_t end) {
  if (begin >= end || end > text.size()) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The longest range passed in is a port's 5 digits, at most 99999, which fits an int.
int digitsValue(const std::string& text, std::size_t begin, std::size_t end) {
  int value = 0;
  for (std::size_t i = begin; i < end; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; parseDay tests it earlier in the same
// condition. February has 29 days in 2024 and 2000, 28 in 1900.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Local midnight of a valid date; mktime normalises a day past the month's
// end, which dayAfter relies on.
std::int64_t localMidnightMs(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * 1000;
}

DayRange makeDay(int year, int month, int day) {
  // Normalise (day 0 or 32) through mktime, then take the day it names.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;  // noon: never in a daylight-saving gap
  t.tm_isdst = -1;
  std::mktime(&t);
  DayRange range;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  range.text = text;
  range.fromMs = localMidnightMs(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  // The next midnight is asked of mktime, not taken as fromMs plus 24 hours, which would miss it
  // by the clock change on a daylight-saving day.
  range.toMs = localMidnightMs(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday + 1);
  return range;
}

}  // namespace

std::optional<DayRange> parseDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !allDigits(text, 0, 4) ||
      !allDigits(text, 5, 7) || !allDigits(text, 8, 10)) {
    return std::nullopt;
  }
  const int year = digitsValue(text, 0, 4);
  const int month = digitsValue(text, 5, 7);
  const int day = digitsValue(text, 8, 10);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
    return std::nullopt;
  }
  return makeDay(year, month, day);
}

DayRange dayOf(std::int64_t epochMs) {
  std::int64_t seconds = epochMs / 1000;
  // Division rounds toward zero, so times before 1970 need a step down: -1 ms gives 0 with
  // remainder -1, and becomes second -1, still in the earlier day.
  if (epochMs % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return makeDay(1970, 1, 1);
  return makeDay(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

DayRange dayAfter(const DayRange& day, int days) {
  const int year = digitsValue(day.text, 0, 4);
  const int month = digitsValue(day.text, 5, 7);
  const int mday = digitsValue(day.text, 8, 10);
  // The sum may leave the month: the day before 2024-03-01 is asked for as March 0, which makeDay
  // turns into 2024-02-29.
  return makeDay(year, month, mday + days);
}

std::optional<std::int64_t> parseEpochSeconds(const std::string& text) {
  // Up to 11 digits of seconds (to the year 5138) and 3 of a fraction: the
  // value always fits, and nothing but digits and one point passes.
  const std::size_t point = text.find('.');
  const std::size_t whole = point == std::string::npos ? text.size() : point;
  if (whole == 0 || whole > 11 || !allDigits(text, 0, whole)) return std::nullopt;
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < whole; ++i) ms = ms * 10 + (text[i] - '0');
  ms *= 1000;
  if (point != std::string::npos) {
    const std::size_t digits = text.size() - point - 1;
    if (digits == 0 || digits > 3 || !allDigits(text, point + 1, text.size())) return std::nullopt;
    std::int64_t fraction = digitsValue(text, point + 1, text.size());
    // Scales a short fraction to milliseconds: ".25" reads as 25 with 2 digits and becomes 250,
    // ".5" becomes 500.
    for (std::size_t i = digits; i < 3; ++i) fraction *= 10;
    ms += fraction;
  }
  return ms;
}

std::optional<std::size_t> parseClassParameter(const std::string& text,
                                               const std::vector<std::string>& names,
                                               std::string& error) {
  if (text.size() > 200) {
    error = "class: longer than 200 bytes";
    return std::nullopt;
  }
  std::vector<std::size_t> indices;
  if (!resolveClassList({text}, names, indices, error)) {
    error = "class: " + error;
    return std::nullopt;
  }
  if (indices.size() != 1) {
    error = "class: one class at a time; '" + text + "' names " + std::to_string(indices.size());
    return std::nullopt;
  }
  return indices.front();
}

std::optional<std::int64_t> parsePositive(const std::string& text, std::int64_t max) {
  // 18 digits stay below 10^18, which an int64 holds, so the loop cannot overflow before `max` is
  // compared.
  if (text.empty() || text.size() > 18 || !allDigits(text, 0, text.size())) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

std::optional<std::string> decodeBase64(const std::string& text) {
  // Four characters carry 24 bits, so a length that is no multiple of 4 is refused. "TWE=" gives
  // digits 19, 22, 4 and 0, that is 0x4D6100; with one padding character only the first two bytes,
  // "Ma", are kept. An empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned value = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      unsigned digit;
      if (c >= 'A' && c <= 'Z') {
        digit = static_cast<unsigned>(c - 'A');
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<unsigned>(c - 'a' + 26);
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0' + 52);
      } else if (c == '+') {
        digit = 62;
      } else if (c == '/') {
        digit = 63;
      } else if (c == '=' && i + 4 == text.size() && k >= 2) {
        digit = 0;
        ++padding;
      } else {
        return std::nullopt;
      }
      // Padding only at the end: "=A" inside the last quantum is malformed.
      if (padding > 0 && c != '=') return std::nullopt;
      value = value << 6 | digit;
    }
    out += static_cast<char>(value >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(value >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

std::optional<std::string> basicAuthPassword(const std::string& header) {
  static const std::string kScheme = "Basic ";
  if (header.size() <= kScheme.size() || header.size() > 4096) return std::nullopt;
  // The scheme's name is compared without regard to ASCII case, so "basic " and "BASIC " pass too.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const char expected = kScheme[i] >= 'A' && kScheme[i] <= 'Z'
                              ? static_cast<char>(kScheme[i] - 'A' + 'a')
                              : kScheme[i];
    if (lower != expected) return std::nullopt;
  }
  std::size_t begin = kScheme.size();
  while (begin < header.size() && header[begin] == ' ') ++begin;
  const std::optional<std::string> decoded = decodeBase64(header.substr(begin));
  if (!decoded) return std::nullopt;
  // The first colon ends the user name, so the password may hold colons itself: "u:a:b" gives
  // "a:b". "u:" gives an empty password, which is not the same as nothing.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string& error) {
  ListenAddress address;
  std::size_t portBegin;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:8080" the bracket closes at 4, the host is "::1" and the port begins at 6.
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [IPv6]:PORT";
      return std::nullopt;
    }
    address.host = text.substr(1, close - 1);
    portBegin = close + 2;
  } else {
    const std::size_t colon = text.rfind(':');
    // Exactly one colon may appear here: in a bare IPv6 address it would be unclear which colon
    // starts the port.
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "expected ADDRESS:PORT (an IPv6 address in brackets)";
      return std::nullopt;
    }
    address.host = text.substr(0, colon);
    portBegin = colon + 1;
  }
  // The order matters: digitsValue runs only once the text is known to be 1 to 5 digits.
  if (portBegin >= text.size() || text.size() - portBegin > 5 ||
      !allDigits(text, portBegin, text.size()) ||
      digitsValue(text, portBegin, text.size()) > 65535) {
    error = "the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  address.port = digitsValue(text, portBegin, text.size());
  if (address.host.find('\0') != std::string::npos) {
    error = "the address holds a NUL byte";
    return std::nullopt;
  }
  unsigned char bytes[16];
  if (address.host == "localhost") {
    address.loopback = true;
  } else if (inet_pton(AF_INET, address.host.c_str(), bytes) == 1) {
    address.loopback = bytes[0] == 127;
  } else if (inet_pton(AF_INET6, address.host.c_str(), bytes) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    address.loopback = std::equal(bytes, bytes + 16, kLoopback6);
  } else {
    error = "'" + address.host + "' is not a numeric IPv4 or IPv6 address nor localhost";
    return std::nullopt;
  }
  return address;
}

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name.find("..") != std::string::npos) {
    return false;
  }
  for (char c : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // count as control bytes.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}
