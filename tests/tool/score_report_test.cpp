// SPDX-License-Identifier: Apache-2.0
#include "outputs/score_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Compares the whole text formatReport returns, brackets and line feeds included, with text put
// together by line(). indexMap gives each row its own number as field 1, so the idx in a line
// tells which score it came from. kTs is both passed in and expected back, which keeps the clock
// out of the results.
constexpr char kTs[] = "2024-01-02_03:04:05.006";

// Takes the numbers as finished text, so each test spells out digits and padding instead of
// formatting them a second time. The comma follows the last entry too.
std::string line(const std::string& idx, const std::string& prob,
                 const std::string& threshold) {
  return "{ \"idx\" : \"" + idx + "\", \"prob\" : \"" + prob +
         "\", \"threshold\" : \"" + threshold + "\", \"ts\" : \"" + kTs +
         "\" },\n";
}

ClassMap indexMap(std::size_t rows) {
  ClassMap classMap;
  for (std::size_t i = 0; i < rows; ++i) {
    classMap.push_back({std::to_string(i), "/m/x", "name"});
  }
  return classMap;
}

TEST(FormatReport, WritesTheExactLineFormat) {
  const float scores[] = {0.25f};
  EXPECT_EQ(formatReport(scores, 1, 0.1f, indexMap(1), kTs),
            "[\n" + line("0", "0.250000000", "0.100") + "]\n");
  // Verbatim bytes from field 1, so a percent sign is no format directive.
  const ClassMap percent = {{"50%s%d%%", "m", "n"}};
  EXPECT_EQ(formatReport(scores, 1, 0.0f, percent, kTs),
            "[\n" + line("50%s%d%%", "0.250000000", "0.000") + "]\n");
}

struct ThresholdCase {
  const char* name;
  float threshold;
  std::vector<std::string> expectedLines;
};

TEST(FormatReport, ListsScoresNotBelowTheThresholdInIndexOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // At threshold 0.5 the scores 0.5 and 0.875 stay and are listed as 0 and 2: idx follows the
  // position in the array, not in the listing.
  const float scores[] = {0.5f, 0.125f, 0.875f, 0.0f};
  const ThresholdCase cases[] = {
      {"above every score", 0.9f, {}},
      {"equal score is listed",
       0.5f,
       {line("0", "0.500000000", "0.500"), line("2", "0.875000000", "0.500")}},
      {"zero lists all",
       0.0f,
       {line("0", "0.500000000", "0.000"), line("1", "0.125000000", "0.000"),
        line("2", "0.875000000", "0.000"), line("3", "0.000000000", "0.000")}},
      // No score is less than NaN; printed at width 4 it pads to " nan".
      {"nan threshold lists all",
       nan,
       {line("0", "0.500000000", " nan"), line("1", "0.125000000", " nan"),
        line("2", "0.875000000", " nan"), line("3", "0.000000000", " nan")}},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With no lines listed the report is still both brackets, "[\n]\n".
    std::string expected = "[\n";
    for (const std::string& l : c.expectedLines) expected += l;
    expected += "]\n";
    EXPECT_EQ(formatReport(scores, 4, c.threshold, indexMap(4), kTs), expected);
  }
}

TEST(FormatReport, NumberWidthsAndUnusualScores) {
  // Nine decimals make even 0.500000000 eleven characters long, so the width of 10 shows only on
  // nan, which gets seven spaces. The threshold of -1 lets the negative score through.
  const float scores[] = {std::numeric_limits<float>::quiet_NaN(), 12.5f,
                          -0.5f};
  // A NaN score is never less than the threshold, so it is listed; a score
  // of 10 or more outgrows the width of 10.
  EXPECT_EQ(formatReport(scores, 3, -1.0f, indexMap(3), kTs),
            "[\n" + line("0", "       nan", "-1.000") +
                line("1", "12.500000000", "-1.000") +
                line("2", "-0.500000000", "-1.000") + "]\n");
}

TEST(FormatReport, NeverReadsPastTheClassMap) {
  const float scores[] = {0.5f, 0.5f, 0.5f};
  // A threshold of 0 would admit all three scores, so the absent third line comes from the map
  // having two rows.
  EXPECT_EQ(formatReport(scores, 3, 0.0f, indexMap(2), kTs),
            "[\n" + line("0", "0.500000000", "0.000") +
                line("1", "0.500000000", "0.000") + "]\n");
}

}  // namespace
