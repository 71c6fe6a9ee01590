// SPDX-License-Identifier: Apache-2.0
#include "base/live_clock.h"

LiveClock::LiveClock(double sampleRate, double tolerance)
    : rate_(sampleRate), tolerance_(tolerance) {}

// At 16 kHz, a first block of 16000 samples arriving at 100.0 puts sample 0 at 99.0. If the next
// ends at 32000 and arrives at 103.5, it was due at 101.0: 2.5 s late, so samples from 16000 on
// use zero 101.5.
double LiveClock::blockArrived(double arrival, std::size_t samplesEnd, double secondsLost) {
  const double duration = static_cast<double>(samplesEnd) / rate_;
  if (anchors_.empty()) {
    anchors_.push_back({0, arrival - duration});
    samplesEnd_ = samplesEnd;
    return 0.0;
  }
  const bool newSamples = samplesEnd > samplesEnd_;
  if (secondsLost > 0.0 && newSamples) moveForward(secondsLost);
  // When the block's last sample was due by the source's clock.
  const double late = arrival - (anchors_.back().zero + duration);
  double moved = 0.0;
  if (late > tolerance_ && newSamples) {
    moveForward(late);
    moved = late;
  }
  if (newSamples) samplesEnd_ = samplesEnd;
  return moved;
}

void LiveClock::moveForward(double by) {
  // Lost audio and lateness can both move the anchor in one call; the second move adjusts the
  // anchor the first one added.
  if (anchors_.back().firstSample == samplesEnd_) {
    anchors_.back().zero += by;
  } else {
    anchors_.push_back({samplesEnd_, anchors_.back().zero + by});
  }
}

double LiveClock::timeOf(std::size_t sample) const {
  if (anchors_.empty()) return 0.0;
  // The first anchor starts at sample 0, so the search always ends on one.
  auto anchor = anchors_.rbegin();
  while (anchor + 1 != anchors_.rend() && anchor->firstSample > sample) ++anchor;
  return anchor->zero + static_cast<double>(sample) / rate_;
}
