// SPDX-License-Identifier: Apache-2.0
#include "model/class_names.h"

namespace {

// Reads one record into `fields`; false at the end of the input.
bool readRecord(std::istream& in, std::vector<std::string>& fields) {
  // Starts with one empty field, so a blank line is still a record and keeps later class indices
  // in place.
  fields.assign(1, std::string());
  bool quoted = false;
  bool any = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (in.peek() == '"') {
        // A doubled quote inside quotes stands for one: "a ""b"", c" reads as a "b", c. The second
        // quote is consumed here so that it does not end the field.
        fields.back() += '"';
        in.get(c);
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  // True for a last line without a line break too.
  return any;
}

}  // namespace

std::vector<std::string> readClassNames(std::istream& in) {
  std::vector<std::string> names;
  std::vector<std::string> fields;
  if (!readRecord(in, fields)) return names;  // the header
  while (readRecord(in, fields)) names.push_back(fields.size() > 2 ? fields[2] : std::string());
  return names;
}
