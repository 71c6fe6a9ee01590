// SPDX-License-Identifier: Apache-2.0
// Unit tests of the stream's audio inputs on files made here: the sample
// rates a decoded file may declare, MP3 files given by name, and what a
// folder's files are taken for by their first bytes.
#include "audio/audio_input.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "fenwo_audio_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

std::string le16(unsigned value) {
  return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)};
}
std::string le32(std::uint32_t value) { return le16(value & 0xffff) + le16(value >> 16); }

// A 16-bit mono PCM WAV header with the given fields, then `samples` bytes
// of a slow ramp.
std::string wavFile(std::uint32_t rate, std::uint32_t byteRate, std::uint32_t dataSize,
                    std::size_t sampleBytes) {
  std::string samples;
  for (std::size_t i = 0; i < sampleBytes; ++i) samples += static_cast<char>(i * 7 % 251);
  return "RIFF" + le32(static_cast<std::uint32_t>(36 + samples.size())) + "WAVE" + "fmt " +
         le32(16) + le16(1) + le16(1) + le32(rate) + le32(byteRate) + le16(2) + le16(16) + "data" +
         le32(dataSize) + samples;
}

// How many samples an input gives before it ends or fails.
std::size_t readAll(AudioInput& input) {
  std::vector<float> block;
  std::size_t total = 0;
  while (input.readBlock(block)) total += block.size();
  return total;
}

// The rates no recording uses are refused when the file is opened, before
// anything is resampled; the range's ends are read. The first case is the
// shape the audio_file fuzzer timed out on: 2 223 bytes at 1 Hz, an
// unfinished header (byte rate and data size 0), 18 minutes once resampled.
TEST(AudioInputRates, OutsideTheRangeOfRecordingsAreRefusedByName) {
  struct Case {
    std::uint32_t rate;
    bool refused;
  };
  const Case cases[] = {
      {1, true},
      {kLowestSampleRate - 1, true},
      {kLowestSampleRate, false},
      {kModelSampleRate, false},
      {kHighestSampleRate, false},
      {kHighestSampleRate + 1, true},
      {0x7fffffff, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = dir.write("rate.wav", wavFile(c.rate, 0, 0, 2223));
    ASSERT_EQ(fs::file_size(path), 2267u);
    std::string error;
    const std::unique_ptr<AudioInput> input = openAudioInput(path, InputFormat::kDetect, error);
    if (c.refused) {
      EXPECT_EQ(input, nullptr);
      EXPECT_EQ(error,
                "a sample rate of " + std::to_string(c.rate) + " Hz is not a recording's; refused");
      continue;
    }
    ASSERT_NE(input, nullptr) << error;
    // 1 111 whole samples, at 16 kHz, then the odd byte left over.
    const double expected = 1111.0 * kModelSampleRate / c.rate;
    EXPECT_NEAR(static_cast<double>(readAll(*input)), expected, 2.0 + expected * 0.001);
    EXPECT_EQ(input->error(), "the file ends inside a sample frame (1 of its 2 bytes)");
  }
}

// libsndfile writes MP3 through LAME where it links it (Debian's does).
bool writeMp3(const std::string& path, int rate, double seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  if (!sf_format_check(&info)) return false;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.07));
  }
  const sf_count_t frames = static_cast<sf_count_t>(samples.size());
  const bool written = sf_writef_float(file, samples.data(), frames) == frames;
  return sf_close(file) == 0 && written;
}

// An MP3 given by name was read as raw samples: 2 seconds of 22.05 kHz audio
// in about 8 KB came out as a quarter of a second of noise.
TEST(AudioInputMp3, IsDecodedAndResampledNotReadAsRaw) {
  TempDir dir;
  const std::string path = dir.path("tone.mp3");
  if (!writeMp3(path, 22050, 2.0)) GTEST_SKIP() << "this libsndfile writes no MP3";
  std::string error;
  const std::unique_ptr<AudioInput> input = openAudioInput(path, InputFormat::kDetect, error);
  ASSERT_NE(input, nullptr) << error;
  EXPECT_EQ(input->note(), "");
  // The encoder's delay and padding add a few milliseconds.
  EXPECT_NEAR(static_cast<double>(readAll(*input)), 2.0 * kModelSampleRate, 0.1 * kModelSampleRate);
  EXPECT_EQ(input->error(), "");
  EXPECT_EQ(fileStart(path), FileStart::kAudioFile);
}

// A folder's files by their first bytes. One MPEG frame header alone is
// common in raw samples (0xFFF3 is -13 as a sample): a second one must follow
// a frame's length later.
TEST(AudioInputFileStart, ContainersByTheirFirstBytes) {
  TempDir dir;
  const std::string frame = "\xff\xf3\x88\xc4";  // MPEG 2 layer III, 64 kbit/s, 16 kHz: 288 bytes
  const std::string mp3Frames = frame + std::string(284, '\0') + frame + std::string(284, '\0');
  const std::string rawLookingLikeAFrame = frame + std::string(600, '\x11');
  struct Case {
    const char* name;
    std::string bytes;
    FileStart start;
  };
  const Case cases[] = {
      {"empty", "", FileStart::kEmpty},
      {"wav", wavFile(16000, 32000, 2000, 2000), FileStart::kAudioFile},
      {"flac", "fLaC" + std::string(60, '\0'), FileStart::kAudioFile},
      {"ogg", "OggS" + std::string(60, '\0'), FileStart::kAudioFile},
      {"id3", std::string("ID3\x04\0\0\0\0\x01\x00", 10) + std::string(200, '\0'),
       FileStart::kAudioFile},
      {"frames", mp3Frames, FileStart::kAudioFile},
      {"one-frame-header", rawLookingLikeAFrame, FileStart::kOther},
      {"riff-not-wave", "RIFF" + le32(100) + "AVI " + std::string(100, '\0'), FileStart::kOther},
      {"text", "dog,bark\n", FileStart::kOther},
      {"short", "RI", FileStart::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileStart(dir.write(c.name, c.bytes)), c.start);
  }
  EXPECT_EQ(fileStart(dir.path("missing")), FileStart::kUnreadable);
}

}  // namespace
