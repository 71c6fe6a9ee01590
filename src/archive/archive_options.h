// SPDX-License-Identifier: Apache-2.0
// The archive options of a command line: the inputs of --files-from, this
// process's --shard of them, whether --resume can work, and --merge.
#ifndef FENWO_AC_03_SRC_ARCHIVE_ARCHIVE_OPTIONS_H_
#define FENWO_AC_03_SRC_ARCHIVE_ARCHIVE_OPTIONS_H_

#include <functional>
#include <string>
#include <vector>

struct ArchiveOptions {
  std::string filesFrom;  // a list of inputs; "-": standard input
  bool nul = false;       // the list is NUL-separated
  std::string shard;      // "K/N"
  bool resume = false;
};

// What came of checking archive options: an `error` to print, and whether the
// command line is wrong rather than an input or list having failed.
enum class ArchiveStatus { kOk, kUsageError, kFailed };

using ArchiveNote = std::function<void(const std::string&)>;

// Standard input, pipes and devices: their samples arrive as they are made.
bool isLiveInput(const std::string& name);

// --resume keeps a ledger of JSON Lines only. False, with `error`, for any
// other `format`.
bool checkResumeFormat(bool resume, const std::string& format, std::string& error);

// `arguments` (the command line's inputs) followed by those of the list,
// directories expanded; with a shard, this process's share of them. `note`
// hears of each file a directory holds that is skipped ("path: skipped:
// why"); `error` reads "what: why".
ArchiveStatus archiveInputsFrom(const ArchiveOptions& options, std::vector<std::string> arguments,
                                std::vector<std::string>& inputs, const ArchiveNote& note,
                                std::string& error);

// --merge OUT IN...: `merge` holds OUT, then the files to merge;
// `modelOrInputs` whether the command line also named a model or an input,
// which --merge takes none of. `note` hears of what was left out.
ArchiveStatus mergeFrom(const std::vector<std::string>& merge, bool modelOrInputs,
                        const ArchiveNote& note, std::string& error);

#endif  // FENWO_AC_03_SRC_ARCHIVE_ARCHIVE_OPTIONS_H_
