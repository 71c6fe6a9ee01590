// SPDX-License-Identifier: Apache-2.0
#include "outputs/score_summary.h"

#include <algorithm>

// Accumulates per-class sums and maxima window by window, dividing by the window count only when
// means are requested.
ScoreSummary::ScoreSummary(std::size_t classCount)
    : sums_(classCount, 0.0), maxima_(classCount, 0.0f) {}

void ScoreSummary::add(const float* scores) {
  for (std::size_t i = 0; i < sums_.size(); ++i) {
    sums_[i] += scores[i];
    // The first window overwrites the initial zero, so scores -2 then -3 leave -2, not 0.
    maxima_[i] = windows_ == 0 ? scores[i] : std::max(maxima_[i], scores[i]);
  }
  ++windows_;
}

std::vector<float> ScoreSummary::means() const {
  std::vector<float> means(sums_.size(), 0.0f);
  // Without this return, 0.0 / 0.0 would make every mean NaN.
  if (windows_ == 0) return means;
  for (std::size_t i = 0; i < sums_.size(); ++i) {
    means[i] = static_cast<float>(sums_[i] / static_cast<double>(windows_));
  }
  return means;
}
