// SPDX-License-Identifier: Apache-2.0
// The clips' pictures: the model's frames placed in time (the later window
// where windows overlap), the lowest band at the bottom, the clip's time
// over 256 columns, and only the frames a clip may still need kept.
#include "outputs/clip_picture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <string>
#include <vector>

#include "events/clip_recorder.h"

namespace {

constexpr std::size_t kFrames = 96;
constexpr std::size_t kFrameSamples = 160;
constexpr float kQuiet = -7.0f;
constexpr float kLoud = 1.0f;

struct Rgb {
  std::vector<unsigned char> pixels;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::array<unsigned char, 3> at(std::size_t column, std::size_t row) const {
    const std::size_t i = (row * width + column) * 3;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};

Rgb decode(const std::string& png) {
  Rgb rgb;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return rgb;
  }
  image.format = PNG_FORMAT_RGB;
  rgb.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgb.pixels.data(), 0, nullptr));
  rgb.width = image.width;
  rgb.height = image.height;
  return rgb;
}

// One window's frames: `loudBand` loud in frames [from, to), all else quiet.
std::vector<float> window(std::size_t loudBand, std::size_t from, std::size_t to) {
  std::vector<float> frames(kFrames * kSpectrogramBins, kQuiet);
  for (std::size_t f = from; f < to; ++f) frames[f * kSpectrogramBins + loudBand] = kLoud;
  return frames;
}

const std::array<unsigned char, 3> kLoudest = {253, 231, 37};
const std::array<unsigned char, 3> kQuietest = {68, 1, 84};

TEST(ClipPicture, FramesArePlacedInTimeWithTheLowBandAtTheBottom) {
  ClipFrames frames(kFrames, kFrameSamples);
  // The lowest band loud over the first window's first half; the highest
  // band over the whole of a second window starting half-way through it,
  // which takes over where they overlap.
  frames.addWindow(0, window(0, 0, kFrames / 2).data());
  frames.addWindow(kFrames / 2 * kFrameSamples, window(kSpectrogramBins - 1, 0, kFrames).data());
  const std::size_t end = kFrames / 2 * kFrameSamples + kFrames * kFrameSamples;
  const Rgb picture = decode(frames.picture(0, end));
  ASSERT_EQ(picture.width, kClipPictureWidth);
  ASSERT_EQ(picture.height, kClipPictureHeight);
  const std::size_t bottom = kClipPictureHeight - 1;
  // The clip's first third: the low band; the rest: the high band.
  struct Case {
    std::size_t column;
    std::array<unsigned char, 3> top;
    std::array<unsigned char, 3> bottom;
  };
  const Case cases[] = {
      {0, kQuietest, kLoudest},
      {kClipPictureWidth / 3 - 2, kQuietest, kLoudest},
      {kClipPictureWidth / 3 + 2, kLoudest, kQuietest},
      {kClipPictureWidth - 1, kLoudest, kQuietest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(picture.at(c.column, 0), c.top);
    EXPECT_EQ(picture.at(c.column, bottom), c.bottom);
    EXPECT_EQ(picture.at(c.column, bottom / 2), kQuietest);
  }
}

TEST(ClipPicture, OnlyTheFramesStillNeededAreKept) {
  ClipFrames frames(kFrames, kFrameSamples);
  for (std::size_t w = 0; w < 100; ++w) {
    frames.addWindow(w * kFrames * kFrameSamples, window(0, 0, kFrames).data());
    frames.discardBefore(w * kFrames * kFrameSamples);
    EXPECT_LE(frames.framesHeld(), kFrames);
  }
  EXPECT_EQ(frames.picture(0, kFrames * kFrameSamples), "") << "those frames are gone";
  EXPECT_NE(frames.picture(99 * kFrames * kFrameSamples, 100 * kFrames * kFrameSamples), "");
  EXPECT_EQ(pictureNameFor("2026-12-15T061203.412_Dog.flac"), "2026-12-15T061203.412_Dog.png");
  EXPECT_EQ(pictureNameFor("night_12.675s_Dog-2.wav"), "night_12.675s_Dog-2.png");
}

}  // namespace
