// SPDX-License-Identifier: Apache-2.0
#include "model/class_selection.h"

#include <algorithm>

std::vector<std::size_t> ClassSelection::select(const float* passing, const float* ranking,
                                                std::size_t count) const {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < count && i < allowed.size(); ++i) {
    if (allowed[i] && passing[i] >= threshold) chosen.push_back(i);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return ranking[a] > ranking[b]; });
  if (top != 0 && chosen.size() > top) chosen.resize(top);
  return chosen;
}
