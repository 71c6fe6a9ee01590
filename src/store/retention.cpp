// SPDX-License-Identifier: Apache-2.0
#include "store/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/wall_clock.h"
#include "events/clip_recorder.h"

namespace {

// How often, in the sound's own time, old events and clips are looked for.
constexpr double kAgeCheckSeconds = 60.0;
// The most events one transaction removes; removeBefore() asks again while it gets full batches.
constexpr std::int64_t kRemoveBatch = 1000;
constexpr double kDaySeconds = 86400.0;

bool endsWith(const std::string& text, const std::string& end) {
  // The size test comes first, as the subtraction would wrap round for a text shorter than its
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isClipName(const std::string& name) {
  return name.size() > 4 && name[0] != '.' &&
         (endsWith(name, ".wav") || endsWith(name, ".flac") || endsWith(name, ".ogg"));
}

// Gives 0 for a missing file, so a clip without a picture simply adds nothing to the sum.
std::uint64_t fileBytes(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
             ? static_cast<std::uint64_t>(status.st_size)
             : 0;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

bool parseSize(const std::string& text, std::uint64_t& bytes, std::string& error) {
  // Set ahead of the checks so that each early return already carries its message; only success
  // clears it. `bytes` is left alone on failure.
  error = "\"" + text + "\" is not a size (a number with K, M, G or T: 500M, 2G)";
  // strtod would also take leading blanks, a sign, "inf" or "nan"; asking for a digit first
  // refuses them.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) != 0)) return false;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  std::string unit(end);
  // "2GiB", "2GB" and "2G" all come down to the unit "G", while "5B" comes down to none and counts
  // plain bytes.
  if (endsWith(unit, "iB")) {
    unit.resize(unit.size() - 2);
    if (unit.empty()) return false;  // "5iB"
  } else if (!unit.empty() && unit.back() == 'B') {
    unit.pop_back();
  }
  double scale = 1.0;
  if (unit == "K" || unit == "k") {
    scale = 1024.0;
  } else if (unit == "M") {
    scale = 1024.0 * 1024.0;
  } else if (unit == "G") {
    scale = 1024.0 * 1024.0 * 1024.0;
  } else if (unit == "T") {
    scale = 1024.0 * 1024.0 * 1024.0 * 1024.0;
  } else if (!unit.empty()) {
    return false;
  }
  const double value = number * scale;
  // The upper bound stays below the largest 64-bit signed integer (about 9.2e18), so llround
  // cannot overflow. "1.5G" passes as 1610612736.
  if (!std::isfinite(value) || value < 0.0 || value > 1e18) return false;
  bytes = static_cast<std::uint64_t>(std::llround(value));
  error.clear();
  return true;
}

// Sets just one of `bytes` and `percent` and leaves the other as it was.
bool parseSizeOrPercent(const std::string& text, std::optional<std::uint64_t>& bytes,
                        std::optional<double>& percent, std::string& error) {
  if (!text.empty() && text.back() == '%') {
    char* end = nullptr;
    const std::string number = text.substr(0, text.size() - 1);
    const double value = std::strtod(number.c_str(), &end);
    // The range is written as a negated test so that NaN is refused too; *end catches leftovers
    // such as "10x%".
    if (number.empty() || *end != '\0' || !(value >= 0.0 && value < 100.0)) {
      error = "\"" + text + "\" is not a share of the file system (0% to 99%)";
      return false;
    }
    percent = value;
    return true;
  }
  std::uint64_t size = 0;
  if (!parseSize(text, size, error)) return false;
  bytes = size;
  return true;
}

Retention::Retention(RetentionSettings settings, EventStore* store, std::string program)
    : settings_(std::move(settings)), store_(store), program_(std::move(program)) {
  if (!settings_.clipsDirectory.empty()) scan();
}

void Retention::note(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\n", program_.c_str(), text.c_str());
}

// Prints the first failure only, so that a lasting fault does not fill the log; failed_ then stays
// set.
void Retention::fail(const std::string& error) {
  if (!failed_) note(error);
  failed_ = true;
}

// The clips already there, each with its picture, by their files' times.
void Retention::scan() {
  DIR* directory = opendir(settings_.clipsDirectory.c_str());
  // A directory that cannot be opened counts as one without clips.
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (!isClipName(name)) continue;
    struct stat status {};
    const std::string path = settings_.clipsDirectory + "/" + name;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const double time = static_cast<double>(status.st_mtim.tv_sec) +
                        static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
    const std::uint64_t bytes = static_cast<std::uint64_t>(status.st_size) +
                                fileBytes(settings_.clipsDirectory + "/" + pictureNameFor(name));
    // The key is the modification time, which clipWritten() sets to the sound's start where that
    // is known, so the order survives a restart. Clips with equal times all keep their entries.
    clips_.emplace(time, Clip{name, bytes});
    total_ += bytes;
  }
  closedir(directory);
}

// Needs at least one clip in clips_: the callers check for that before each call.
void Retention::removeOldest() {
  const auto oldest = clips_.begin();
  const std::string path = settings_.clipsDirectory + "/" + oldest->second.name;
  // A file that is already gone is no failure, since somebody may have deleted it by hand.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail("--keep: cannot remove " + path + ": " + std::strerror(errno));
  }
  // The result is ignored, because a clip need not have a picture.
  unlink((settings_.clipsDirectory + "/" + pictureNameFor(oldest->second.name)).c_str());
  if (store_) {
    std::string error;
    if (!store_->markClipRemoved(oldest->second.name, storeTimeMs(oldest->first), error)) {
      fail("--db: " + error);
    }
  }
  // The min keeps the unsigned total from wrapping below zero.
  total_ -= std::min(total_, oldest->second.bytes);
  // Comes last because `oldest` is used up to here. It must happen on every path: the callers loop
  // on clips_ and would otherwise meet the same entry for ever.
  clips_.erase(oldest);
}

std::uint64_t Retention::freeBytes(std::uint64_t& size) const {
  struct statvfs fs {};
  if (statvfs(settings_.clipsDirectory.c_str(), &fs) != 0) {
    size = 0;
    // When the file system cannot be asked, the largest value makes every comparison in makeRoom()
    // find enough space, so clips go on being written.
    return UINT64_MAX;
  }
  size = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Applies the limit on the clips' total first and the free space second, removing the oldest clips
// until `bytes` more would fit. False means the clip should not be written.
bool Retention::makeRoom(std::uint64_t bytes) {
  bool room = true;
  if (settings_.keepClips) {
    // A clip larger than the whole limit would not fit even in an empty directory, so nothing is
    // removed for it.
    if (bytes > *settings_.keepClips) {
      room = false;
    } else {
      while (!clips_.empty() && total_ + bytes > *settings_.keepClips) removeOldest();
    }
  }
  if (room && (settings_.keepFree || settings_.keepFreePercent)) {
    std::uint64_t size = 0;
    std::uint64_t free = freeBytes(size);
    // A size in bytes wins over a percentage. 10 percent of a 32 GB file system keeps 3.2 GB free,
    // and the new clip's bytes come on top of that.
    const std::uint64_t keep = settings_.keepFree
                                   ? *settings_.keepFree
                                   : static_cast<std::uint64_t>(static_cast<double>(size) *
                                                                *settings_.keepFreePercent / 100.0);
    while (!clips_.empty() && free < keep + bytes) {
      removeOldest();
      // Measured again rather than reckoned from the clip's size, as other programs may use the
      // same file system.
      free = freeBytes(size);
    }
    if (free < keep + bytes) {
      room = false;
      // refusing_ still holds the previous call's answer here, so a row of refusals is told at
      // most once.
      if (!refusing_) {
        note("--keep-free: no room for a clip of up to " + megabytes(bytes) + " on " +
             settings_.clipsDirectory + " (" + megabytes(free) + " free, " + megabytes(keep) +
             " kept free): clips are not written until there is room; classification goes on");
      }
    }
  }
  if (room && refusing_) note("--keep-free: room again on " + settings_.clipsDirectory);
  refusing_ = !room && (settings_.keepFree || settings_.keepFreePercent);
  return room;
}

// Call it once the clip is on disk: its size is read here, and a picture not there yet would count
// as 0.
void Retention::clipWritten(const std::string& name, std::optional<double> wallStart) {
  const std::string path = settings_.clipsDirectory + "/" + name;
  double time = wallClockNow();
  if (wallStart) {
    // The file carries its sound's time: ls -t and the next start sort
    // clips as the sound went.
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(std::floor(*wallStart));
    // floor, unlike a plain cast, keeps the nanoseconds from going negative before 1970: -0.25
    // becomes second -1 and 750000000 ns.
    times[1].tv_nsec = static_cast<long>((*wallStart - std::floor(*wallStart)) * 1e9);
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) time = *wallStart;
  }
  const std::uint64_t bytes =
      fileBytes(path) + fileBytes(settings_.clipsDirectory + "/" + pictureNameFor(name));
  clips_.emplace(time, Clip{name, bytes});
  total_ += bytes;
}

void Retention::windowClassified(const WindowRecord& record, std::size_t /*scoreCount*/) {
  if (!settings_.keepDays) return;
  // The time of the window's end: a wall start of 1000 with a window from 5 to 6 gives 1001.
  // Recordings with a known start thus age by their own clock, not today's.
  const double now =
      record.wallStart ? *record.wallStart + (record.end - record.start) : wallClockNow();
  // nextAgeCheck_ is empty at first, so the first window always triggers a check.
  if (nextAgeCheck_ && now < *nextAgeCheck_) return;
  nextAgeCheck_ = now + kAgeCheckSeconds;
  // With 7 days kept, the limit lies 604800 seconds before `now`.
  removeBefore(now - *settings_.keepDays * kDaySeconds);
}

void Retention::removeBefore(double wallClock) {
  while (!clips_.empty() && clips_.begin()->first < wallClock) removeOldest();
  if (!store_) return;
  for (;;) {
    std::int64_t removed = 0;
    std::string error;
    if (!store_->removeEventsBefore(storeTimeMs(wallClock), kRemoveBatch, removed, error)) {
      fail("--db: " + error);
      return;
    }
    // A short batch means nothing older is left. 2500 old events go as 1000, 1000 and 500; exactly
    // 1000 need a second call that removes none.
    if (removed < kRemoveBatch) return;
  }
}
