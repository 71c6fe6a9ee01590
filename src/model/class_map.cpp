// SPDX-License-Identifier: Apache-2.0
#include "model/class_map.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/class_names.h"

ClassMapRow parseClassMapLine(std::string line) {
  // Only the display text is ever quoted. Hiding its commas as bars lets the
  // line be split on plain commas; the bars become commas again in field 3,
  // which is also why a bar written in field 3 reads back as a comma.
  const std::string::size_type quote = line.find('"');
  if (quote != std::string::npos) {
    std::string tail = line.substr(quote);
    tail.erase(std::remove(tail.begin(), tail.end(), '"'), tail.end());
    std::replace(tail.begin(), tail.end(), ',', '|');
    line.replace(quote, std::string::npos, tail);
  }

  ClassMapRow row;
  const std::string::size_type firstComma = line.find(',');
  row[0] = line.substr(0, firstComma);
  if (firstComma == std::string::npos) return row;

  const std::string rest = line.substr(firstComma + 1);
  const std::string::size_type secondComma = rest.find(',');
  row[1] = rest.substr(0, secondComma);
  if (secondComma == std::string::npos) return row;

  row[2] = rest.substr(secondComma + 1);
  std::replace(row[2].begin(), row[2].end(), '|', ',');
  return row;
}

ClassMap readClassMap(std::istream& in) {
  ClassMap classMap;
  std::string line;
  if (!std::getline(in, line)) return classMap;  // the header, never a class
  while (std::getline(in, line)) {
    classMap.push_back(parseClassMapLine(std::move(line)));
  }
  return classMap;
}

ClassMap loadClassMap() {
  // A directory opens as a stream on Linux and reads as empty: it is no more
  // a class map than a missing file.
  std::error_code error;
  std::ifstream file(kClassMapPath);
  if (!file.is_open() || std::filesystem::is_directory(kClassMapPath, error)) {
    throw std::runtime_error(std::string("Could not open ") + kClassMapPath + " file");
  }
  return readClassMap(file);
}

std::string classMapLocation() {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return "the working directory" + (error ? std::string() : " (" + here.string() + ")");
}

bool classNamesFrom(const std::string& path, std::vector<std::string>& names, std::string& error,
                    std::string& hint) {
  bool unopened = false;
  if (readClassMapFile(path.empty() ? kClassMapPath : path, names, error, &unopened)) return true;
  if (unopened && path.empty()) {
    hint = "looked in " + classMapLocation() + "; give the class map with --class-map FILE, " +
           "or copy the published " + kPublishedClassMapName + " there as " + kClassMapPath;
  }
  return false;
}
