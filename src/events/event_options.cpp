// SPDX-License-Identifier: Apache-2.0
#include "events/event_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

// llround rounds to the nearest whole sample: 0.25 s at 16000 samples a second is 4000, and
// 0.00004 s (0.64 of a sample) is 1. The cast to an unsigned type needs a product that is not
// negative.
std::size_t secondsToSamples(double seconds, int sampleRate) {
  return static_cast<std::size_t>(std::llround(seconds * sampleRate));
}

bool eventSettingsFrom(const EventOptions& options, std::size_t hopSamples, int sampleRate,
                       const std::vector<bool>& allowed, EventSettings& settings,
                       std::string& error) {
  if (options.release > options.threshold) {
    error = "--release: must not be above the threshold";
    return false;
  }
  settings.threshold = options.threshold;
  // A negative release stands for the threshold: threshold 0.3 with release -1 gives 0.3, while a
  // release of 0.1 stays 0.1 and 0 stays 0.
  settings.release = options.release >= 0.0f ? options.release : options.threshold;
  settings.gapSamples = secondsToSamples(options.gapSeconds, sampleRate);
  settings.minSamples = secondsToSamples(options.minDurationSeconds, sampleRate);
  settings.hopSamples = hopSamples;
  settings.sampleRate = sampleRate;
  settings.allowed = allowed;
  return true;
}

bool clipFormatFrom(const std::string& name, ClipFormat& format, std::string& error) {
  if (name == "wav") {
    format = ClipFormat::kWav;
  } else if (name == "flac") {
    format = ClipFormat::kFlac;
  } else if (name == "ogg") {
    format = ClipFormat::kOgg;
  } else {
    error = "--clip-format: '" + name + "' is not wav, flac or ogg";
    return false;
  }
  return true;
}

bool clipSettingsFrom(const ClipOptions& options, int sampleRate, ClipSettings& settings,
                      std::string& error) {
  if (!clipFormatFrom(options.format, settings.format, error)) return false;
  const std::string& directory = options.directory;
  if (!directory.empty()) {
    struct stat info;
    // mkdir makes one level, so the parent must already exist; the process's umask narrows 0777.
    if (stat(directory.c_str(), &info) != 0 && mkdir(directory.c_str(), 0777) != 0) {
      error = directory + ": --clips: cannot make the directory";
      return false;
    }
    // Looked at afresh because the path may have just been made, or may already be there as a
    // plain file, which the first stat lets through.
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(directory.c_str(), W_OK) != 0) {
      error = directory + ": --clips: not a directory this user can write into";
      return false;
    }
  }
  settings.directory = directory;
  settings.padSamples = secondsToSamples(options.padSeconds, sampleRate);
  settings.maxSamples = secondsToSamples(options.maxSeconds, sampleRate);
  settings.sampleRate = sampleRate;
  return true;
}
