// SPDX-License-Identifier: Apache-2.0
#include "archive/resume_ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/stop_signal.h"

namespace {

// One ledger line: the input's records lie at [begin, end) of the records file. The entries leave
// no gaps, the first beginning at 0 and each other one where its predecessor ends, so the last end
// is the number of bytes vouched for.
struct Entry {
  bool complete = false;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string input;
};

// The journal of a compaction: the ledger to be, ended by this line once it
// is whole; and the records file to be.
constexpr char kJournalSuffix[] = ".ledger.new";
constexpr char kJournalEnd[] = "end\n";
constexpr char kNewRecordsSuffix[] = ".resume-tmp";
constexpr std::size_t kCopyBlockBytes = 1 << 16;

std::string systemError() { return std::strerror(errno); }

// Escapes the space, control bytes, the percent sign and everything from 0x7f up, so an encoded
// path holds neither the field separator nor a line feed: "a b%" becomes "a%20b%25". The cast to
// unsigned char keeps high bytes from turning into negative indexes of kHex.
std::string encodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == '%' || byte >= 0x7f) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// The value 0 to 15, or -1 for a character that is no hexadecimal digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decodePath(const std::string& encoded, std::string& path) {
  path.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must lie inside the string. In "a%20" the sign is at 1 and the last digit at 3,
    // below the size of 4; "a%2" has a size of 3 and is refused.
    if (i + 2 >= encoded.size()) return false;
    const int high = hexValue(encoded[i + 1]);
    const int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return !path.empty();
}

// An input "a b" that finished with its records at [0, 250) gives the line "done 0 250 a%20b".
std::string entryLine(const Entry& entry) {
  return std::string(entry.complete ? "done " : "failed ") + std::to_string(entry.begin) + " " +
         std::to_string(entry.end) + " " + encodePath(entry.input) + "\n";
}

bool parseNumber(const std::string& text, std::uint64_t& value) {
  // Nineteen digits stay below 10^19, which fits in 64 bits, so stoull cannot throw for a value
  // out of range; the digit test keeps out signs and spaces, which it would accept.
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoull(text);
  return true;
}

// One line, without its line feed.
bool parseEntry(const std::string& line, Entry& entry) {
  const std::size_t first = line.find(' ');
  // A search that finds nothing hands npos on to the next, so the one test of `third` catches a
  // line with too few fields.
  const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  const std::size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
  if (third == std::string::npos) return false;
  const std::string status = line.substr(0, first);
  if (status != "done" && status != "failed") return false;
  entry.complete = status == "done";
  // Equal begin and end are accepted: an input may have given no records.
  return parseNumber(line.substr(first + 1, second - first - 1), entry.begin) &&
         parseNumber(line.substr(second + 1, third - second - 1), entry.end) &&
         entry.begin <= entry.end && decodePath(line.substr(third + 1), entry.input);
}

// The entries of a ledger's text, and where the last whole one ends: a last
// line cut short by a kill is left out, a bad line before it is an error.
bool parseLedger(const std::string& text, std::vector<Entry>& entries, std::size_t& validBytes,
                 std::string& error) {
  entries.clear();
  validBytes = 0;
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++lineNumber;
    const std::size_t end = text.find('\n', at);
    Entry entry;
    const bool whole = end != std::string::npos;
    if (whole && parseEntry(text.substr(at, end - at), entry)) {
      // This keeps the entries free of gaps: after "done 0 250 a" the next line has to begin at
      // 250.
      const std::uint64_t previousEnd = entries.empty() ? 0 : entries.back().end;
      if (entry.begin != previousEnd) {
        error = "line " + std::to_string(lineNumber) + " begins at byte " +
                std::to_string(entry.begin) + ", where the one before ends at " +
                std::to_string(previousEnd);
        return false;
      }
      entries.push_back(entry);
      validBytes = end + 1;
      at = end + 1;
      continue;
    }
    // A last line that has its line feed but does not parse is let go as well. validBytes then
    // stays at the end of the last good entry, which is where resume() cuts the ledger.
    if (!whole || end + 1 == text.size()) return true;  // the last line, cut short
    error = "line " + std::to_string(lineNumber) + " is not 'done|failed BEGIN END PATH'";
    return false;
  }
  return true;
}

bool readWhole(int fd, std::string& text) {
  text.clear();
  char block[kCopyBlockBytes];
  // pread takes its own offset, so the text is read from byte 0 wherever the descriptor stands.
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
}

bool readFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = readWhole(fd, text);
  close(fd);
  return read;
}

// pwrite may take fewer bytes than asked for, so the loop goes on from `done`. A result of 0
// counts as a failure, since repeating the call might never end.
bool writeWhole(int fd, const std::string& text, off_t at) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put =
        pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Pipes and devices (an --output of /dev/null) cannot be synchronised, and
// need not be.
bool syncData(int fd) { return fdatasync(fd) == 0 || errno == EINVAL; }

// Between the truncation and the end of the write the file holds less than `text`. A compaction
// therefore removes its journal only after this has succeeded.
bool replaceContents(int fd, const std::string& text) {
  return ftruncate(fd, 0) == 0 && writeWhole(fd, text, 0) && syncData(fd);
}

bool fileSize(int fd, std::uint64_t& size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

// Copies [begin, end) of `from` to the end of `to`.
bool copyRange(int from, int to, std::uint64_t begin, std::uint64_t end, std::uint64_t& written) {
  char block[kCopyBlockBytes];
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, end - at));
    const ssize_t got = pread(from, block, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // `written` is both the place of the next block and the size of the new file so far, so calls
    // for successive entries put their bytes one behind the other.
    if (!writeWhole(to, std::string(block, static_cast<std::size_t>(got)),
                    static_cast<off_t>(written))) {
      return false;
    }
    at += static_cast<std::uint64_t>(got);
    written += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

void LedgerObserver::inputFinished(const std::string& input, bool complete) {
  // After a stop request the input may have been cut short, so it gets no entry. Its records then
  // lie behind the last byte vouched for, and a later resume drops them.
  if (stopRequested()) return;
  std::string error;
  // Nothing is returned here, so a failure is kept in error_; a later one replaces it.
  if (!ledger_.finishInput(input, complete, error)) error_ = error;
}

std::unique_ptr<FileLedger> FileLedger::open(const std::string& path, bool resume,
                                             std::string& error) {
  const std::string ledgerPath = path + ".ledger";
  struct stat info;
  // Has to be asked before the open below, whose O_CREAT makes the ledger exist.
  const bool ledgerExisted = stat(ledgerPath.c_str(), &info) == 0;
  const int fd = ::open(ledgerPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot open its ledger " + ledgerPath + ": " + systemError();
    return nullptr;
  }
  // The object owns the descriptor from here on: each failing return below closes it through the
  // destructor, and the lock goes with it.
  std::unique_ptr<FileLedger> ledger(new FileLedger(path, fd));
  // The lock must be taken before anything is truncated or renamed, or a second run would destroy
  // the files of the first. LOCK_NB reports a held lock at once instead of waiting; when flock
  // fails for another reason, the run goes on without a lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    error = "another run is writing it (its ledger " + ledgerPath + " is locked)";
    return nullptr;
  }
  if (resume) {
    if (!ledgerExisted && stat(path.c_str(), &info) == 0 && info.st_size > 0) {
      error = "holds records but no ledger (" + ledgerPath +
              "), so its finished inputs are not known: remove it, or run without --resume";
      return nullptr;
    }
    if (!ledger->resume(error)) return nullptr;
  } else {
    // What a killed compaction left must go: a later resume would take a whole journal for the
    // current state and put old records over the new ones.
    unlink((path + kJournalSuffix).c_str());
    unlink((path + kNewRecordsSuffix).c_str());
    // The ledger is emptied before fopen truncates the records, so that it does not vouch for
    // bytes that are gone.
    if (ftruncate(fd, 0) != 0) {
      error = "cannot empty its ledger " + ledgerPath + ": " + systemError();
      return nullptr;
    }
    ledger->output_ = std::fopen(path.c_str(), "wb");
  }
  // Covers both branches: resume() returns true even when its own fopen has failed.
  if (ledger->output_ == nullptr) {
    error = "cannot open for writing: " + systemError();
    return nullptr;
  }
  return ledger;
}

FileLedger::~FileLedger() {
  // The records are flushed and closed while the ledger is still locked; closing ledgerFd_ gives
  // up the lock.
  if (output_ != nullptr) std::fclose(output_);
  close(ledgerFd_);
}

bool FileLedger::resume(std::string& error) {
  const std::string journal = path_ + kJournalSuffix;
  const std::string newRecords = path_ + kNewRecordsSuffix;
  // A compaction killed after its journal was whole is carried through.
  std::string journalText;
  if (readFile(journal, journalText)) {
    const std::size_t endBytes = std::strlen(kJournalEnd);
    // Without the end line the journal was still being written, and neither the records nor the
    // ledger had been replaced yet, so it is only removed.
    if (journalText.size() >= endBytes &&
        journalText.compare(journalText.size() - endBytes, endBytes, kJournalEnd) == 0) {
      // The new records file is missing when the rename was done before the kill; then only the
      // ledger is left to rewrite. The journal is removed after both steps, so a kill between them
      // lets the next resume repeat them.
      if (access(newRecords.c_str(), F_OK) == 0 && rename(newRecords.c_str(), path_.c_str()) != 0) {
        error = "cannot put " + newRecords + " in its place: " + systemError();
        return false;
      }
      journalText.resize(journalText.size() - endBytes);
      if (!replaceContents(ledgerFd_, journalText)) {
        error = "cannot rewrite its ledger: " + systemError();
        return false;
      }
    }
    unlink(journal.c_str());
  }
  // By now it has either been renamed or belongs to a compaction whose journal never became whole.
  unlink(newRecords.c_str());

  std::string text;
  std::vector<Entry> entries;
  std::size_t validBytes = 0;
  if (!readWhole(ledgerFd_, text)) {
    error = "cannot read its ledger: " + systemError();
    return false;
  }
  if (!parseLedger(text, entries, validBytes, error)) {
    error = "its ledger " + path_ + ".ledger: " + error;
    return false;
  }
  // New entries go at the end of the ledger, so torn bytes left there would run into the next line
  // and spoil it.
  if (validBytes < text.size() && ftruncate(ledgerFd_, static_cast<off_t>(validBytes)) != 0) {
    error = "cannot cut the torn last line of its ledger: " + systemError();
    return false;
  }
  // Records may reach further than this: with 250 bytes vouched for and a file of 400, the last
  // 150 belong to an input that was not finished. A file shorter than this no longer matches its
  // ledger.
  const std::uint64_t vouched = entries.empty() ? 0 : entries.back().end;
  struct stat info;
  const bool exists = stat(path_.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    error = "is not a regular file: only a file can be resumed";
    return false;
  }
  const std::uint64_t size = exists ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (size < vouched) {
    error = "holds " + std::to_string(size) + " bytes, but its ledger vouches for " +
            std::to_string(vouched) +
            ": it was changed since; remove both, or run without --resume";
    return false;
  }

  bool failedInside = false;
  for (const Entry& entry : entries) failedInside = failedInside || !entry.complete;
  if (failedInside) {
    // The records of failed inputs go, the others close up behind them.
    const int from = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(newRecords.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::string kept;
    std::uint64_t written = 0;
    bool copied = from >= 0 && to >= 0;
    // Only ranges of complete entries are copied, so bytes behind the last entry are dropped along
    // with those of failed inputs.
    for (const Entry& entry : entries) {
      if (!copied || !entry.complete) continue;
      Entry moved = entry;
      // With a done at [0, 100), b failed at [100, 150) and c done at [150, 250), a keeps its
      // place, c moves to [100, 200) and b loses its line, so isComplete() is false for it.
      moved.begin = written;
      copied = copyRange(from, to, entry.begin, entry.end, written);
      moved.end = written;
      kept += entryLine(moved);
    }
    // The order of the steps matters: the new records reach the disk first, then the journal with
    // its end line, then come the rename and the new ledger. Until the journal is whole the old
    // files stand; from then on the start of this method can finish the work.
    copied = copied && syncData(to);
    if (from >= 0) close(from);
    if (to >= 0) close(to);
    const int journalFd =
        copied ? ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    const bool journaled =
        journalFd >= 0 && writeWhole(journalFd, kept + kJournalEnd, 0) && syncData(journalFd);
    if (journalFd >= 0) close(journalFd);
    if (!journaled || rename(newRecords.c_str(), path_.c_str()) != 0 ||
        !replaceContents(ledgerFd_, kept)) {
      error = "cannot drop the records of the inputs that failed: " + systemError();
      unlink(newRecords.c_str());
      return false;
    }
    unlink(journal.c_str());
    // `entries` still holds the positions before the move, so it is read again from the new ledger
    // text.
    entries.clear();
    std::size_t ignored = 0;
    if (!parseLedger(kept, entries, ignored, error)) return false;
  } else if (size > vouched && truncate(path_.c_str(), static_cast<off_t>(vouched)) != 0) {
    error = "cannot cut the records of the input in progress: " + systemError();
    return false;
  }
  for (const Entry& entry : entries) complete_.insert(entry.input);
  begin_ = entries.empty() ? 0 : entries.back().end;
  // Append mode puts every write behind the records that were kept.
  output_ = std::fopen(path_.c_str(), "ab");
  return true;
}

bool FileLedger::isComplete(const std::string& input) const { return complete_.count(input) > 0; }

// The flush makes the file's size count what was still buffered, so begin_ is the byte at which
// this input's records will start.
bool FileLedger::beginInput(const std::string& /*input*/, std::string& error) {
  // What an earlier run left of this input went when the file was opened.
  if (std::fflush(output_) != 0 || !fileSize(fileno(output_), begin_)) {
    error = "write failed: " + systemError();
    return false;
  }
  return true;
}

bool FileLedger::finishInput(const std::string& input, bool complete, std::string& error) {
  Entry entry;
  entry.complete = complete;
  entry.begin = begin_;
  entry.input = input;
  std::uint64_t ledgerBytes = 0;
  // The records must be on disk before their entry is written. A kill between the two then leaves
  // records nobody vouches for, which a resume drops, rather than an entry for records that were
  // lost.
  if (std::fflush(output_) != 0 || !syncData(fileno(output_)) ||
      !fileSize(fileno(output_), entry.end)) {
    error = "write failed: " + systemError();
    return false;
  }
  // The ledger is not open in append mode, so its size tells where the new line goes.
  if (!fileSize(ledgerFd_, ledgerBytes) ||
      !writeWhole(ledgerFd_, entryLine(entry), static_cast<off_t>(ledgerBytes)) ||
      !syncData(ledgerFd_)) {
    error = "its ledger: write failed: " + systemError();
    return false;
  }
  // A failed input gets its line but no place in complete_, so isComplete() stays false for it.
  if (complete) complete_.insert(input);
  // The next entry has to begin where this one ends, or parseLedger would refuse the ledger.
  begin_ = entry.end;
  return true;
}

// Reads without taking the lock, so it also works beside a run in progress; a half-written last
// line is left out by parseLedger. No value means no ledger that can be read and parsed, while 0
// means a ledger without entries, which vouches for nothing; callers must keep the two apart.
std::optional<std::uint64_t> ledgerVouchedBytes(const std::string& recordsPath) {
  std::string text;
  if (!readFile(recordsPath + ".ledger", text)) return std::nullopt;
  std::vector<Entry> entries;
  std::size_t validBytes = 0;
  std::string error;
  if (!parseLedger(text, entries, validBytes, error)) return std::nullopt;
  return entries.empty() ? 0 : entries.back().end;
}
