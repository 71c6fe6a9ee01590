// SPDX-License-Identifier: Apache-2.0
// The stream command's JSON Lines output, parsed record by record.
#ifndef FENWO_TESTS_STREAM_JSON_RECORDS_H_
#define FENWO_TESTS_STREAM_JSON_RECORDS_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_text.h"

namespace fenwo_test {

// Every line must parse; a line that does not fails the test.
inline std::vector<nlohmann::json> parseRecords(const std::string& out) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : splitLines(out)) {
    try {
      records.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& error) {
      ADD_FAILURE() << "not JSON: " << line << " (" << error.what() << ")";
    }
  }
  return records;
}

}  // namespace fenwo_test

#endif  // FENWO_TESTS_STREAM_JSON_RECORDS_H_
