// SPDX-License-Identifier: Apache-2.0
#include "archive/archive_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/input_list.h"
#include "archive/record_merge.h"
#include "archive/shard_split.h"

// Turns the archive options into a final list of inputs, and hands a merge to the record merger.
// The inputs are built in a fixed order: the listed paths join the arguments, directories are
// expanded, and only then is a shard cut from the result, so that files are split rather than
// folders. An input counts as live when it is "-" or when stat finds something that is neither a
// regular file nor a directory; a name stat cannot find is not live. Live inputs are refused with
// a shard or a resume.
bool isLiveInput(const std::string& name) {
  if (name == "-") return true;
  struct stat info;
  return stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool checkResumeFormat(bool resume, const std::string& format, std::string& error) {
  if (!resume || format == "jsonl") return true;
  error = "--resume: works with --format jsonl only";
  return false;
}

namespace {

// The list's paths after `arguments`.
ArchiveStatus readList(const ArchiveOptions& options, std::vector<std::string>& arguments,
                       std::string& error) {
  const bool fromStdin = options.filesFrom == "-";
  // Reading the list takes standard input to its end, which would leave nothing for an input named
  // "-".
  if (fromStdin && std::find(arguments.begin(), arguments.end(), "-") != arguments.end()) {
    error = "--files-from -: standard input cannot be both the list and an input";
    return ArchiveStatus::kUsageError;
  }
  std::FILE* list = fromStdin ? stdin : std::fopen(options.filesFrom.c_str(), "rb");
  if (list == nullptr) {
    error = options.filesFrom + ": cannot open the list: " + std::strerror(errno);
    return ArchiveStatus::kFailed;
  }
  const bool read = readPathList(list, options.nul, arguments);
  if (!fromStdin) std::fclose(list);
  if (!read) {
    error = options.filesFrom + ": cannot read the list";
    return ArchiveStatus::kFailed;
  }
  // An empty list is no input at all, not standard input.
  if (arguments.empty()) {
    error = options.filesFrom + ": nothing to classify: the list names no input";
    return ArchiveStatus::kFailed;
  }
  return ArchiveStatus::kOk;
}

}  // namespace

ArchiveStatus archiveInputsFrom(const ArchiveOptions& options, std::vector<std::string> arguments,
                                std::vector<std::string>& inputs, const ArchiveNote& note,
                                std::string& error) {
  if (!options.filesFrom.empty()) {
    // `arguments` is this function's own copy, so appending the list's paths leaves the caller's
    // vector as it was.
    if (const ArchiveStatus status = readList(options, arguments, error);
        status != ArchiveStatus::kOk) {
      return status;
    }
  }
  std::vector<SkippedFile> skipped;
  inputs = expandInputs(arguments, skipped);
  for (const SkippedFile& file : skipped) note(file.path + ": skipped: " + file.reason);
  if (inputs.empty()) {
    // An argument that is not a directory stays in the list, and no argument at all becomes "-",
    // so an empty result means that each argument was a directory without a usable file.
    error = arguments.size() == 1
                ? arguments.front() + ": nothing to classify: the folder holds no recording"
                : "INPUT: nothing to classify: the folders given hold no recording";
    return ArchiveStatus::kFailed;
  }
  // Tested on the whole list before it is split, so the answer does not depend on which share this
  // process takes.
  const bool anyLive = std::any_of(inputs.begin(), inputs.end(), isLiveInput);
  if (!options.shard.empty()) {
    Shard shard;
    std::string why;
    if (!parseShard(options.shard, shard, why)) {
      error = "--shard: " + why;
      return ArchiveStatus::kUsageError;
    }
    if (anyLive) {
      error = "--shard: standard input and pipes cannot be split: give files";
      return ArchiveStatus::kUsageError;
    }
    inputs = shardInputs(inputs, shard, fileBytes);
  }
  if (options.resume && anyLive) {
    error = "--resume: standard input and pipes cannot be resumed: give files";
    return ArchiveStatus::kUsageError;
  }
  return ArchiveStatus::kOk;
}

ArchiveStatus mergeFrom(const std::vector<std::string>& merge, bool modelOrInputs,
                        const ArchiveNote& note, std::string& error) {
  if (modelOrInputs) {
    error = "--merge: takes OUT and the files to merge, no MODEL or INPUT";
    return ArchiveStatus::kUsageError;
  }
  // `merge` must hold at least OUT: begin() + 1 and front() are undefined on an empty vector.
  const std::vector<std::string> ins(merge.begin() + 1, merge.end());
  std::string why;
  if (!mergeRecordFiles(merge.front(), ins, note, why)) {
    error = "--merge: " + why;
    return ArchiveStatus::kFailed;
  }
  return ArchiveStatus::kOk;
}
