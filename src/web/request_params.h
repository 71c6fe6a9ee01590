// SPDX-License-Identifier: Apache-2.0
// What the web command reads from outside bytes: query parameters, the
// Authorization header and the listen address. Each parser takes any bytes
// and either returns a value inside its stated range or nothing.
#ifndef FENWO_AC_03_SRC_WEB_REQUEST_PARAMS_H_
#define FENWO_AC_03_SRC_WEB_REQUEST_PARAMS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A local calendar day, "YYYY-MM-DD" (years 1970 to 9999), as the half-open
// range of milliseconds since the epoch its local midnights bound (TZ
// applies: a day of a daylight-saving change is 23 or 25 hours long).
struct DayRange {
  std::string text;  // "YYYY-MM-DD"
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
};
std::optional<DayRange> parseDay(const std::string& text);
// The local day holding `epochMs`.
DayRange dayOf(std::int64_t epochMs);
// The day before (-1) or after (+1) `day`.
DayRange dayAfter(const DayRange& day, int days);

// "since": seconds since 1970-01-01 UTC as a decimal number ("1765781523",
// "1765781523.25"), to milliseconds.
std::optional<std::int64_t> parseEpochSeconds(const std::string& text);

// "class": one class, by index or by name, read as the stream's --classes
// reads its lists (resolveClassList in stream/class_names.h): any case,
// names that hold commas, an index below names.size(). At most 200 bytes.
// Nothing, with `error` naming the text and the nearest names, when it is
// not exactly one class.
std::optional<std::size_t> parseClassParameter(const std::string& text,
                                               const std::vector<std::string>& names,
                                               std::string& error);

// A positive decimal integer no larger than `max` (limits, event ids).
std::optional<std::int64_t> parsePositive(const std::string& text, std::int64_t max);

// RFC 4648 base64 with padding.
std::optional<std::string> decodeBase64(const std::string& text);
// The password of an "Authorization: Basic ..." header value ("user:password"
// encoded); the user name is not checked.
std::optional<std::string> basicAuthPassword(const std::string& header);

// "ADDR:PORT", "[IPv6]:PORT" or "localhost:PORT"; port 0 asks for any free
// port. The address is a numeric IPv4 or IPv6 address or "localhost".
struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
  bool loopback = false;  // 127.0.0.0/8, ::1 or localhost
};
std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string& error);

// A clip's file name as the store holds it is served only when it is a plain
// name: no '/', no "..", not empty, no control bytes.
bool isPlainFileName(const std::string& name);

#endif  // FENWO_AC_03_SRC_WEB_REQUEST_PARAMS_H_
