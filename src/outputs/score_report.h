// SPDX-License-Identifier: Apache-2.0
// The report on standard output: every class whose score reaches the
// threshold, in class-index order.
#ifndef FENWO_AC_03_SRC_OUTPUTS_SCORE_REPORT_H_
#define FENWO_AC_03_SRC_OUTPUTS_SCORE_REPORT_H_

#include <cstddef>
#include <string>

#include "model/class_map.h"

// Writes the report for the first `count` scores to standard output, with one
// timestamp taken when the report starts. Classes without a row in
// `classMap` are never reported.
void get_top_n(const float* scores, std::size_t count, float threshold,
               const ClassMap& classMap);

// The report's text for a given timestamp: "[" line, one line per class whose
// score is not less than the threshold (so a NaN on either side reports it),
// "]" line.
std::string formatReport(const float* scores, std::size_t count,
                         float threshold, const ClassMap& classMap,
                         const std::string& timestamp);

#endif  // FENWO_AC_03_SRC_OUTPUTS_SCORE_REPORT_H_
