// SPDX-License-Identifier: Apache-2.0
// The class names of the stream command, from the class map the tool reads,
// and class lists as people write them (--classes, --exclude, the web
// command's class=) turned into class indices.
#ifndef FENWO_AC_03_SRC_BASE_CLASS_NAMES_H_
#define FENWO_AC_03_SRC_BASE_CLASS_NAMES_H_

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

// The model's class names from the class map `file`: exactly
// kYamnetClassCount of them, rows beyond ignored. False, with `error`
// ("file: why"), when the file cannot be opened (`unopened` set) or holds
// too few rows.
bool readClassMapFile(const std::string& file, std::vector<std::string>& names, std::string& error,
                      bool* unopened = nullptr);

// Turns class lists into class indices, appended to `indices` in the order
// written. Each value is a comma-separated list of class names and class
// indices (0 to names.size() - 1). Names are matched without regard to ASCII
// case, and spaces around each comma and at the ends are ignored, in the
// value and in the names alike: "dog , bark" is Dog and Bark.
//
// Many names hold commas themselves ("Smoke detector, smoke alarm"). The
// pieces between commas are read from the left: from a piece, the longest
// run of pieces that is a whole name is taken, trying longer runs only while
// the run so far is the beginning of some name (its first pieces); a piece
// that begins no name may be an index. With YAMNet's map no name begins
// with another name's pieces, so every list of its names reads one way.
// Empty pieces ("Dog,,Cat", a trailing comma) are skipped; `names`' empty
// entries name nothing.
//
// Returns false with `error` set on the first piece that is neither, naming
// it and up to three nearest names (nearestClassNames), or on a value that
// holds no class at all.
bool resolveClassList(const std::vector<std::string>& values, const std::vector<std::string>& names,
                      std::vector<std::size_t>& indices, std::string& error);

// Up to `count` names nearest `text`, nearest first (equal: lower index
// first): those at most max(2, length / 3) edits (a letter added, removed,
// changed, or two neighbours swapped) from the whole name or from one of
// its comma-separated pieces, case and spaces around commas aside, then
// those holding `text` (three letters or more) at the start of a word.
std::vector<std::string> nearestClassNames(const std::string& text,
                                           const std::vector<std::string>& names,
                                           std::size_t count = 3);

#endif  // FENWO_AC_03_SRC_BASE_CLASS_NAMES_H_
