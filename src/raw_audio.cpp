#include "raw_audio.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

// Sizes the buffer by seeking when the source allows it. A pipe or a terminal
// cannot seek, and some files report a size of zero while holding data, so
// those are read to their end instead. Only bytes actually delivered count.
std::vector<unsigned char> readAllBytes(std::ifstream& file) {
  std::vector<unsigned char> bytes;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.good() ? std::streamoff(file.tellg()) : -1;
  if (size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
  }
  file.clear();
  bytes.assign(std::istreambuf_iterator<char>(file),
               std::istreambuf_iterator<char>());
  return bytes;
}

}  // namespace

bool readRawAudio(const std::string& path, Samples& samples) {
  // A directory opens as a stream on Linux and may even report a size when
  // seeked, but it holds no recording.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;

  std::vector<unsigned char> bytes;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return false;
    bytes = readAllBytes(file);
  }

  const std::size_t sampleCount = bytes.size() / 2;
  samples.reserve(samples.size() + sampleCount);
  for (std::size_t offset = 0; offset + 1 < bytes.size(); offset += 2) {
    const unsigned value = bytes[offset] + 256u * bytes[offset + 1];
    const int sample = value < 0x8000u ? static_cast<int>(value)
                                       : static_cast<int>(value) - 65536;
    samples.push_back(static_cast<float>(sample) / kSampleScale);
  }
  return true;
}
