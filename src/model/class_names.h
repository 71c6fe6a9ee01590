// SPDX-License-Identifier: Apache-2.0
// The class names of the stream command, from the class map the tool reads.
#ifndef FENWO_AC_03_SRC_MODEL_CLASS_NAMES_H_
#define FENWO_AC_03_SRC_MODEL_CLASS_NAMES_H_

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// YAMNet's classes: scores beyond these are not classes.
constexpr std::size_t kYamnetClassCount = 521;

// The third field of every line after the header, read as RFC 4180 CSV: a
// quoted field may hold commas, line breaks and quotes (written doubled).
// Element i names class i.
std::vector<std::string> readClassNames(std::istream& in);

#endif  // FENWO_AC_03_SRC_MODEL_CLASS_NAMES_H_
