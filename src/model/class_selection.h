// SPDX-License-Identifier: Apache-2.0
// Which classes a record shows: those whose score reaches the threshold,
// among the classes asked for, highest first, at most the top K.
#ifndef FENWO_AC_03_SRC_MODEL_CLASS_SELECTION_H_
#define FENWO_AC_03_SRC_MODEL_CLASS_SELECTION_H_

#include <cstddef>
#include <string>
#include <vector>

struct ClassSelection {
  float threshold = 0.3f;
  std::size_t top = 5;        // 0: every class that passes
  std::vector<bool> allowed;  // one per class

  // Indices of the classes whose `passing` value reaches the threshold, in
  // falling order of `ranking` (equal values: lower index first).
  std::vector<std::size_t> select(const float* passing, const float* ranking,
                                  std::size_t count) const;
};

// The selection of --threshold, --top, --classes and --exclude (names or
// indices into `names`; no --classes: all). False, with `error` ("--classes:
// ..." or "--exclude: ..."), when a class is not known.
bool selectionFrom(float threshold, std::size_t top, const std::vector<std::string>& classes,
                   const std::vector<std::string>& exclude, const std::vector<std::string>& names,
                   ClassSelection& selection, std::string& error);

#endif  // FENWO_AC_03_SRC_MODEL_CLASS_SELECTION_H_
