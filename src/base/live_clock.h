// SPDX-License-Identifier: Apache-2.0
// The wall-clock times of a live input's samples. A source records at its
// own steady rate, so sample n is stamped at an anchor plus n sample
// periods, however fast or unevenly the samples reach us: a pipe drained
// after a pause, a decoder writing faster than real time or a stream
// catching up all keep the times the audio was recorded at. The anchor comes
// from the first block's arrival and only ever moves forward: when a block
// arrives later than the source's own clock allows by more than the
// tolerance (a stall, an overrun, a device that dropped audio), that block
// and what follows are stamped from its arrival. Times never run backwards.
//
// Arrival times are the caller's (the system clock when a pipe's block was
// read, less the audio still waiting behind it; a capture device's own
// timestamps), so the clock itself reads no clock.
#ifndef FENWO_AC_03_SRC_BASE_LIVE_CLOCK_H_
#define FENWO_AC_03_SRC_BASE_LIVE_CLOCK_H_

#include <cstddef>
#include <vector>

class LiveClock {
 public:
  // Lateness up to this is taken for jitter (a device's periods, the
  // scheduling of the writer and of our reads, a network's bursts) and left
  // alone; beyond it the anchor moves. A second: well above the tens of
  // milliseconds of a sound card's period, below any stall worth a note.
  static constexpr double kDefaultTolerance = 1.0;

  explicit LiveClock(double sampleRate, double tolerance = kDefaultTolerance);

  // The samples before `samplesEnd` (counted from the input's first) are
  // in, the last of them having arrived at `arrival` (seconds since 1970).
  // `secondsLost` is audio the source itself says it lost just before this
  // block (a sound card's overrun, the time it was unplugged): the block's
  // samples are that much later by the source's clock, and the anchor moves
  // forward by as much without a word, the source having said so. Returns
  // how many seconds later than its clock (lost audio counted) the source
  // delivered them when that exceeded the tolerance and the anchor moved
  // forward by as much, else 0. The first call sets the anchor and returns 0.
  double blockArrived(double arrival, std::size_t samplesEnd, double secondsLost = 0.0);

  // The time of a sample already announced by blockArrived: samples of a
  // block that came late carry that block's anchor, earlier ones keep theirs.
  double timeOf(std::size_t sample) const;

  bool anchored() const { return !anchors_.empty(); }

 private:
  struct Anchor {
    std::size_t firstSample;  // the anchor holds from this sample on
    double zero;              // the time of sample 0 by this anchor
  };

  // Moves the anchor of the samples from samplesEnd_ on `by` seconds later.
  void moveForward(double by);

  double rate_;
  double tolerance_;
  std::size_t samplesEnd_ = 0;
  std::vector<Anchor> anchors_;  // one more per re-anchoring, in sample order
};

#endif  // FENWO_AC_03_SRC_BASE_LIVE_CLOCK_H_
