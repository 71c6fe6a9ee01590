// SPDX-License-Identifier: Apache-2.0
#include "model/class_selection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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

namespace {

bool resolveWord(const std::string& word, const std::vector<std::string>& names,
                 std::vector<std::size_t>& indices) {
  const auto named = std::find(names.begin(), names.end(), word);
  if (named != names.end()) {
    indices.push_back(static_cast<std::size_t>(named - names.begin()));
    return true;
  }
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long index = std::strtoul(word.c_str(), nullptr, 10);
  if (errno != 0 || index >= names.size()) return false;
  indices.push_back(index);
  return true;
}

}  // namespace

bool resolveClassList(const std::vector<std::string>& values, const std::vector<std::string>& names,
                      std::vector<std::size_t>& indices, std::string& error) {
  for (const std::string& value : values) {
    if (resolveWord(value, names, indices)) continue;
    std::size_t begin = 0;
    for (;;) {
      const std::size_t comma = value.find(',', begin);
      const std::string word = value.substr(begin, comma - begin);
      if (!resolveWord(word, names, indices)) {
        error = "'" + word + "' is neither a class name nor a class index (0 to " +
                std::to_string(names.size() - 1) + ")";
        return false;
      }
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  return true;
}
