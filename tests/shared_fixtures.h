// SPDX-License-Identifier: Apache-2.0
// The shared fixtures (real models, recordings, reference outputs, the class
// map) live outside the repository. A test that reads them starts with
// FENWO_SKIP_WITHOUT_FIXTURES(): when the directory is absent the test is
// reported as skipped, naming the directory looked for, instead of failing on
// files that are not there.
#ifndef FENWO_TESTS_SHARED_FIXTURES_H_
#define FENWO_TESTS_SHARED_FIXTURES_H_

#include <filesystem>
#include <system_error>

#include "gtest/gtest.h"

namespace fenwo_test {

inline bool SharedFixturesPresent() {
  std::error_code ignored;
  return std::filesystem::is_directory(FENWO_FIXTURES_DIR, ignored);
}

}  // namespace fenwo_test

#define FENWO_SKIP_WITHOUT_FIXTURES()                                    \
  do {                                                                   \
    if (!::fenwo_test::SharedFixturesPresent()) {                        \
      GTEST_SKIP() << "shared fixtures not found in " FENWO_FIXTURES_DIR \
                      " (set the CMake variable FENWO_SHARED_DIR)";      \
    }                                                                    \
  } while (false)

#endif  // FENWO_TESTS_SHARED_FIXTURES_H_
