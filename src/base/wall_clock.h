// SPDX-License-Identifier: Apache-2.0
// Wall-clock times of records: seconds since 1970-01-01 UTC, shown as local
// ISO 8601 text with milliseconds and the UTC offset.
#ifndef FENWO_AC_03_SRC_BASE_WALL_CLOCK_H_
#define FENWO_AC_03_SRC_BASE_WALL_CLOCK_H_

#include <optional>
#include <string>

// The system clock now.
double wallClockNow();

// "2026-12-15T06:12:03.412+01:00" in the local time zone (TZ applies).
std::string formatLocalTime(double epochSeconds);

// Reads ISO 8601 date-times: "YYYY-MM-DDTHH:MM:SS[.fff]" followed by "Z" or
// "+HH:MM"/"-HH:MM" (or nothing: local time). A space may stand for the "T".
std::optional<double> parseIsoTime(const std::string& text);

// The UTC time a field recorder writes into its file names,
// "[PREFIX_]YYYYMMDD_HHMMSS[.ext]", from a path's base name.
std::optional<double> parseRecorderFileName(const std::string& path);

#endif  // FENWO_AC_03_SRC_BASE_WALL_CLOCK_H_
