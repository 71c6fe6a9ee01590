// SPDX-License-Identifier: Apache-2.0
#include "outputs/clip_picture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "outputs/png_image.h"
#include "outputs/run_plot.h"

namespace {

// Log-mel values (the natural log of the mel magnitude) shown below the
// clip's loudest band: about 70 dB; quieter is drawn as the quietest colour.
constexpr float kShownRange = 8.0f;

// Dark violet through blue and green to yellow, of even lightness steps:
// readable on white and on black, and in grey.
constexpr unsigned char kColours[][3] = {
    {68, 1, 84},    {71, 44, 122}, {59, 81, 139},  {44, 113, 142}, {33, 144, 141},
    {39, 173, 129}, {92, 200, 99}, {170, 220, 50}, {253, 231, 37},
};

// The colour map in 256 steps, the quietest first.
const std::vector<unsigned char>& palette() {
  static const std::vector<unsigned char> colours = [] {
    constexpr std::size_t kLast = sizeof kColours / sizeof kColours[0] - 1;
    std::vector<unsigned char> rgb(256 * 3);
    for (std::size_t step = 0; step < 256; ++step) {
      const float at = static_cast<float>(step) / 255.0f * static_cast<float>(kLast);
      const std::size_t low = std::min(static_cast<std::size_t>(at), kLast - 1);
      const float t = at - static_cast<float>(low);
      for (std::size_t c = 0; c < 3; ++c) {
        const float value = kColours[low][c] + t * (kColours[low + 1][c] - kColours[low][c]);
        rgb[step * 3 + c] = static_cast<unsigned char>(std::lround(value));
      }
    }
    return rgb;
  }();
  return colours;
}

}  // namespace

ClipFrames::ClipFrames(std::size_t framesPerWindow, std::size_t frameSamples)
    : framesPerWindow_(framesPerWindow), frameSamples_(std::max<std::size_t>(frameSamples, 1)) {}

void ClipFrames::addWindow(std::size_t firstSample, const float* frames) {
  for (std::size_t frame = 0; frame < framesPerWindow_; ++frame) {
    const std::size_t slot = (firstSample + frame * frameSamples_) / frameSamples_;
    if (slot < base_) continue;
    if (slot - base_ >= slots_.size()) slots_.resize(slot - base_ + 1);
    Frame& into = slots_[slot - base_].emplace();
    std::copy_n(frames + frame * kSpectrogramBins, kSpectrogramBins, into.begin());
  }
}

void ClipFrames::discardBefore(std::size_t sample) {
  const std::size_t slot = sample / frameSamples_;
  while (base_ < slot && !slots_.empty()) {
    slots_.pop_front();
    ++base_;
  }
  if (slots_.empty()) base_ = std::max(base_, slot);
}

const ClipFrames::Frame* ClipFrames::frameAt(std::size_t sample) const {
  const std::size_t slot = sample / frameSamples_;
  if (slot < base_ || slot - base_ >= slots_.size() || !slots_[slot - base_]) return nullptr;
  return &*slots_[slot - base_];
}

std::string ClipFrames::picture(std::size_t from, std::size_t to) const {
  if (to <= from) return std::string();
  // Each column shows the frame at its middle.
  std::vector<const Frame*> columns(kClipPictureWidth);
  float high = -std::numeric_limits<float>::infinity();
  float low = std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < kClipPictureWidth; ++c) {
    const double middle = static_cast<double>(from) + (static_cast<double>(c) + 0.5) *
                                                          static_cast<double>(to - from) /
                                                          static_cast<double>(kClipPictureWidth);
    columns[c] = frameAt(static_cast<std::size_t>(middle));
    if (columns[c] == nullptr) continue;
    for (float value : *columns[c]) {
      high = std::max(high, value);
      low = std::min(low, value);
    }
  }
  if (!(high >= low)) return std::string();
  low = std::max(low, high - kShownRange);
  const float span = std::max(high - low, 1e-6f);
  // One byte a pixel, indexing the colour map: a third of RGB's size before
  // compression.
  std::vector<unsigned char> pixels(kClipPictureWidth * kClipPictureHeight);
  for (std::size_t c = 0; c < kClipPictureWidth; ++c) {
    for (std::size_t bin = 0; bin < kClipPictureHeight; ++bin) {
      const float fraction = columns[c] == nullptr ? 0.0f : ((*columns[c])[bin] - low) / span;
      // The lowest band at the bottom row.
      pixels[(kClipPictureHeight - 1 - bin) * kClipPictureWidth + c] =
          static_cast<unsigned char>(std::lround(std::clamp(fraction, 0.0f, 1.0f) * 255.0f));
    }
  }
  return encodePalettePng(pixels, palette(), kClipPictureWidth, kClipPictureHeight);
}

bool writeClipPicture(const std::string& directory, const std::string& name, const std::string& png,
                      std::string& error) {
  // The clip took a free name, so a picture already there belongs to no
  // clip: it is replaced.
  return replaceFile((directory.empty() ? "." : directory) + "/" + name, png, error);
}
