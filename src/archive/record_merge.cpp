// SPDX-License-Identifier: Apache-2.0
#include "archive/record_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "archive/resume_ledger.h"

namespace {

// A record is a few kilobytes at most (all 521 classes shown); anything far
// longer is not a record file.
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
constexpr std::size_t kCopyBlockBytes = std::size_t{1} << 16;

// A half-open byte range: `end` is one past the last record's line feed, so two ranges touch when
// one's end equals the other's begin.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// The file that gives an input's records, and where they lie in it.
struct Source {
  // Index into the list of files to merge, set by the first file that names the input and not
  // changed afterwards.
  std::size_t file;
  std::vector<Range> ranges;
};

std::string systemError() { return std::strerror(errno); }

// The "input" of a record. The records this command writes begin with it,
// so most names are read without parsing the rest of the line.
bool recordInput(const std::string& line, std::string& input) {
  static const std::string kLead = "{\"input\":\"";
  if (line.compare(0, kLead.size(), kLead) == 0) {
    // Stops at the first quote or backslash. A quote means the name holds no escapes and can be
    // taken as it stands; a backslash means the raw bytes differ from the name, so the line goes
    // to the JSON parser and both spellings end up as the same key.
    const std::size_t close = line.find_first_of("\"\\", kLead.size());
    if (close != std::string::npos && line[close] == '"') {
      input.assign(line, kLead.size(), close - kLead.size());
      return true;
    }
  }
  try {
    const nlohmann::json record = nlohmann::json::parse(line);
    // `record` is const, and operator[] on a const object requires the key to exist, so contains()
    // has to come first.
    if (!record.is_object() || !record.contains("input") || !record["input"].is_string()) {
      return false;
    }
    input = record["input"].get<std::string>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Where each input's records lie in file `index`; inputs an earlier file
// gave are passed over.
bool indexFile(const std::string& path, std::size_t index, std::map<std::string, Source>& sources,
               const std::function<void(const std::string&)>& note, std::string& error) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    error = path + ": cannot open: " + systemError();
    return false;
  }
  // Without a value there is no ledger that can be read and parsed, and the file is taken to its
  // end.
  const std::optional<std::uint64_t> vouched = ledgerVouchedBytes(path);
  std::uint64_t at = 0;
  std::size_t lineNumber = 0;
  std::size_t passedOver = 0;
  std::string line;
  std::string input;
  bool ok = true;
  for (;;) {
    // Tested between lines, so `at` is the start of a line here. One more byte is read only to
    // learn whether anything follows; with 0 bytes vouched for, no record of this file is taken.
    if (vouched && at >= *vouched) {
      int c = std::getc(in);
      if (c != EOF) {
        note(path +
             ": what follows the inputs its ledger vouches for (an input in progress, or "
             "a run still going) is left out");
      }
      break;
    }
    line.clear();
    int c = EOF;
    // A line stops growing one byte past the limit, so a huge file without line feeds cannot fill
    // the memory; that extra byte is what the size test below recognises.
    while ((c = getc_unlocked(in)) != EOF && c != '\n' && line.size() <= kMaxLineBytes) {
      line += static_cast<char>(c);
    }
    ++lineNumber;
    if (line.size() > kMaxLineBytes) {
      error = path + ": line " + std::to_string(lineNumber) + " is longer than any record";
      ok = false;
      break;
    }
    if (c == EOF) {
      if (std::ferror(in)) {
        error = path + ": read failed";
        ok = false;
      } else if (!line.empty()) {
        note(path + ": its last line has no line feed (a run cut short?): left out");
      }
      break;
    }
    // The 1 is the line feed, which `line` does not hold: a record of 99 bytes that begins at byte
    // 200 ends at 300.
    const std::uint64_t lineEnd = at + line.size() + 1;
    if (!recordInput(line, input)) {
      error = path + ": line " + std::to_string(lineNumber) +
              " is not a JSON Lines record with an \"input\"";
      ok = false;
      break;
    }
    // try_emplace leaves an existing entry untouched, so the first file to name an input stays its
    // source and later files fail the comparison below. The files must therefore be indexed in the
    // order given.
    Source& source = sources.try_emplace(input, Source{index, {}}).first->second;
    if (source.file != index) {
      ++passedOver;
    } else if (!source.ranges.empty() && source.ranges.back().end == at) {
      // Neighbouring records of one input become a single range: [0, 100) and [100, 250) turn into
      // [0, 250). A record of another input between them would start a new range.
      source.ranges.back().end = lineEnd;
    } else {
      source.ranges.push_back({at, lineEnd});
    }
    at = lineEnd;
  }
  std::fclose(in);
  if (ok && passedOver > 0) {
    note(path + ": " + std::to_string(passedOver) +
         " records of inputs an earlier file gave are left out");
  }
  return ok;
}

bool writeRecords(const std::map<std::string, Source>& sources, const std::vector<std::string>& ins,
                  std::FILE* out, std::string& error) {
  std::vector<char> block(kCopyBlockBytes);
  int fd = -1;
  // One past the last index stands for no file open yet, so the first input opens its file.
  std::size_t open = ins.size();
  bool ok = true;
  for (const auto& [input, source] : sources) {
    // One descriptor is held at a time, and it is kept while successive inputs come from the same
    // file.
    if (source.file != open) {
      if (fd >= 0) close(fd);
      open = source.file;
      fd = ::open(ins[open].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error = ins[open] + ": cannot open: " + systemError();
        return false;
      }
    }
    for (const Range& range : source.ranges) {
      for (std::uint64_t at = range.begin; ok && at < range.end;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), range.end - at));
        const ssize_t got = pread(fd, block.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes before the end of the range mean that the file has become shorter since it
        // was indexed.
        if (got <= 0) {
          error = ins[open] + ": changed while it was merged";
          ok = false;
        } else if (std::fwrite(block.data(), 1, static_cast<std::size_t>(got), out) !=
                   static_cast<std::size_t>(got)) {
          error = "write failed: " + systemError();
          ok = false;
        }
        at += got > 0 ? static_cast<std::uint64_t>(got) : 0;
      }
    }
    if (!ok) break;
  }
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

bool mergeRecordFiles(const std::string& out, const std::vector<std::string>& ins,
                      const std::function<void(const std::string&)>& note, std::string& error) {
  std::map<std::string, Source> sources;
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // Every file is indexed before any output is made, so a file that is refused here leaves
    // nothing written.
    if (!indexFile(ins[i], i, sources, note, error)) return false;
  }
  if (out == "-") {
    if (!writeRecords(sources, ins, stdout, error)) return false;
    if (std::fflush(stdout) != 0) {
      error = "standard output: write failed";
      return false;
    }
    return true;
  }
  // Made in the directory of `out`, since rename cannot move a file from one file system to
  // another.
  std::string temporary = out + ".merge-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = out + ": cannot make a file beside it: " + systemError();
    return false;
  }
  // The mask can only be read by setting it, so it is put back at once. mkstemp makes a file only
  // its owner can use; fchmod gives it the mode of an ordinary new file, 0644 with a mask of 022.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::FILE* file = fdopen(fd, "wb");
  bool ok = file != nullptr && writeRecords(sources, ins, file, error);
  if (file != nullptr) {
    // `ok` comes last so that a failed write does not skip the calls before it. fsync must follow
    // fflush, which hands the buffered bytes to the system, and both must precede the rename that
    // makes the file visible.
    ok = std::fflush(file) == 0 && fsync(fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
  } else {
    // A failed fdopen leaves the descriptor to its caller; otherwise fclose has closed it.
    close(fd);
  }
  if (ok && rename(temporary.c_str(), out.c_str()) == 0) return true;
  // writeRecords may already have said why, and its message is more exact.
  if (error.empty()) error = out + ": write failed: " + systemError();
  unlink(temporary.c_str());
  return false;
}
