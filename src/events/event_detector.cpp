// SPDX-License-Identifier: Apache-2.0
#include "events/event_detector.h"

#include <algorithm>
#include <utility>

// The number of classes followed is the size of `allowed`, read from the settings_ member because
// the parameter has been moved from. addWindow reads a score at the index of each allowed class.
EventDetector::EventDetector(EventSettings settings, const std::vector<std::string>& names,
                             std::string input)
    : settings_(std::move(settings)),
      names_(names),
      input_(std::move(input)),
      tracks_(settings_.allowed.size()) {}

Event EventDetector::makeEvent(std::size_t classIndex, const Track& track, EventState state) const {
  const double rate = settings_.sampleRate;
  Event event;
  event.input = input_;
  event.classIndex = classIndex;
  event.className = classIndex < names_.size() ? names_[classIndex] : std::string();
  event.state = state;
  event.firstSample = track.firstSample;
  event.endSample = track.heldEnd;
  event.start = static_cast<double>(track.firstSample) / rate;
  event.end = static_cast<double>(track.heldEnd) / rate;
  event.peak = track.peak;
  event.peakTime = static_cast<double>(track.peakSample) / rate;
  // The sum and the count leave out a dip still in progress, so an event that closes on a dip is
  // not averaged over it.
  event.mean = track.windows > 0 ? track.sum / static_cast<double>(track.windows) : 0.0;
  event.windows = track.windows;
  event.wallStart = track.wallStart;
  return event;
}

void EventDetector::close(std::size_t classIndex, bool atEnd, std::vector<Event>& closed) {
  Track& track = tracks_[classIndex];
  // The length runs to heldEnd, so the dip that closed the event does not help it reach the
  // minimum. addWindow announces by the same test.
  if (track.heldEnd - track.firstSample >= settings_.minSamples) {
    closed.push_back(makeEvent(classIndex, track, EventState::kClosed));
    closed.back().openAtEnd = atEnd;
  }
  // The reset clears the dip counts and the announced flag too, so the class can open a new event
  // at a later window.
  track = Track();
}

void EventDetector::addWindow(std::size_t firstSample, std::size_t validSamples,
                              const float* scores, std::optional<double> wallStart,
                              const Sink& sink) {
  const std::size_t end = firstSample + validSamples;
  std::vector<Event> closed;
  std::vector<std::size_t> opened;
  for (std::size_t c = 0; c < tracks_.size(); ++c) {
    if (!settings_.allowed[c]) continue;
    Track& track = tracks_[c];
    const float score = scores[c];
    if (!track.active) {
      if (score < settings_.threshold) continue;
      track.active = true;
      track.firstSample = firstSample;
      track.heldEnd = end;
      track.peak = score;
      track.peakSample = firstSample;
      track.sum = score;
      track.windows = 1;
      track.wallStart = wallStart;
    } else if (score >= settings_.release) {
      // The dip is bridged, so its windows now count: scores 0.6, 0.2, 0.4 at those levels give a
      // sum of 1.2 over 3 windows, mean 0.4.
      track.sum += track.dipSum + score;
      track.windows += track.dipWindows + 1;
      track.dipSum = 0.0;
      track.dipWindows = 0;
      track.heldEnd = end;
      if (score > track.peak) {
        track.peak = score;
        track.peakSample = firstSample;
      }
    } else {
      track.dipSum += score;
      track.dipWindows += 1;
      // With a hop of 7800 and a gap of 16000, two dipped windows make 15600 and are bridged; the
      // third makes 23400 and closes the event.
      if (track.dipWindows * settings_.hopSamples > settings_.gapSamples) close(c, false, closed);
      continue;
    }
    if (!track.announced && track.heldEnd - track.firstSample >= settings_.minSamples) {
      track.announced = true;
      opened.push_back(c);
    }
  }
  // Events are held back until all classes are done, so closings can go out first and by their
  // end. The stable sort leaves equal ends in class order.
  std::stable_sort(closed.begin(), closed.end(),
                   [](const Event& a, const Event& b) { return a.endSample < b.endSample; });
  for (const Event& event : closed) sink(event);
  for (std::size_t c : opened) sink(makeEvent(c, tracks_[c], EventState::kOpen));
}

void EventDetector::finish(const Sink& sink) {
  std::vector<Event> closed;
  for (std::size_t c = 0; c < tracks_.size(); ++c) {
    // A class in a dip is closed here too, ending at its last held window. Those under the minimum
    // length are dropped by close.
    if (tracks_[c].active) close(c, true, closed);
  }
  std::stable_sort(closed.begin(), closed.end(),
                   [](const Event& a, const Event& b) { return a.endSample < b.endSample; });
  for (const Event& event : closed) sink(event);
}

std::vector<Event> EventDetector::openEvents() const {
  std::vector<Event> events;
  for (std::size_t c = 0; c < tracks_.size(); ++c) {
    if (tracks_[c].active) events.push_back(makeEvent(c, tracks_[c], EventState::kOpen));
  }
  return events;
}
