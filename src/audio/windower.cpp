// SPDX-License-Identifier: Apache-2.0
#include "audio/windower.h"

#include <algorithm>

Windower::Windower(std::size_t length, std::size_t hop)
    : length_(length), hop_(hop), buffer_(length, 0.0f) {}

void Windower::push(const float* samples, std::size_t count, const Sink& sink) {
  samplesSeen_ += count;
  while (count > 0) {
    const std::size_t taken = std::min(count, length_ - filled_);
    std::copy_n(samples, taken, buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += taken;
    samples += taken;
    count -= taken;
    if (filled_ < length_) return;
    sink(Window{nextIndex_, nextIndex_ * hop_, length_, &buffer_});
    ++nextIndex_;
    // The next window starts one hop later: keep what the two share.
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(hop_), buffer_.end(), buffer_.begin());
    filled_ = length_ - hop_;
  }
}

void Windower::finish(const Sink& sink) {
  // After a window, the buffer holds the next window's overlap with it, which
  // that window already covered.
  const std::size_t covered = nextIndex_ == 0 ? 0 : length_ - hop_;
  if (filled_ > covered) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(filled_), buffer_.end(), 0.0f);
    sink(Window{nextIndex_, nextIndex_ * hop_, filled_, &buffer_});
    ++nextIndex_;
  }
  filled_ = 0;
}
