// SPDX-License-Identifier: Apache-2.0
// Each class's mean and largest score over the windows of one input; the
// mean is how YAMNet scores a whole clip.
#ifndef FENWO_AC_03_SRC_OUTPUTS_SCORE_SUMMARY_H_
#define FENWO_AC_03_SRC_OUTPUTS_SCORE_SUMMARY_H_

#include <cstddef>
#include <vector>

class ScoreSummary {
 public:
  explicit ScoreSummary(std::size_t classCount);

  void add(const float* scores);

  std::size_t windows() const { return windows_; }
  // Zero for every class before the first window.
  std::vector<float> means() const;
  const std::vector<float>& maxima() const { return maxima_; }

 private:
  std::vector<double> sums_;  // summed in window order: the same for any thread count
  std::vector<float> maxima_;
  std::size_t windows_ = 0;
};

#endif  // FENWO_AC_03_SRC_OUTPUTS_SCORE_SUMMARY_H_
