// Reading a headerless recording of 16-bit little-endian mono PCM.
#ifndef FENWO_AC_03_SRC_RAW_AUDIO_H_
#define FENWO_AC_03_SRC_RAW_AUDIO_H_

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

// Appends every whole sample of the file at `path` to `samples`. Returns false,
// leaving `samples` untouched, when the file cannot be opened or is a
// directory. A trailing odd byte is not a whole sample and is dropped.
bool readRawAudio(const std::string& path, Samples& samples);

#endif  // FENWO_AC_03_SRC_RAW_AUDIO_H_
