// SPDX-License-Identifier: Apache-2.0
#include "stream/stream_resampler.h"

// Wraps one soxr stream that keeps its filter state between blocks, so blocks must be fed in
// order. `create` hands the soxr handle to the object, whose destructor frees it.
std::unique_ptr<StreamResampler> StreamResampler::create(int inputRate, int outputRate,
                                                         std::string& error) {
  soxr_error_t failure = nullptr;
  const soxr_io_spec_t spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(inputRate, outputRate, 1, &failure, &spec, &quality, nullptr);
  if (failure != nullptr) {
    error = std::string("cannot resample: ") + failure;
    return nullptr;
  }
  return std::unique_ptr<StreamResampler>(
      new StreamResampler(soxr, static_cast<double>(outputRate) / inputRate));
}

StreamResampler::~StreamResampler() { soxr_delete(soxr_); }

bool StreamResampler::process(const float* input, std::size_t count, std::vector<float>& output,
                              std::string& error) {
  // An estimate with slack, not a limit: 4800 samples from 48 kHz to 16 kHz give 1600 + 1024 =
  // 2624 places per pass.
  const std::size_t room = static_cast<std::size_t>(count * ratio_) + 1024;
  output.clear();
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t start = output.size();
    output.resize(start + room);
    std::size_t used = 0;
    std::size_t produced = 0;
    const soxr_error_t failure =
        soxr_process(soxr_, input == nullptr ? nullptr : input + consumed, count - consumed, &used,
                     output.data() + start, room, &produced);
    output.resize(start + produced);
    if (failure != nullptr) {
      error = std::string("resampling failed: ") + failure;
      return false;
    }
    consumed += used;
    // A completely filled buffer may mean soxr holds more output, so loop again even with all
    // input consumed.
    if (consumed >= count && produced < room) return true;
  }
}
