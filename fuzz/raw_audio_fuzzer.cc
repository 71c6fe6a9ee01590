// SPDX-License-Identifier: Apache-2.0
// Recording bytes -> the raw reader, through a file as the tool reads it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/raw_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fenwo_raw_fuzz_" + std::to_string(getpid()) + ".raw";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  Samples samples;
  if (!readRawAudio(path, samples) || samples.size() != size / 2) __builtin_trap();
  for (float s : samples) {
    if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
  }
  return 0;
}
