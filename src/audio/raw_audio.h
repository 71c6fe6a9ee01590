// SPDX-License-Identifier: Apache-2.0
// Reading a headerless recording of 16-bit little-endian mono PCM.
#ifndef FENWO_AC_03_SRC_AUDIO_RAW_AUDIO_H_
#define FENWO_AC_03_SRC_AUDIO_RAW_AUDIO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One float per recorded sample, in file order, in [-1, 1).
using Samples = std::vector<float>;

// Full scale of a signed 16-bit sample: -32768 maps to exactly -1.0.
constexpr float kSampleScale = 32768.0f;

// One sample from its two bytes, low byte first.
inline float pcm16LittleEndianToFloat(unsigned char low, unsigned char high) {
  const unsigned value = low + 256u * high;
  const int sample = value < 0x8000u ? static_cast<int>(value) : static_cast<int>(value) - 65536;
  return static_cast<float>(sample) / kSampleScale;
}

// The most bytes of a recording the reader takes in: 2 MiB, 65.5 seconds at
// 16 kHz, 67 times YAMNet's 0.975-second input, and 4 MiB once decoded.
// Endless sources (/dev/zero, a live microphone pipe) and huge files then cost
// the same few MiB as a short clip, on a board with 512 MiB or less.
constexpr std::uint64_t kMaxRecordingBytes = std::uint64_t{1} << 21;

// How much of the source the samples cover.
struct RecordingExtent {
  // The source holds more than kMaxRecordingBytes; only that many were read.
  bool truncated = false;
  // The source's whole length in samples is known (a regular file, or a source
  // read to its end); otherwise sourceSamples is a lower bound.
  bool sourceSizeKnown = true;
  std::uint64_t sourceSamples = 0;
  // "WAV", "FLAC" or "Ogg" when the source starts like such a file (its
  // header is then read as samples like any other bytes), else empty.
  std::string fileFormat;
};

// "WAV", "FLAC" or "Ogg" when `bytes` (a source's first `size` bytes, 12 are
// enough) start like a file of that format, else an empty string.
std::string audioFileFormat(const unsigned char* bytes, std::size_t size);

// Appends every whole sample of the file at `path` to `samples`, up to
// kMaxRecordingBytes, and describes in `extent` (when given) how much of the
// source that is. Returns false, leaving `samples` untouched, when the file
// cannot be opened or read, or is a directory. A trailing odd byte is not a
// whole sample and is dropped.
bool readRawAudio(const std::string& path, Samples& samples, RecordingExtent* extent = nullptr);

#endif  // FENWO_AC_03_SRC_AUDIO_RAW_AUDIO_H_
