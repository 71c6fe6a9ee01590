// SPDX-License-Identifier: Apache-2.0
#include "outputs/score_report.h"

#include <algorithm>
#include <cstdio>

#include "base/timestamp.h"

namespace {

// A float widened to double fits in 64 characters with 9 decimals: at most 39
// integer digits, a sign and a point.
std::string formatNumber(const char* format, float value) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<double>(value));
  return text;
}

}  // namespace

std::string formatReport(const float* scores, std::size_t count,
                         float threshold, const ClassMap& classMap,
                         const std::string& timestamp) {
  // Built by concatenation rather than as one printf format so that the class
  // map's text, percent signs and all, comes out exactly as written.
  const std::string thresholdText = formatNumber("%4.3f", threshold);
  std::string report = "[\n";
  const std::size_t reported = std::min(count, classMap.size());
  for (std::size_t i = 0; i < reported; ++i) {
    if (scores[i] < threshold) continue;
    report += "{ \"idx\" : \"";
    report += classMap[i][0];
    report += "\", \"prob\" : \"";
    report += formatNumber("%10.9f", scores[i]);
    report += "\", \"threshold\" : \"";
    report += thresholdText;
    report += "\", \"ts\" : \"";
    report += timestamp;
    report += "\" },\n";
  }
  report += "]\n";
  return report;
}

void get_top_n(const float* scores, std::size_t count, float threshold,
               const ClassMap& classMap) {
  const std::string report =
      formatReport(scores, count, threshold, classMap, getCurrentTimestamp());
  std::fwrite(report.data(), 1, report.size(), stdout);
}
