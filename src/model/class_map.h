// SPDX-License-Identifier: Apache-2.0
// Reading the CSV class map that names the model's sound classes.
#ifndef FENWO_AC_03_SRC_MODEL_CLASS_MAP_H_
#define FENWO_AC_03_SRC_MODEL_CLASS_MAP_H_

#include <array>
#include <istream>
#include <string>
#include <vector>

// The three columns of one class line, as strings: the index text (printed by
// the report), the second column (unused), and the display text with its
// quotes removed and its commas kept.
using ClassMapRow = std::array<std::string, 3>;

// Row i describes the class whose score is element i of the model's output.
using ClassMap = std::vector<ClassMapRow>;

// Resolved against the current working directory.
constexpr char kClassMapPath[] = "fenwo_ac_yamnet_class_map.csv";

// Reads `kClassMapPath`. Throws std::runtime_error with the text
// "Could not open fenwo_ac_yamnet_class_map.csv file" when it cannot be opened.
ClassMap loadClassMap();

// The published map's file name, which users hold and must copy to
// kClassMapPath.
constexpr char kPublishedClassMapName[] = "yamnet_class_map.csv";

// Where kClassMapPath is looked for, for messages: "the working directory
// (<its absolute path>)".
std::string classMapLocation();

// The model's class names from --class-map `path` (empty: kClassMapPath):
// exactly kYamnetClassCount of them, rows beyond ignored. False, with
// `error` ("path: why") and, when the default file is missing, `hint` (where
// it was looked for and how to give it), when they cannot be read.
bool classNamesFrom(const std::string& path, std::vector<std::string>& names, std::string& error,
                    std::string& hint);

// Reads a class map from `in`: one header line, then one class per line.
ClassMap readClassMap(std::istream& in);

// Splits one class line into its three fields. Only the third field may be
// quoted; fields missing from a short line are empty.
ClassMapRow parseClassMapLine(std::string line);

#endif  // FENWO_AC_03_SRC_MODEL_CLASS_MAP_H_
