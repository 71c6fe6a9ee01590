// SPDX-License-Identifier: Apache-2.0
// What a run that keeps its records in a store remembers of its inputs, so
// that a run started again after it was killed (--resume) skips the inputs it
// finished and does the rest again from their start: the store then holds
// exactly what one uninterrupted run leaves.
#ifndef FENWO_AC_03_SRC_ARCHIVE_RESUME_LEDGER_H_
#define FENWO_AC_03_SRC_ARCHIVE_RESUME_LEDGER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "events/run_observer.h"

// Inputs are known by their path as given to the run. One run at a time
// writes a store's records, one input after another.
class ResumeLedger {
 public:
  virtual ~ResumeLedger() = default;
  // An earlier run wrote all of the input's records: it is skipped.
  virtual bool isComplete(const std::string& input) const = 0;
  // Before the input's first record: whatever an earlier run left of it (a
  // run killed in its middle, or one where it failed) is gone from the store
  // once this returns. False, and why, when the store failed.
  virtual bool beginInput(const std::string& input, std::string& error) = 0;
  // After the input's last record. `complete`: it was read to its end, and a
  // resumed run skips it; otherwise (it failed) its records stay, but a
  // resumed run drops them and does it again. An input begun and never
  // finished (the run was killed or stopped) is done again too.
  virtual bool finishInput(const std::string& input, bool complete, std::string& error) = 0;
};

// Tells a ledger about each input's end. An input cut short by a stop
// request (SIGTERM, as a batch scheduler sends before it preempts) is not
// finished: a resumed run does it again.
class LedgerObserver : public RunObserver {
 public:
  explicit LedgerObserver(ResumeLedger& ledger) : ledger_(ledger) {}
  void inputFinished(const std::string& input, bool complete) override;
  // Empty, or why the ledger could not take the last input's end.
  const std::string& error() const { return error_; }

 private:
  ResumeLedger& ledger_;
  std::string error_;
};

// JSON Lines records in a file (--output FILE) with a ledger beside it,
// FILE.ledger: one line per finished input,
//   done BEGIN END PATH      or      failed BEGIN END PATH
// the byte range [BEGIN, END) its records take in FILE, and its path (bytes
// up to the space, '%' and from 0x7f on as %XX). An input's line is added
// only once FILE's bytes are on the disk (fdatasync), so the ledger never
// vouches for records the file lacks. Resuming cuts FILE at the last line's
// END (the records of the input in progress when the run died) and drops the
// ranges of failed inputs (a new file put in place by rename, the ledger
// rewritten after it, with a journal, FILE.ledger.new, that a run killed in
// between completes). A lock on the ledger keeps a second run out.
class FileLedger : public ResumeLedger {
 public:
  // Opens FILE for the records: emptied (with its ledger), or, to resume,
  // after the records of the inputs it holds whole. Null, and why, when it
  // cannot: FILE unreadable, another run writing it, a ledger that does not
  // fit FILE, or records in FILE without any ledger.
  static std::unique_ptr<FileLedger> open(const std::string& path, bool resume, std::string& error);
  ~FileLedger() override;
  FileLedger(const FileLedger&) = delete;
  FileLedger& operator=(const FileLedger&) = delete;

  // Where the records go.
  std::FILE* output() const { return output_; }
  std::size_t completeCount() const { return complete_.size(); }

  bool isComplete(const std::string& input) const override;
  bool beginInput(const std::string& input, std::string& error) override;
  bool finishInput(const std::string& input, bool complete, std::string& error) override;

 private:
  FileLedger(std::string path, int lockFd) : path_(std::move(path)), ledgerFd_(lockFd) {}
  bool resume(std::string& error);

  std::string path_;
  int ledgerFd_ = -1;
  std::FILE* output_ = nullptr;
  std::unordered_set<std::string> complete_;
  std::uint64_t begin_ = 0;  // of the input in progress
};

// The bytes at the start of a record file that its ledger (FILE.ledger)
// vouches for: the end of its last finished input. Nothing when there is no
// ledger to read.
std::optional<std::uint64_t> ledgerVouchedBytes(const std::string& recordsPath);

#endif  // FENWO_AC_03_SRC_ARCHIVE_RESUME_LEDGER_H_
