// SPDX-License-Identifier: Apache-2.0
// The picture of a clip: the model's log-mel spectrogram over the clip's
// time as a small PNG beside the sound file (same stem, ".png"). The frames
// come from the windows as they are classified; only those a clip may still
// need are kept.
#ifndef FENWO_AC_03_SRC_OUTPUTS_CLIP_PICTURE_H_
#define FENWO_AC_03_SRC_OUTPUTS_CLIP_PICTURE_H_

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "model/window_classifier.h"

// The picture's size: columns over the clip's time, one row per mel band.
constexpr std::size_t kClipPictureWidth = 256;
constexpr std::size_t kClipPictureHeight = kSpectrogramBins;

class ClipFrames {
 public:
  // `framesPerWindow` frames of kSpectrogramBins bands each window, one every
  // `frameSamples` samples (10 ms).
  explicit ClipFrames(std::size_t framesPerWindow, std::size_t frameSamples = 160);

  // The frames of the window starting at `firstSample`. Where windows
  // overlap, each 10 ms keeps the frame of the later window.
  void addWindow(std::size_t firstSample, const float* frames);
  // Samples before `sample` will not be drawn again.
  void discardBefore(std::size_t sample);
  std::size_t framesHeld() const { return slots_.size(); }

  // The PNG of samples [from, to): kClipPictureWidth x kClipPictureHeight,
  // low bands at the bottom, in a colour map from dark violet (quiet) to
  // yellow (loud) that reads on light and dark pages alike. Empty when no
  // frame falls in that span.
  std::string picture(std::size_t from, std::size_t to) const;

 private:
  using Frame = std::array<float, kSpectrogramBins>;
  const Frame* frameAt(std::size_t sample) const;

  std::size_t framesPerWindow_;
  std::size_t frameSamples_;
  std::deque<std::optional<Frame>>
      slots_;  // slot i covers samples from (base_ + i) * frameSamples_
  std::size_t base_ = 0;
};

// Writes `png` as `name` in `directory`, renamed into place (over a picture
// of the same name left without its clip), so a reader never sees half a
// picture. False, with `error`, on failure.
bool writeClipPicture(const std::string& directory, const std::string& name, const std::string& png,
                      std::string& error);

#endif  // FENWO_AC_03_SRC_OUTPUTS_CLIP_PICTURE_H_
