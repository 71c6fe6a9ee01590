// SPDX-License-Identifier: Apache-2.0
#include "run/input_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/wall_clock.h"

namespace {

constexpr char kProgram[] = "fenwo-ac-stream";
// A live input this far behind is worth a word, at most this often.
constexpr double kBehindReportSeconds = 1.0;
constexpr double kBehindReportInterval = 5.0;
// Input arriving at up to twice real time counts as coming as it is recorded.
constexpr double kRealTimePace = 2.0;
// Audio lost for this long (a device away, a long overrun) ends the events
// open before it.
constexpr double kGapClosesEvents = 1.0;

}  // namespace

InputRun::InputRun(const std::string& name, AudioInput& input, WindowClassifier& classifier,
                   const RunSettings& settings, const ClassSelection& selection,
                   const std::vector<std::string>& names, RecordWriter& writer,
                   ProgressLine& progress, std::unique_ptr<RunPlot> plot, std::string plotPath)
    : name_(name),
      input_(input),
      classifier_(classifier),
      settings_(settings),
      windower_(classifier.windowLength(), settings.hop),
      selection_(selection),
      names_(names),
      writer_(writer),
      progress_(progress),
      summary_(names.size()),
      // A live input waits for each window's record before reading on;
      // files keep every interpreter busy, with a bounded queue.
      maxPending_(input.live() ? 1 : 2 * classifier.interpreters()),
      plot_(std::move(plot)),
      plotPath_(std::move(plotPath)) {
  if (settings_.events) {
    detector_ = std::make_unique<EventDetector>(settings_.eventSettings, names_, name_);
    eventTotals_.resize(names_.size());
    for (std::size_t c = 0; c < names_.size(); ++c) eventTotals_[c].index = c;
    if (settings_.clips) {
      clips_ = std::make_unique<ClipRecorder>(settings_.clipSettings);
      if (classifier.spectrogramFrames() > 0) {
        clipFrames_ = std::make_unique<ClipFrames>(classifier.spectrogramFrames());
      }
    }
  }
}

void InputRun::complain(const std::string& why) {
  progress_.clear();
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, name_.c_str(), why.c_str());
}

bool InputRun::run() {
  if (!input_.note().empty()) complain(input_.note());
  const Windower::Sink sink = [this](const Window& window) { submit(window); };
  std::vector<float> block;
  while (input_.readBlock(block)) {
    if (input_.live()) {
      // The last sample read arrived about when the audio still waiting
      // behind it began to: now, less that audio's length. Audio the input
      // says it lost (and has said so on standard error) moves the times on
      // without a second note.
      const double lost = input_.takeSecondsLost();
      const std::size_t gapAt = windower_.samplesSeen();
      const double gapFrom = clock_.anchored() && gapAt > 0
                                 ? clock_.timeOf(gapAt - 1) + 1.0 / kModelSampleRate
                                 : wallClockNow() - lost;
      const double late =
          clock_.blockArrived(wallClockNow() - input_.secondsWaiting(), gapAt + block.size(), lost);
      if (lost > 0.0) audioLost(gapFrom, lost);
      if (late > 0.0) {
        char text[96];
        std::snprintf(text, sizeof text, "audio resumed %.1f s late: times re-anchored", late);
        complain(text);
      }
    }
    if (plot_) plot_->addSamples(block.data(), block.size());
    if (clips_) clips_->addSamples(block.data(), block.size());
    windower_.push(block.data(), block.size(), sink);
    if (!ok_) return abandon();
    if (clips_) settleClips(false);
    releaseEvents();
    progress_.audioDone(static_cast<double>(block.size()) / kModelSampleRate);
  }
  // What was read before a failure is classified all the same, then the
  // failure is reported.
  windower_.finish(sink);
  while (ok_ && classifier_.pending() > 0) emitNext();
  if (!ok_) return abandon();
  if (detector_) {
    detector_->finish([this](const Event& event) { takeEvent(event); });
    if (clips_) settleClips(true);
    releaseEvents();
  }
  const bool complete = input_.error().empty();
  if (settings_.summary) {
    if (detector_) {
      writeEventSummary();
    } else {
      writeSummary();
    }
  }
  if (!complete) complain(input_.error());
  for (RunObserver* observer : settings_.observers) observer->inputFinished(name_, complete);
  return writePlot() && complete;
}

// Audio lost before the block just read: the runs of windows on either side
// are apart, so events open across the gap close at it (marked as at an
// end: still heard when the audio stopped) once the windows before it are
// in; a lost moment shorter than that is only recorded.
void InputRun::audioLost(double fromWallClock, double seconds) {
  if (detector_ && seconds >= kGapClosesEvents) {
    while (ok_ && classifier_.pending() > 0) emitNext();
    if (ok_) detector_->finish([this](const Event& event) { takeEvent(event); });
    releaseEvents();
  }
  for (RunObserver* observer : settings_.observers) {
    observer->audioLost(name_, fromWallClock, seconds);
  }
}

// The windows still queued belong to this input: they must not reach the
// next one's records.
bool InputRun::abandon() {
  while (classifier_.pending() > 0) classifier_.takeNext(scores_);
  places_.clear();
  for (RunObserver* observer : settings_.observers) observer->inputFinished(name_, false);
  return false;
}

void InputRun::submit(const Window& window) {
  if (!ok_) return;
  classifier_.submit(*window.samples);
  std::optional<double> wallStart;
  if (input_.live()) {
    wallStart = clock_.timeOf(window.firstSample);
  } else if (settings_.startTime) {
    wallStart = *settings_.startTime + static_cast<double>(window.firstSample) / kModelSampleRate;
  }
  // The window's loudness, for the sinks (only they read it).
  double level = -120.0;
  if (!settings_.observers.empty()) {
    double squares = 0.0;
    const std::vector<float>& samples = *window.samples;
    for (std::size_t i = 0; i < window.validSamples && i < samples.size(); ++i) {
      squares += static_cast<double>(samples[i]) * samples[i];
    }
    const double rms = window.validSamples > 0 ? std::sqrt(squares / window.validSamples) : 0.0;
    if (rms > 1e-6) level = 20.0 * std::log10(rms);
  }
  places_.push_back({window.index, window.firstSample, window.validSamples, wallStart, level});
  while (ok_ && classifier_.pending() >= maxPending_) emitNext();
  if (input_.live()) reportBacklog();
}

void InputRun::emitNext() {
  const WindowPlace place = places_.front();
  places_.pop_front();
  if (!classifier_.takeNext(scores_, plot_ || clipFrames_ ? &spectrogram_ : nullptr)) {
    complain("the model failed on the window at sample " + std::to_string(place.firstSample));
    ok_ = false;
    return;
  }
  summary_.add(scores_.data());
  if (plot_) {
    plot_->addWindow(place.index, scores_.data(),
                     spectrogram_.empty() ? nullptr : spectrogram_.data());
  }
  if (clipFrames_ && !spectrogram_.empty()) {
    clipFrames_->addWindow(place.firstSample, spectrogram_.data());
  }
  WindowRecord record;
  record.input = &name_;
  record.start = static_cast<double>(place.firstSample) / kModelSampleRate;
  record.end = static_cast<double>(place.firstSample + place.validSamples) / kModelSampleRate;
  record.partial = place.validSamples < classifier_.windowLength();
  record.wallStart = place.wallStart;
  record.levelDbfs = place.levelDbfs;
  if (input_.live()) record.secondsBehind = input_.secondsWaiting();
  record.scores = scores_.data();
  record.classes = selection_.select(scores_.data(), scores_.data(), scores_.size());
  if (!detector_ && !writer_.write(record)) throw WriteFailure();
  for (RunObserver* observer : settings_.observers) {
    observer->windowClassified(record, scores_.size());
  }
  if (detector_) {
    detector_->addWindow(place.firstSample, place.validSamples, scores_.data(), place.wallStart,
                         [this](const Event& event) { takeEvent(event); });
    detectorNext_ = place.firstSample + settings_.hop;
    if (clips_) settleClips(false);
    releaseEvents();
  }
}

void InputRun::takeEvent(const Event& event) {
  if (event.state == EventState::kOpen) {
    // Files get only closed events: an opening says "heard now", which only
    // live input can.
    if (!input_.live()) return;
    released_.push_back(event);
    return;
  }
  EventSummaryRecord::Class& totals = eventTotals_[event.classIndex];
  totals.count += 1;
  totals.total += event.end - event.start;
  totals.peak = std::max(totals.peak, event.peak);
  if (clips_) {
    awaitingClips_.push_back(event);
    return;
  }
  released_.push_back(event);
}

// The events that opened or closed together (at one window, at the input's
// end), in order: the sinks take them first, the store committing them in
// one transaction, and only then are their records printed, so that a
// process killed at any moment has stored every event it printed.
void InputRun::releaseEvents() {
  if (released_.empty()) return;
  for (RunObserver* observer : settings_.observers) {
    for (const Event& event : released_) observer->eventChanged(event);
    observer->eventsSettled();
  }
  for (const Event& event : released_) {
    if (!writer_.write(event)) throw WriteFailure();
  }
  released_.clear();
}

namespace {

std::pair<std::size_t, std::size_t> keyOf(const Event& event) {
  return {event.classIndex, event.firstSample};
}

}  // namespace

// Events whose parts (their samples, cut at clip-max, and the pads) overlap
// share one clip. An event joins the latest clip not yet written that its
// part overlaps, as long as the clip then stays within twice clip-max plus
// the two pads, however its members go on: a chain of overlapping events
// starts a new clip there, and memory stays bounded.
bool InputRun::canJoin(const ClipGroup& group, std::size_t partStart,
                       std::size_t firstSample) const {
  const ClipSettings& clip = clips_->settings();
  const std::size_t longest = firstSample + clip.maxSamples + clip.padSamples;
  return !group.written && partStart < group.to &&
         std::max(group.longest, longest) - std::min(group.from, partStart) <=
             2 * (clip.maxSamples + clip.padSamples);
}

void InputRun::joinClip(const Event& event, bool final) {
  const std::size_t partStart = clips_->partStart(event);
  const std::size_t partEnd = clips_->partEnd(event);
  const auto member = clipMembers_.find(keyOf(event));
  if (member != clipMembers_.end()) {
    member->second.final = final;
    ClipGroup& group = clipGroups_.at(member->second.group);
    if (!group.written) group.to = std::max(group.to, partEnd);
    return;
  }
  std::size_t id = nextClipGroup_;
  for (auto group = clipGroups_.rbegin(); group != clipGroups_.rend(); ++group) {
    if (canJoin(group->second, partStart, event.firstSample)) {
      id = group->first;
      break;
    }
  }
  if (id == nextClipGroup_) {
    ++nextClipGroup_;
    ClipGroup& group = clipGroups_[id];
    group.from = partStart;
    group.first = event;
  }
  ClipGroup& group = clipGroups_.at(id);
  if (partStart < group.from) {
    group.from = partStart;
    group.first = event;
  }
  group.to = std::max(group.to, partEnd);
  group.longest = std::max(group.longest, event.firstSample + clips_->settings().maxSamples +
                                              clips_->settings().padSamples);
  group.members += 1;
  clipMembers_[keyOf(event)] = {id, final};
}

// A clip is written once each of its events has closed (or been cut at
// clip-max), its samples are in, and no event open or still to come can
// join it; at the input's end, with what is there.
bool InputRun::clipReady(std::size_t id, const ClipGroup& group, const std::vector<Event>& open,
                         bool inputEnded) const {
  for (const auto& [key, member] : clipMembers_) {
    if (member.group == id && !member.final) return false;
  }
  if (inputEnded) return true;
  if (clips_->samplesSeen() < group.to) return false;
  for (const Event& event : open) {
    if (clipMembers_.count(keyOf(event)) == 0 &&
        canJoin(group, clips_->partStart(event), event.firstSample)) {
      return false;
    }
  }
  const std::size_t pad = clips_->settings().padSamples;
  return !canJoin(group, detectorNext_ - std::min(detectorNext_, pad), detectorNext_);
}

void InputRun::writeClip(ClipGroup& group) {
  group.written = true;
  const std::size_t to = std::min(group.to, clips_->samplesSeen());
  std::string error;
  // Room for the clip at its largest (16-bit WAV) and its picture.
  constexpr std::uint64_t kPictureBytes = 16384;
  ClipSpace* space = settings_.clipSpace;
  if (space && !space->makeRoom(44 + 2 * static_cast<std::uint64_t>(to - std::min(to, group.from)) +
                                kPictureBytes)) {
    group.name.clear();
    return;
  }
  if (!clips_->write(group.from, to, ClipRecorder::clipName(group.first), group.name, error)) {
    complain("--clips: " + error);
    group.name.clear();
    return;
  }
  if (clipFrames_) {  // else the model gives no spectrogram
    const std::string png = clipFrames_->picture(group.from, to);
    if (!png.empty() && !writeClipPicture(settings_.clipSettings.directory,
                                          pictureNameFor(group.name), png, error)) {
      complain("--clips: " + error);
    }
  }
  if (space) {
    std::optional<double> wallStart;
    if (group.first.wallStart) {
      wallStart = *group.first.wallStart -
                  static_cast<double>(group.first.firstSample - group.from) / kModelSampleRate;
    }
    space->clipWritten(group.name, wallStart);
  }
}

// Writes the clips that are ready, and the records of their events in the
// order the events closed; then lets go of samples and frames no clip can
// need any more.
void InputRun::settleClips(bool inputEnded) {
  // Nothing opens or closes during this call: one look at the open events.
  const std::vector<Event> open = detector_->openEvents();
  // Clips take the closed events and the open ones sure to be kept (already
  // as long as the shortest), in the order of their start.
  std::vector<std::pair<const Event*, bool>> members;
  for (const Event& event : open) {
    if (event.endSample - event.firstSample >= settings_.eventSettings.minSamples) {
      members.emplace_back(&event, clips_->isCut(event));
    }
  }
  for (const Event& event : awaitingClips_) members.emplace_back(&event, true);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return a.first->firstSample < b.first->firstSample;
  });
  for (const auto& [event, final] : members) joinClip(*event, final);

  for (auto& [id, group] : clipGroups_) {
    if (!group.written && clipReady(id, group, open, inputEnded)) writeClip(group);
  }
  while (!awaitingClips_.empty()) {
    Event& event = awaitingClips_.front();
    const auto member = clipMembers_.find(keyOf(event));
    const std::size_t id = member->second.group;
    ClipGroup& group = clipGroups_.at(id);
    if (!group.written) break;
    if (!group.name.empty()) {
      event.clip = group.name;
      event.clipCut = clips_->isCut(event);
      event.clipOffset =
          static_cast<double>(event.firstSample - group.from) / settings_.clipSettings.sampleRate;
    }
    released_.push_back(event);
    clipMembers_.erase(member);
    if (--group.members == 0) clipGroups_.erase(id);
    awaitingClips_.pop_front();
  }
  // Samples a clip may still need: from the pad before the earliest event
  // not yet in a written clip, or before the next window to classify.
  const std::size_t seen = windower_.samplesSeen();
  std::size_t keep = seen - std::min(seen, classifier_.windowLength());
  if (!places_.empty()) keep = std::min(keep, places_.front().firstSample);
  for (const Event& event : open) {
    const auto member = clipMembers_.find(keyOf(event));
    if (member == clipMembers_.end() || !clipGroups_.at(member->second.group).written) {
      keep = std::min(keep, event.firstSample);
    }
  }
  keep -= std::min(keep, settings_.clipSettings.padSamples);
  for (const auto& [id, group] : clipGroups_) {
    if (!group.written) keep = std::min(keep, group.from);
  }
  clips_->discardBefore(keep);
  if (clipFrames_) clipFrames_->discardBefore(keep);
}

void InputRun::writeSummary() {
  const std::vector<float> means = summary_.means();
  SummaryRecord record;
  record.input = &name_;
  record.windows = summary_.windows();
  record.duration = static_cast<double>(windower_.samplesSeen()) / kModelSampleRate;
  record.means = means.data();
  record.maxima = summary_.maxima().data();
  // A class is shown when it reached the threshold in some window, ranked
  // by its mean.
  record.classes = selection_.select(summary_.maxima().data(), means.data(), means.size());
  if (!writer_.write(record)) throw WriteFailure();
}

// Per class with events: their count, total time and largest peak, the
// longest total first.
void InputRun::writeEventSummary() {
  EventSummaryRecord record;
  record.input = &name_;
  record.duration = static_cast<double>(windower_.samplesSeen()) / kModelSampleRate;
  record.wallStart = settings_.startTime;
  for (const EventSummaryRecord::Class& totals : eventTotals_) {
    if (totals.count > 0) record.classes.push_back(totals);
  }
  std::stable_sort(record.classes.begin(), record.classes.end(),
                   [](const EventSummaryRecord::Class& a, const EventSummaryRecord::Class& b) {
                     return a.total > b.total;
                   });
  if (!writer_.write(record)) throw WriteFailure();
}

// The picture goes out once the input has ended (or was stopped).
bool InputRun::writePlot() {
  if (!plot_) return true;
  plot_->finish(windower_.samplesSeen());
  std::string error;
  if (replaceFile(plotPath_, plot_->svg(), error)) return true;
  complain("--plot: " + error);
  return false;
}

// Nothing is dropped: a producer faster than the classification waits on
// the pipe. Say so when that wait grows long while the input comes at the
// pace of a recording (a file poured into the pipe is not behind anything).
void InputRun::reportBacklog() {
  const double waiting = input_.secondsWaiting();
  if (waiting < kBehindReportSeconds) return;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double arrived = static_cast<double>(windower_.samplesSeen()) / kModelSampleRate + waiting;
  if (arrived > kRealTimePace * elapsed + kBehindReportSeconds) return;
  if (reportedBehind_ &&
      std::chrono::duration<double>(now - lastBehindReport_).count() < kBehindReportInterval) {
    return;
  }
  reportedBehind_ = true;
  lastBehindReport_ = now;
  char text[96];
  std::snprintf(text, sizeof text, "classification is %.1f s behind the input", waiting);
  complain(text);
}
