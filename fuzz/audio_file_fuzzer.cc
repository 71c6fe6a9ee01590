// SPDX-License-Identifier: Apache-2.0
// File bytes -> the stream's audio input: the header sniffing, the repair of
// unfinished WAV headers and libsndfile's decoders, read to the end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fenwo_audio_fuzz_" + std::to_string(getpid()) + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string error;
  const std::unique_ptr<AudioInput> input = openAudioInput(path, InputFormat::kDetect, error);
  if (!input) return 0;
  // Resampling a low rate multiplies the samples (16 times at the lowest
  // rate accepted): enough of them to cover the readers, no more.
  constexpr std::size_t kMostSamples = 1 << 21;
  std::vector<float> block;
  std::size_t total = 0;
  while (total < kMostSamples && input->readBlock(block)) {
    if (block.empty()) __builtin_trap();
    total += block.size();
  }
  return 0;
}
