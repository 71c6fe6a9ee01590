#include "raw_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared_fixtures.h"

namespace {

std::string writeTempFile(const std::string& bytes) {
  std::string path = testing::TempDir() + "raw_audio_test_XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

Samples readFile(const std::string& bytes) {
  const std::string path = writeTempFile(bytes);
  Samples samples;
  EXPECT_TRUE(readRawAudio(path, samples));
  std::remove(path.c_str());
  return samples;
}

struct SampleCase {
  const char* name;
  std::string bytes;
  float expected;
};

TEST(ReadRawAudio, DecodesSigned16BitLittleEndian) {
  const SampleCase cases[] = {
      {"zero", std::string("\x00\x00", 2), 0.0f},
      {"one lsb", std::string("\x01\x00", 2), 1.0f / 32768.0f},
      {"largest", std::string("\xFF\x7F", 2), 0.999969482421875f},
      {"smallest", std::string("\x00\x80", 2), -1.0f},
      {"minus one lsb", std::string("\xFF\xFF", 2), -0.000030517578125f},
      {"high byte only", std::string("\x00\x01", 2), 256.0f / 32768.0f},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Samples samples = readFile(c.bytes);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], c.expected);
  }
}

TEST(ReadRawAudio, KeepsFileOrderAndDropsATrailingOddByte) {
  const std::string pairs("\x01\x00\x00\x80\xFF\x7F", 6);
  const Samples expected = {1.0f / 32768.0f, -1.0f, 32767.0f / 32768.0f};
  EXPECT_EQ(readFile(pairs), expected);
  EXPECT_EQ(readFile(pairs + "\x7F"), expected);
  EXPECT_TRUE(readFile(std::string()).empty());
  EXPECT_TRUE(readFile(std::string("\x05", 1)).empty());
}

TEST(ReadRawAudio, ReadsAWholeRecordingFixture) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::string path =
      std::string(FENWO_SHARED_DIR) + "/fixtures/recordings/speech_yes.raw";
  Samples samples;
  ASSERT_TRUE(readRawAudio(path, samples));
  EXPECT_EQ(samples.size(), 15600u);
}

TEST(ReadRawAudio, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than one stream buffer's worth, so a single short read would show.
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += std::string("\x00\x80", 2);
  bytes += '\x01';
  ASSERT_LT(bytes.size(), 65536u);  // fits the pipe without a reader
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fds[1]);

  Samples samples;
  EXPECT_TRUE(readRawAudio("/dev/fd/" + std::to_string(fds[0]), samples));
  close(fds[0]);
  ASSERT_EQ(samples.size(), 20000u);
  EXPECT_EQ(samples.front(), -1.0f);
  EXPECT_EQ(samples.back(), -1.0f);
}

TEST(ReadRawAudio, RefusesWhatCannotBeOpened) {
  for (const std::string& path :
       {testing::TempDir() + "no_such_recording.raw", testing::TempDir()}) {
    SCOPED_TRACE(path);
    Samples samples;
    EXPECT_FALSE(readRawAudio(path, samples));
    EXPECT_TRUE(samples.empty());
  }
}

}  // namespace
