// SPDX-License-Identifier: Apache-2.0
// The sound of each event as a WAV file (16 kHz, mono, 16-bit): the event's
// samples with a pad before and after where the input has them, at most the
// first clip-max seconds of a long event. The recorder keeps only the
// samples some clip may still need: the caller says, as classification goes
// on, from which sample on that is.
#ifndef FENWO_AC_03_SRC_EVENTS_CLIP_RECORDER_H_
#define FENWO_AC_03_SRC_EVENTS_CLIP_RECORDER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "events/event.h"

struct ClipSettings {
  std::string directory;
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
  // The sample the event's clip ends at (its pad included), before the
  // input's end is known.
  std::size_t clipEnd(const Event& event) const;
  // True when every sample of the event's clip is in hand (at the input's end,
  // whatever is there).
  bool ready(const Event& event, bool inputEnded) const;

  // Writes the event's clip and names it in `event` (clip, clipCut). Returns
  // false and sets `error` when the file could not be written.
  bool write(Event& event, std::string& error);

  // A name made of file-system-safe characters for the event's clip.
  static std::string clipName(const Event& event);

 private:
  ClipSettings settings_;
  std::vector<float> buffer_;  // samples from base_ on
  std::size_t base_ = 0;
};

#endif  // FENWO_AC_03_SRC_EVENTS_CLIP_RECORDER_H_
