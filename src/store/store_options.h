// SPDX-License-Identifier: Apache-2.0
// The store a command's --db option asks for, opened for one run.
#ifndef FENWO_AC_03_SRC_STORE_STORE_OPTIONS_H_
#define FENWO_AC_03_SRC_STORE_STORE_OPTIONS_H_

#include <memory>
#include <optional>
#include <string>

#include "store/event_store.h"
#include "store/retention.h"

// --keep-clips, --keep-free and --keep-days as given.
struct RetentionOptions {
  std::string keepClips;
  std::string keepFree;
  std::optional<double> keepDays;
};

// The retention's settings for the clips in `clipsDirectory` (empty: none).
// False, with `error` naming the option, for a size that is not one.
bool retentionSettingsFrom(const RetentionOptions& options, const std::string& clipsDirectory,
                           RetentionSettings& settings, std::string& error);

// Opens (or makes) the database at `path`, with what is heard now kept at
// `nowPath` (empty: beside it), and begins a run in it at
// `startedAt` (Unix seconds). Null, with `error` ("path: ..."), when the file
// is not this program's database, another process writes it, or the run
// cannot be recorded: checked before any audio is read.
std::unique_ptr<EventStore> openRunStore(const std::string& path, const std::string& nowPath,
                                         const std::string& model, const std::string& source,
                                         const std::string& commandLine, double startedAt,
                                         std::string& error);

#endif  // FENWO_AC_03_SRC_STORE_STORE_OPTIONS_H_
