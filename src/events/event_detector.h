// SPDX-License-Identifier: Apache-2.0
// Events from window scores, class by class, with hysteresis: an event opens
// at the first window whose score reaches the threshold, stays open while
// the class's windows score at least the release level, bridges dips below
// it of up to the gap, and ends at the end of the last window that held it.
//
// A dip's length is the span of the dipped windows' starts plus one hop
// (n dipped windows: n x hop), so a gap of 0 bridges nothing and the default
// 1 s bridges two windows at the usual half-window hop. The event's windows,
// mean and count include bridged dips. Everything is counted in samples and
// taken in window order, so events do not depend on how windows were
// classified.
#ifndef FENWO_AC_03_SRC_EVENTS_EVENT_DETECTOR_H_
#define FENWO_AC_03_SRC_EVENTS_EVENT_DETECTOR_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/event.h"

struct EventSettings {
  float threshold = 0.3f;
  float release = 0.3f;  // at most the threshold
  std::size_t gapSamples = 16000;
  std::size_t minSamples = 0;  // shorter events are dropped
  std::size_t hopSamples = 7800;
  int sampleRate = 16000;
  std::vector<bool> allowed;  // one per class
};

class EventDetector {
 public:
  // Called with each event that opens (once it is as long as the shortest
  // event kept) and each that closes, closings first, in order of their end.
  using Sink = std::function<void(const Event&)>;

  // `names` must outlive the detector.
  EventDetector(EventSettings settings, const std::vector<std::string>& names, std::string input);

  // The next window in order: its first sample, how many samples it holds,
  // one score per class, and the wall-clock time of its start when known.
  void addWindow(std::size_t firstSample, std::size_t validSamples, const float* scores,
                 std::optional<double> wallStart, const Sink& sink);

  // The input has ended: events still open are closed there, marked.
  void finish(const Sink& sink);

  // The events open now (announced or not), as they stand, by class.
  std::vector<Event> openEvents() const;

 private:
  struct Track {
    bool active = false;
    bool announced = false;
    std::size_t firstSample = 0;
    std::size_t heldEnd = 0;  // end of the last window at or above the release
    float peak = 0.0f;
    std::size_t peakSample = 0;
    double sum = 0.0;
    std::size_t windows = 0;
    double dipSum = 0.0;
    std::size_t dipWindows = 0;
    std::optional<double> wallStart;
  };

  Event makeEvent(std::size_t classIndex, const Track& track, EventState state) const;
  void close(std::size_t classIndex, bool atEnd, std::vector<Event>& closed);

  EventSettings settings_;
  const std::vector<std::string>& names_;
  std::string input_;
  std::vector<Track> tracks_;
};

#endif  // FENWO_AC_03_SRC_EVENTS_EVENT_DETECTOR_H_
