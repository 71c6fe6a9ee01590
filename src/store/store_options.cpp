// SPDX-License-Identifier: Apache-2.0
#include "store/store_options.h"

// Turns a command's store options into an open store with its run begun, and into retention
// settings. Both functions report a bad outcome through `error`, prefixed with the path or the
// option at fault, and share no state.
std::unique_ptr<EventStore> openRunStore(const std::string& path, const std::string& nowPath,
                                         const std::string& model, const std::string& source,
                                         const std::string& commandLine, double startedAt,
                                         std::string& error) {
  std::string why;
  std::unique_ptr<EventStore> store = EventStore::open(path, why, nowPath);
  // `why` serves both steps; if the run cannot begin, returning null also destroys the store just
  // opened.
  if (!store || !store->beginRun(model, source, commandLine, startedAt, why)) {
    error = path + ": " + why;
    return nullptr;
  }
  return store;
}

bool retentionSettingsFrom(const RetentionOptions& options, const std::string& clipsDirectory,
                           RetentionSettings& settings, std::string& error) {
  // Starting from defaults drops whatever the caller's struct held, so an option left empty keeps
  // its default.
  settings = RetentionSettings();
  settings.clipsDirectory = clipsDirectory;
  settings.keepDays = options.keepDays;
  std::string why;
  if (!options.keepClips.empty()) {
    std::uint64_t bytes = 0;
    if (!parseSize(options.keepClips, bytes, why)) {
      error = "--keep-clips: " + why;
      return false;
    }
    settings.keepClips = bytes;
  }
  if (!options.keepFree.empty() &&
      !parseSizeOrPercent(options.keepFree, settings.keepFree, settings.keepFreePercent, why)) {
    error = "--keep-free: " + why;
    return false;
  }
  return true;
}
