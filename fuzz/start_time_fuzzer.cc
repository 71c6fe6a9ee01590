// SPDX-License-Identifier: Apache-2.0
// Text -> the readers of --start-time and of field recorders' file names;
// what they accept must print and read back as the same moment.
#include <cmath>
#include <cstdint>
#include <string>

#include "base/wall_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::optional<double> time : {parseIsoTime(text), parseRecorderFileName(text)}) {
    if (!time) continue;
    const std::optional<double> again = parseIsoTime(formatLocalTime(*time));
    // Printed to the nearest millisecond: half of one apart at most, and a
    // few units of the last place of a time that far from 1970.
    const double unit = std::nextafter(*time, INFINITY) - *time;
    if (!again || std::fabs(*again - *time) > 0.0005 + 8 * unit) __builtin_trap();
  }
  return 0;
}
