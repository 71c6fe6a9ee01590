// SPDX-License-Identifier: Apache-2.0
// Wall-clock text for the report, in the local time zone.
#ifndef FENWO_AC_03_SRC_BASE_TIMESTAMP_H_
#define FENWO_AC_03_SRC_BASE_TIMESTAMP_H_

#include <cstdint>
#include <string>

// The current wall-clock time as "YYYY-MM-DD_HH:MM:SS.mmm", local time.
std::string getCurrentTimestamp();

// The same text for a given instant, in nanoseconds since the epoch.
std::string formatTimestamp(std::int64_t nanosecondsSinceEpoch);

#endif  // FENWO_AC_03_SRC_BASE_TIMESTAMP_H_
