// SPDX-License-Identifier: Apache-2.0
// Class-map text -> the class-map parser. Every row must have three fields.
#include <cstdint>
#include <sstream>
#include <string>

#include "model/class_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const ClassMap map = readClassMap(in);
  size_t total = 0;
  for (const ClassMapRow& row : map) total += row[0].size() + row[1].size() + row[2].size();
  if (total > size) __builtin_trap();  // parsing never adds text
  return 0;
}
