// SPDX-License-Identifier: Apache-2.0
#include "audio/raw_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// Owns a file descriptor for the duration of the read.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes, retrying when a signal interrupts the call.
// Returns the count delivered (0 at the end of the source) or -1.
ssize_t readSome(int fd, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

}  // namespace

std::string audioFileFormat(const unsigned char* bytes, std::size_t size) {
  auto at = [&](std::size_t offset, const char* magic) {
    const std::size_t length = std::strlen(magic);
    return size >= offset + length && std::memcmp(bytes + offset, magic, length) == 0;
  };
  const bool riff = at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64");
  if (riff && at(8, "WAVE")) return "WAV";
  if (at(0, "fLaC")) return "FLAC";
  if (at(0, "OggS")) return "Ogg";
  return "";
}

bool readRawAudio(const std::string& path, Samples& samples, RecordingExtent* extent) {
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) return false;

  // Sizes stay 64-bit from the file system to the decision below, so a file of
  // 4 GiB and more is never taken for a short one on a 32-bit board.
  const bool regular = S_ISREG(status.st_mode);
  const std::uint64_t fileBytes = regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  // Sources without a size (pipes, devices) may fill the whole bound. Memory
  // reserved but never written is never touched, so a short pipe costs nothing.
  const std::uint64_t expectedBytes =
      fileBytes > 0 && fileBytes < kMaxRecordingBytes ? fileBytes : kMaxRecordingBytes;
  const std::size_t oldSize = samples.size();
  samples.reserve(oldSize + static_cast<std::size_t>(expectedBytes / 2));

  // Decoded block by block: the bytes are never held whole. A sample split
  // between two blocks waits in `pending`.
  constexpr std::size_t kBlockBytes = 64 * 1024;
  unsigned char block[kBlockBytes];
  std::uint64_t bytesRead = 0;
  int pending = -1;
  bool atEnd = false;
  // The first bytes, kept to recognise a file with a header.
  constexpr std::size_t kHeadBytes = 12;
  unsigned char head[kHeadBytes];
  std::size_t headBytes = 0;
  while (bytesRead < kMaxRecordingBytes) {
    const std::uint64_t wanted =
        std::min<std::uint64_t>(kBlockBytes, kMaxRecordingBytes - bytesRead);
    const ssize_t count = readSome(file.get(), block, static_cast<std::size_t>(wanted));
    if (count < 0) {
      samples.resize(oldSize);
      return false;
    }
    if (count == 0) {
      atEnd = true;
      break;
    }
    bytesRead += static_cast<std::uint64_t>(count);
    if (headBytes < kHeadBytes) {
      const std::size_t more = std::min(kHeadBytes - headBytes, static_cast<std::size_t>(count));
      std::memcpy(head + headBytes, block, more);
      headBytes += more;
    }
    std::size_t offset = 0;
    if (pending >= 0) {
      samples.push_back(pcm16LittleEndianToFloat(static_cast<unsigned char>(pending), block[0]));
      pending = -1;
      offset = 1;
    }
    for (; offset + 1 < static_cast<std::size_t>(count); offset += 2) {
      samples.push_back(pcm16LittleEndianToFloat(block[offset], block[offset + 1]));
    }
    if (offset < static_cast<std::size_t>(count)) pending = block[offset];
  }

  RecordingExtent result;
  result.sourceSamples = bytesRead / 2;
  result.fileFormat = audioFileFormat(head, headBytes);
  if (!atEnd) {
    // The bound was reached. One more byte tells whether anything follows;
    // a regular file's size says how much.
    unsigned char probe = 0;
    const ssize_t more = regular && fileBytes > bytesRead ? 1 : readSome(file.get(), &probe, 1);
    // A failing probe cannot show the end either: the source counts as longer.
    if (more != 0) {
      result.truncated = true;
      result.sourceSizeKnown = regular && fileBytes > bytesRead;
      if (result.sourceSizeKnown) result.sourceSamples = fileBytes / 2;
    }
  }
  if (extent != nullptr) *extent = result;
  return true;
}
