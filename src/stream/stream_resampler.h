// SPDX-License-Identifier: Apache-2.0
// Mono float samples at any rate to the model's 16 kHz, block by block, with
// soxr: what a block releases comes out at once, the last milliseconds when
// the input is said to have ended.
#ifndef FENWO_AC_03_SRC_STREAM_STREAM_RESAMPLER_H_
#define FENWO_AC_03_SRC_STREAM_STREAM_RESAMPLER_H_

#include <soxr.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class StreamResampler {
 public:
  // Null, with `error` set, when soxr refuses the rate.
  static std::unique_ptr<StreamResampler> create(int inputRate, int outputRate, std::string& error);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // Feeds `count` samples (`input` null: the end of the input) and replaces
  // `output` with all the output they release. False, with `error` set, when
  // soxr fails.
  bool process(const float* input, std::size_t count, std::vector<float>& output,
               std::string& error);

 private:
  StreamResampler(soxr_t soxr, double ratio) : soxr_(soxr), ratio_(ratio) {}

  soxr_t soxr_;
  double ratio_;
};

#endif  // FENWO_AC_03_SRC_STREAM_STREAM_RESAMPLER_H_
