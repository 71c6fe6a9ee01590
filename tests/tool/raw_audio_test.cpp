// SPDX-License-Identifier: Apache-2.0
#include "audio/raw_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shared_fixtures.h"

namespace {

// Checks readRawAudio on sources of different kinds: small temporary files, pipes opened by their
// /dev/fd path, a sparse file and a recording fixture. writeTempFile creates a uniquely named file
// and leaves its removal to the caller; readFile wraps it for the cases that need only the decoded
// samples. The tests of long sources also pass a RecordingExtent, so that what is said about the
// source is checked apart from the samples kept. Expected counts take two bytes per sample.
std::string writeTempFile(const std::string& bytes) {
  std::string path = testing::TempDir() + "raw_audio_test_XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

// A failed read is recorded without ending the function, so the file is removed in that case too.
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
  // The lengths are explicit because a string built from a bare literal would end at its first
  // zero byte. The expected value is the signed number over 32768: FF 7F is 0x7FFF, 32767, and 00
  // 80 is 0x8000, -32768, hence -1. These fractions are exact in a float, so plain equality holds.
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
  // The seventh byte has no partner, so the same three samples come back. A lone byte gives none,
  // and the read still counts as a success.
  EXPECT_EQ(readFile(pairs + "\x7F"), expected);
  EXPECT_TRUE(readFile(std::string()).empty());
  EXPECT_TRUE(readFile(std::string("\x05", 1)).empty());
}

TEST(ReadRawAudio, ReadsAWholeRecordingFixture) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::string path = std::string(FENWO_SHARED_DIR) + "/fixtures/recordings/speech_yes.raw";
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
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The reader meets the end of the pipe only once no write end is open; left open here, this one
  // would keep it waiting.
  close(fds[1]);

  Samples samples;
  EXPECT_TRUE(readRawAudio("/dev/fd/" + std::to_string(fds[0]), samples));
  close(fds[0]);
  ASSERT_EQ(samples.size(), 20000u);
  EXPECT_EQ(samples.front(), -1.0f);
  EXPECT_EQ(samples.back(), -1.0f);
}

// Sources longer than the reader's bound are read up to it; the extent says
// how long the source is, or that it is at least that long when it has no size.
TEST(ReadRawAudio, StopsAtTheBoundOnAPipe) {
  struct Case {
    std::uint64_t bytes;
    bool truncated;
  };
  // One byte past the bound adds no sample; it only turns `truncated` on. A pipe states no size,
  // so the size is known only when its end was reached.
  const Case cases[] = {{kMaxRecordingBytes, false}, {kMaxRecordingBytes + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing needs its own thread: a pipe holds far less than the bound, so a write with nobody
    // reading would block. A write may also be partial, hence the count of what is left.
    std::thread writer([fd = fds[1], bytes = c.bytes] {
      const std::string block(4096, '\x01');
      for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
        const ssize_t written = write(fd, block.data(), size);
        if (written <= 0) break;
        left -= static_cast<std::uint64_t>(written);
      }
      close(fd);
    });
    Samples samples;
    RecordingExtent extent;
    EXPECT_TRUE(readRawAudio("/dev/fd/" + std::to_string(fds[0]), samples, &extent));
    close(fds[0]);
    writer.join();
    EXPECT_EQ(samples.size(), kMaxRecordingBytes / 2);
    EXPECT_EQ(extent.truncated, c.truncated);
    EXPECT_EQ(extent.sourceSizeKnown, !c.truncated);
    EXPECT_EQ(extent.sourceSamples, kMaxRecordingBytes / 2);
  }
}

// A sparse file just over 4 GiB (no disk blocks used): its size must not be
// cut to 32 bits on its way to the read, on any target.
TEST(ReadRawAudio, SizesAFileOver4GiBIn64Bits) {
  // 4294967304 bytes; cut to 32 bits that would be 8, or 4 samples instead of 2147483652.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 8;
  const std::string path = writeTempFile("");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  Samples samples;
  RecordingExtent extent;
  EXPECT_TRUE(readRawAudio(path, samples, &extent));
  std::remove(path.c_str());
  EXPECT_EQ(samples.size(), kMaxRecordingBytes / 2);
  EXPECT_TRUE(extent.truncated);
  EXPECT_TRUE(extent.sourceSizeKnown);
  EXPECT_EQ(extent.sourceSamples, size / 2);
}

TEST(ReadRawAudio, RefusesWhatCannotBeOpened) {
  // The second path exists but is a directory, so existence alone must not count as readable.
  for (const std::string& path :
       {testing::TempDir() + "no_such_recording.raw", testing::TempDir()}) {
    SCOPED_TRACE(path);
    Samples samples;
    EXPECT_FALSE(readRawAudio(path, samples));
    EXPECT_TRUE(samples.empty());
  }
}

}  // namespace
