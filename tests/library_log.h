// SPDX-License-Identifier: Apache-2.0
// Standard error of the commands without the interpreter library's own log
// lines. Built against the project's engine, standard error holds the
// commands' own lines only. Built against an installed TensorFlow Lite, the
// library logs lines of its own ("INFO: Created TensorFlow Lite XNNPACK
// delegate for CPU."), which are not the commands' to answer for. The test's
// build defines FENWO_BUILTIN_ENGINE (1: the project's engine).
#ifndef FENWO_TESTS_LIBRARY_LOG_H_
#define FENWO_TESTS_LIBRARY_LOG_H_

#include <regex>
#include <string>

#include "test_text.h"

namespace fenwo_test {

constexpr bool kBuiltinEngine = FENWO_BUILTIN_ENGINE;

inline std::string ownErrorLines(const std::string& err) {
  if (kBuiltinEngine) return err;
  static const std::regex kLibraryLog("(VERBOSE|INFO|WARNING|ERROR): .*");
  std::string kept;
  for (const std::string& line : splitLines(err)) {
    if (!std::regex_match(line, kLibraryLog)) kept += line + "\n";
  }
  return kept;
}

}  // namespace fenwo_test

#endif  // FENWO_TESTS_LIBRARY_LOG_H_
