// SPDX-License-Identifier: Apache-2.0
// Reading what a program under test wrote: whole files and their lines.
#ifndef FENWO_TESTS_TEST_TEXT_H_
#define FENWO_TESTS_TEST_TEXT_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fenwo_test {

// The file's bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text`, without their line feeds; a last line without one
// counts, an empty text has none.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace fenwo_test

#endif  // FENWO_TESTS_TEST_TEXT_H_
