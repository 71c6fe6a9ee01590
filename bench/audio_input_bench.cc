// SPDX-License-Identifier: Apache-2.0
// Times the stream's reading of WAV files, decoding and resampling to
// 16 kHz, at the sample rates a recording may declare: the lowest (1 kHz),
// the lowest common one (8 kHz), the model's own (16 kHz, no resampling),
// 44.1 kHz, and the highest (768 kHz). Each file holds ten seconds of mono
// 16-bit audio; the figure to read is `audio_s_per_s`, seconds of audio
// read per second of CPU time, and `in_MB_per_s`, megabytes of the file read
// per second, which bounds what a file of a given size can cost.
//
//   audio_input_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_input.h"

namespace {

constexpr int kSeconds = 10;

void putLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Ten seconds of a tone in noise at `rate`, as a 16-bit mono WAV file in
// the temporary directory; its path.
std::string writeWav(int rate) {
  const std::size_t frames = static_cast<std::size_t>(rate) * kSeconds;
  std::string bytes = "RIFF";
  putLe(bytes, static_cast<std::uint32_t>(36 + 2 * frames), 4);
  bytes += "WAVEfmt ";
  putLe(bytes, 16, 4);
  putLe(bytes, 1, 2);
  putLe(bytes, 1, 2);
  putLe(bytes, static_cast<std::uint32_t>(rate), 4);
  putLe(bytes, static_cast<std::uint32_t>(rate) * 2, 4);
  putLe(bytes, 2, 2);
  putLe(bytes, 16, 2);
  bytes += "data";
  putLe(bytes, static_cast<std::uint32_t>(2 * frames), 4);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double tone = 8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate);
    const int sample = static_cast<int>(tone) + static_cast<int>(noise >> 22) - 512;
    putLe(bytes, static_cast<std::uint32_t>(static_cast<std::uint16_t>(sample)), 2);
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/fenwo_audio_bench_" +
                           std::to_string(getpid()) + "_" + std::to_string(rate) + ".wav";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

void BM_ReadWav(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string path = writeWav(rate);
  std::size_t produced = 0;
  for (auto _ : state) {
    std::string error;
    const std::unique_ptr<AudioInput> input = openAudioInput(path, InputFormat::kDetect, error);
    if (!input) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<float> block;
    produced = 0;
    while (input->readBlock(block)) produced += block.size();
    benchmark::DoNotOptimize(produced);
  }
  std::remove(path.c_str());
  const double inputMegabytes = 2.0 * rate * kSeconds / 1e6;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["in_MB_per_s"] =
      benchmark::Counter(inputMegabytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["out_samples"] = static_cast<double>(produced);
}

BENCHMARK(BM_ReadWav)
    ->Arg(kLowestSampleRate)
    ->Arg(8000)
    ->Arg(kModelSampleRate)
    ->Arg(44100)
    ->Arg(kHighestSampleRate)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
