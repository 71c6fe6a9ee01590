// SPDX-License-Identifier: Apache-2.0
// Keeps a station's clips and events within the bounds its owner set, so
// that it can run for weeks on a small card: the clips' total size
// (--keep-clips), the free space left on their file system (--keep-free) and
// the age of events and clips (--keep-days). The oldest go first, by the
// time of the sound (a clip's file carries its first sample's time as its
// modification time), so files given a start time age as live sound does.
// A removed clip leaves its events in the store without a clip, marked.
// Classification never stops for it: when even without clips there is no
// room, clips are not written, said once.
#ifndef FENWO_AC_03_SRC_STORE_RETENTION_H_
#define FENWO_AC_03_SRC_STORE_RETENTION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "events/clip_space.h"
#include "events/run_observer.h"
#include "store/event_store.h"

struct RetentionSettings {
  std::string clipsDirectory;              // empty: no clips
  std::optional<std::uint64_t> keepClips;  // bytes of clips (their pictures too)
  std::optional<std::uint64_t> keepFree;   // bytes left free on the clips' file system
  std::optional<double> keepFreePercent;   // or a share of it, in percent
  std::optional<double> keepDays;          // events and clips younger than this
  bool any() const { return keepClips || keepFree || keepFreePercent || keepDays; }
};

// "500M", "2G", "1.5T", "4096": bytes, with K, M, G or T (powers of 1024),
// an optional "B" or "iB". False, with `error`, for anything else.
bool parseSize(const std::string& text, std::uint64_t& bytes, std::string& error);
// A size, or a share of the file system: "10%".
bool parseSizeOrPercent(const std::string& text, std::optional<std::uint64_t>& bytes,
                        std::optional<double>& percent, std::string& error);

class Retention : public RunObserver, public ClipSpace {
 public:
  // `store` (may be null) gets the marks of removed clips and loses old
  // events. The clips already in the directory are counted now.
  Retention(RetentionSettings settings, EventStore* store, std::string program);

  bool makeRoom(std::uint64_t bytes) override;
  void clipWritten(const std::string& name, std::optional<double> wallStart) override;
  void windowClassified(const WindowRecord& record, std::size_t scoreCount) override;

  std::uint64_t clipBytes() const { return total_; }
  bool failed() const { return failed_; }

 private:
  struct Clip {
    std::string name;
    std::uint64_t bytes = 0;  // the clip's and its picture's
  };
  void scan();
  void removeOldest();
  void removeBefore(double wallClock);
  std::uint64_t freeBytes(std::uint64_t& size) const;
  void note(const std::string& text) const;
  void fail(const std::string& error);

  RetentionSettings settings_;
  EventStore* store_;
  std::string program_;
  std::multimap<double, Clip> clips_;  // by the time of their first sample
  std::uint64_t total_ = 0;
  std::optional<double> nextAgeCheck_;
  bool refusing_ = false;
  bool failed_ = false;
};

#endif  // FENWO_AC_03_SRC_STORE_RETENTION_H_
