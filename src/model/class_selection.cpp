// SPDX-License-Identifier: Apache-2.0
#include "model/class_selection.h"

#include <algorithm>

#include "base/class_names.h"

// A class must pass on one set of scores and is ranked by another; callers may give the same array
// twice. Both arrays need at least count elements.
std::vector<std::size_t> ClassSelection::select(const float* passing, const float* ranking,
                                                std::size_t count) const {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < count && i < allowed.size(); ++i) {
    if (allowed[i] && passing[i] >= threshold) chosen.push_back(i);
  }
  // Stable, so equal scores stay in index order: with 0.2, 0.9, 0.5, 0.9, threshold 0.3 and top 2,
  // classes 1, 2, 3 pass and 1, 3 are returned.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return ranking[a] > ranking[b]; });
  if (top != 0 && chosen.size() > top) chosen.resize(top);
  return chosen;
}

bool selectionFrom(float threshold, std::size_t top, const std::vector<std::string>& classes,
                   const std::vector<std::string>& exclude, const std::vector<std::string>& names,
                   ClassSelection& selection, std::string& error) {
  selection.threshold = threshold;
  selection.top = top;
  std::string why;
  std::vector<std::size_t> chosen;
  if (!resolveClassList(classes, names, chosen, why)) {
    error = "--classes: " + why;
    return false;
  }
  // An empty --classes list allows every class; otherwise only the chosen ones are switched on.
  selection.allowed.assign(names.size(), classes.empty());
  for (std::size_t index : chosen) selection.allowed[index] = true;
  std::vector<std::size_t> excluded;
  if (!resolveClassList(exclude, names, excluded, why)) {
    error = "--exclude: " + why;
    return false;
  }
  // Exclusions come last, so they override --classes.
  for (std::size_t index : excluded) selection.allowed[index] = false;
  return true;
}
