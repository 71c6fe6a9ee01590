// SPDX-License-Identifier: Apache-2.0
// The sound of events as audio files (16 kHz, mono; WAV or FLAC 16-bit, or
// Ogg Vorbis): each event's part is its samples with a pad before and after
// where the input has them, at most the first clip-max seconds of a long
// event; events that overlap share one file covering their parts. The
// recorder keeps only the samples some clip may still need: the caller says,
// as classification goes on, from which sample on that is.
#ifndef FENWO_AC_03_SRC_EVENTS_CLIP_RECORDER_H_
#define FENWO_AC_03_SRC_EVENTS_CLIP_RECORDER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "events/event.h"

enum class ClipFormat { kWav, kFlac, kOgg };

// The file name's extension of a format, with its dot (".flac").
const char* clipExtension(ClipFormat format);
// The name of a clip's picture, beside it: its extension replaced by ".png".
std::string pictureNameFor(const std::string& clipName);

struct ClipSettings {
  std::string directory;
  ClipFormat format = ClipFormat::kWav;
  std::size_t padSamples = 16000;
  std::size_t maxSamples = 30 * 16000;
  int sampleRate = 16000;
};

class ClipRecorder {
 public:
  explicit ClipRecorder(ClipSettings settings);

  // The input's next samples, in order.
  void addSamples(const float* samples, std::size_t count);
  std::size_t samplesSeen() const { return base_ + buffer_.size(); }

  // Samples before `sample` will not be asked for again.
  void discardBefore(std::size_t sample);

  // True when an event longer than clip-max is cut there whatever follows.
  bool isCut(const Event& event) const;
  // The event's own part of a clip, its pads included: from `partStart` to
  // `partEnd` (before the input's end is known).
  std::size_t partStart(const Event& event) const;
  std::size_t partEnd(const Event& event) const;
  const ClipSettings& settings() const { return settings_; }

  // Writes samples [from, to) (cut at those seen) as a clip named after
  // `stem`, under the first free name: `stem` plus the format's extension, or
  // "-2", "-3", ... before it; free means its picture's name (".png") too. Sets `name` (no
  // directory). Returns false and sets `error` when the file could not be written.
  bool write(std::size_t from, std::size_t to, const std::string& stem, std::string& name,
             std::string& error);

  // A name made of file-system-safe characters for the event's clip.
  static std::string clipName(const Event& event);

 private:
  ClipSettings settings_;
  std::vector<float> buffer_;  // samples from base_ on
  std::size_t base_ = 0;
};

#endif  // FENWO_AC_03_SRC_EVENTS_CLIP_RECORDER_H_
