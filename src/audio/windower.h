// SPDX-License-Identifier: Apache-2.0
// Cutting a stream of samples into overlapping windows: window k starts at
// sample k x hop. Memory is one window, whatever the length of the stream.
#ifndef FENWO_AC_03_SRC_AUDIO_WINDOWER_H_
#define FENWO_AC_03_SRC_AUDIO_WINDOWER_H_

#include <cstddef>
#include <functional>
#include <vector>

struct Window {
  std::size_t index = 0;        // k
  std::size_t firstSample = 0;  // k x hop
  // How many of the window's samples came from the input; the rest are zero.
  // Less than the window's length only for the last window of a stream.
  std::size_t validSamples = 0;
  const std::vector<float>* samples = nullptr;  // the window's length, valid during the call
};

class Windower {
 public:
  using Sink = std::function<void(const Window&)>;

  // 0 < hop <= length, so that every sample falls in at least one window.
  Windower(std::size_t length, std::size_t hop);

  // Adds samples; each window they complete goes to `sink`, in order.
  void push(const float* samples, std::size_t count, const Sink& sink);

  // The stream has ended: samples that no window covered yet go to `sink` in
  // one last window, zero-filled after them.
  void finish(const Sink& sink);

  std::size_t samplesSeen() const { return samplesSeen_; }

 private:
  std::size_t length_;
  std::size_t hop_;
  std::vector<float> buffer_;  // the next window's samples so far
  std::size_t filled_ = 0;
  std::size_t nextIndex_ = 0;
  std::size_t samplesSeen_ = 0;
};

#endif  // FENWO_AC_03_SRC_AUDIO_WINDOWER_H_
