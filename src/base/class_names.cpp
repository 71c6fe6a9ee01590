// SPDX-License-Identifier: Apache-2.0
#include "base/class_names.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <utility>

namespace {

// Reads one record into `fields`; false at the end of the input.
bool readRecord(std::istream& in, std::vector<std::string>& fields) {
  // One empty field is there from the start, so fields.back() is valid for the first character. A
  // blank line therefore gives a record of one empty field.
  fields.assign(1, std::string());
  bool quoted = false;
  // Set by the first character read, even a line break, so a blank line still counts as a record,
  // and so does a last line without a line break.
  bool any = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (in.peek() == '"') {
        fields.back() += '"';
        // Consumes the second quote of a doubled pair, which was only peeked at. Left in the
        // stream, it would be read next as the closing quote.
        in.get(c);
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      // Reached only outside quotes; a line break inside them is added to the field above.
      break;
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return any;
}

}  // namespace

// A row with fewer than three fields still adds an empty name. Skipping it would shift the index
// of every class after it.
std::vector<std::string> readClassNames(std::istream& in) {
  std::vector<std::string> names;
  std::vector<std::string> fields;
  if (!readRecord(in, fields)) return names;  // the header
  while (readRecord(in, fields)) names.push_back(fields.size() > 2 ? fields[2] : std::string());
  return names;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Folds A to Z only, without consulting the locale, so the bytes of UTF-8 letters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One piece of a comma-separated text: where it stands in the text (its
// spaces aside) and its folded form, which is what comparisons use.
struct Piece {
  // Offsets into the original text, so that an error can quote the list as it was written.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string folded;
};

// Always returns one piece more than there are commas, empty ones included. "dog , bark" gives [0,
// 3) "dog" and [6, 10) "bark"; an empty text gives one empty piece.
std::vector<Piece> splitPieces(const std::string& text) {
  std::vector<Piece> pieces;
  std::size_t begin = 0;
  for (;;) {
    // With no comma left, find returns npos, which min turns into the text's end; that value also
    // ends the loop below.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    Piece piece;
    piece.begin = begin;
    piece.end = comma;
    while (piece.begin < piece.end && isSpace(text[piece.begin])) ++piece.begin;
    while (piece.end > piece.begin && isSpace(text[piece.end - 1])) --piece.end;
    for (std::size_t i = piece.begin; i < piece.end; ++i) piece.folded += lower(text[i]);
    pieces.push_back(std::move(piece));
    if (comma == text.size()) break;
    begin = comma + 1;
  }
  return pieces;
}

// A name's folded pieces; none for an empty name, which names nothing.
std::vector<std::vector<std::string>> nameKeys(const std::vector<std::string>& names) {
  // One entry per name, empty or not, so a position in keys is also the class index.
  std::vector<std::vector<std::string>> keys(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (names[c].empty()) continue;
    for (Piece& piece : splitPieces(names[c])) keys[c].push_back(std::move(piece.folded));
  }
  return keys;
}

// Gives names and input the same spacing before they are compared: "Dog ,Bark", once split and
// folded, becomes "dog, bark".
std::string joinFolded(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) joined += (joined.empty() ? "" : ", ") + piece;
  return joined;
}

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of
// neighbours (optimal string alignment).
std::size_t editDistance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two characters are swapped neighbours, which counts as one edit: "dgo" to "dog"
      // costs 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// The cast matters: isalnum is undefined for the negative values a plain char can hold.
bool startsWord(const std::string& text, std::size_t at) {
  return at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
}

std::string unknownClass(const std::string& text, const std::vector<std::string>& names) {
  std::string error = "'" + text + "' is neither a class name nor a class index (0 to " +
                      std::to_string(names.empty() ? 0 : names.size() - 1) + ")";
  const std::vector<std::string> nearest = nearestClassNames(text, names);
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    // Three names read "; did you mean 'A', 'B' or 'C'", two read "'A' or 'B'". The closing
    // question mark is added on return.
    error += i == 0 ? "; did you mean " : i + 1 == nearest.size() ? " or " : ", ";
    error += "'" + nearest[i] + "'";
  }
  return nearest.empty() ? error : error + "?";
}

}  // namespace

// Indices are appended as pieces resolve, so after a failure `indices` still holds those found
// before the bad piece.
bool resolveClassList(const std::vector<std::string>& values, const std::vector<std::string>& names,
                      std::vector<std::size_t>& indices, std::string& error) {
  const std::vector<std::vector<std::string>> keys = nameKeys(names);
  for (const std::string& value : values) {
    std::vector<Piece> pieces = splitPieces(value);
    // Goes before the matching, so that an empty piece cannot break up the run of a name that
    // holds commas.
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [](const Piece& p) { return p.folded.empty(); }),
                 pieces.end());
    if (pieces.empty()) {
      error = "'" + value + "' holds no class name nor class index";
      return false;
    }
    std::size_t i = 0;
    while (i < pieces.size()) {
      // The longest run from piece i that is a whole name; runs grow while
      // they begin some name.
      std::size_t matchEnd = 0;  // one past the run's last piece; 0: none
      std::size_t matchClass = 0;
      std::size_t prefixEnd = i + 1;
      // For "smoke detector, smoke alarm, dog", the run of two pieces is a whole name and the run
      // of three begins none, so the loop stops with matchEnd at 2 and "dog" is read next.
      for (std::size_t j = i; j < pieces.size(); ++j) {
        const std::size_t length = j - i + 1;
        bool begins = false;
        for (std::size_t c = 0; c < keys.size(); ++c) {
          const std::vector<std::string>& key = keys[c];
          // Compares the newest piece first, which rules out most names cheaply; the earlier
          // pieces are checked below.
          if (key.size() < length || key[length - 1] != pieces[j].folded) continue;
          bool same = true;
          for (std::size_t k = 0; k + 1 < length && same; ++k)
            same = key[k] == pieces[i + k].folded;
          if (!same) continue;
          begins = true;
          // A longer run replaces a shorter match, but a second name equal to this run does not,
          // so the lowest index wins among duplicates.
          if (key.size() == length && matchEnd != j + 1) {
            matchEnd = j + 1;
            matchClass = c;
          }
        }
        if (!begins) break;
        prefixEnd = j + 1;
      }
      if (matchEnd != 0) {
        indices.push_back(matchClass);
        i = matchEnd;
        continue;
      }
      const std::string& word = pieces[i].folded;
      // Nine digits at most keep stoul within range, and the empty pieces it would throw on are
      // already gone. Names were tried first, so a name made of digits wins over an index.
      if (word.size() <= 9 && word.find_first_not_of("0123456789") == std::string::npos &&
          std::stoul(word) < names.size()) {
        indices.push_back(std::stoul(word));
        ++i;
        continue;
      }
      // Quotes the original text from piece i to the end of the longest run that began a name, so
      // a half-written name is reported whole.
      error = unknownClass(
          value.substr(pieces[i].begin, pieces[prefixEnd - 1].end - pieces[i].begin), names);
      return false;
    }
  }
  return true;
}

std::vector<std::string> nearestClassNames(const std::string& text,
                                           const std::vector<std::string>& names,
                                           std::size_t count) {
  std::vector<std::string> folded;
  for (Piece& piece : splitPieces(text)) folded.push_back(std::move(piece.folded));
  const std::string wanted = joinFolded(folded);
  // Texts of up to 8 characters allow 2 edits, 12 characters allow 4.
  const std::size_t limit = std::max<std::size_t>(2, wanted.size() / 3);
  const std::vector<std::vector<std::string>> keys = nameKeys(names);
  std::vector<std::pair<std::size_t, std::size_t>> candidates;  // (distance, class)
  for (std::size_t c = 0; c < keys.size(); ++c) {
    if (keys[c].empty()) continue;
    const std::string whole = joinFolded(keys[c]);
    std::size_t distance = editDistance(wanted, whole);
    for (const std::string& piece : keys[c]) {
      // A name of one piece was already measured as a whole.
      if (keys[c].size() > 1) distance = std::min(distance, editDistance(wanted, piece));
    }
    if (distance <= limit) {
      candidates.emplace_back(distance, c);
      continue;
    }
    if (wanted.size() < 3) continue;
    // Goes on past an occurrence inside a word, since a later one may start a word.
    for (std::size_t at = whole.find(wanted); at != std::string::npos;
         at = whole.find(wanted, at + 1)) {
      if (startsWord(whole, at)) {
        // One more than any accepted edit distance, so these sort after all the close spellings.
        candidates.emplace_back(limit + 1, c);
        break;
      }
    }
  }
  // Pairs compare by distance, then by class, which puts the lower index first on a tie.
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < candidates.size() && i < count; ++i) {
    nearest.push_back(names[candidates[i].second]);
  }
  return nearest;
}

bool readClassMapFile(const std::string& file, std::vector<std::string>& names, std::string& error,
                      bool* unopened) {
  std::ifstream in(file, std::ios::binary);
  if (unopened != nullptr) *unopened = !in.is_open();
  if (!in.is_open()) {
    error = file + ": cannot open the class map";
    return false;
  }
  // Replaces `names` even when the row count then proves too small.
  names = readClassNames(in);
  if (names.size() < kYamnetClassCount) {
    error = file + ": holds " + std::to_string(names.size()) + " class rows; " +
            std::to_string(kYamnetClassCount) + " are needed";
    return false;
  }
  names.resize(kYamnetClassCount);
  return true;
}
