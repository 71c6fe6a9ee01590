// SPDX-License-Identifier: Apache-2.0
// One input through the windows, the interpreters and what takes the
// results: the records on standard output, the events and their clips, the
// picture, and observers (the store, MQTT). Window records leave in window
// order however many interpreters run.
#ifndef FENWO_AC_03_SRC_RUN_INPUT_RUN_H_
#define FENWO_AC_03_SRC_RUN_INPUT_RUN_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "audio/windower.h"
#include "base/live_clock.h"
#include "events/clip_recorder.h"
#include "events/clip_space.h"
#include "events/event_detector.h"
#include "events/run_observer.h"
#include "model/class_selection.h"
#include "model/window_classifier.h"
#include "outputs/clip_picture.h"
#include "outputs/record_writer.h"
#include "outputs/run_plot.h"
#include "outputs/score_summary.h"
#include "run/progress_line.h"

struct RunSettings {
  std::size_t hop = 7800;
  bool summary = false;
  bool events = false;
  EventSettings eventSettings;  // with `events`
  bool clips = false;
  ClipSettings clipSettings;       // with `clips`
  ClipSpace* clipSpace = nullptr;  // with `clips`: asked before each clip, when given
  // The wall-clock time of the input's first sample (files), when known.
  std::optional<double> startTime;
  std::vector<RunObserver*> observers;
};

struct WriteFailure : std::runtime_error {
  WriteFailure() : std::runtime_error("standard output: write failed") {}
};

class InputRun {
 public:
  InputRun(const std::string& name, AudioInput& input, WindowClassifier& classifier,
           const RunSettings& settings, const ClassSelection& selection,
           const std::vector<std::string>& names, RecordWriter& writer, ProgressLine& progress,
           std::unique_ptr<RunPlot> plot, std::string plotPath);

  // Returns false when the input failed (after saying why). Throws
  // WriteFailure when standard output fails.
  bool run();

 private:
  struct WindowPlace {
    std::size_t index;
    std::size_t firstSample;
    std::size_t validSamples;
    std::optional<double> wallStart;
    double levelDbfs;
  };

  bool abandon();
  void submit(const Window& window);
  void emitNext();
  void takeEvent(const Event& event);
  void audioLost(double fromWallClock, double seconds);
  void releaseEvents();
  // Events (by class and first sample) sharing one clip.
  using EventKey = std::pair<std::size_t, std::size_t>;
  struct ClipGroup {
    std::size_t from = 0;     // the earliest member's part's first sample
    std::size_t to = 0;       // one past the last sample of the members' parts
    std::size_t longest = 0;  // where the members' parts could end at the most
    Event first;              // the earliest member: the clip's name
    std::size_t members = 0;  // whose records have not left yet
    bool written = false;
    std::string name;  // empty when the clip could not be written
  };
  struct ClipMember {
    std::size_t group;
    bool final;  // closed, or cut at clip-max: its part will not grow
  };
  void settleClips(bool inputEnded);
  void joinClip(const Event& event, bool final);
  bool canJoin(const ClipGroup& group, std::size_t partStart, std::size_t firstSample) const;
  bool clipReady(std::size_t id, const ClipGroup& group, const std::vector<Event>& open,
                 bool inputEnded) const;
  void writeClip(ClipGroup& group);
  void writeSummary();
  void writeEventSummary();
  bool writePlot();
  void reportBacklog();
  void complain(const std::string& why);

  const std::string& name_;
  AudioInput& input_;
  WindowClassifier& classifier_;
  const RunSettings& settings_;
  Windower windower_;
  const ClassSelection& selection_;
  const std::vector<std::string>& names_;
  RecordWriter& writer_;
  ProgressLine& progress_;
  ScoreSummary summary_;
  std::size_t maxPending_;
  std::deque<WindowPlace> places_;
  std::vector<float> scores_;
  std::vector<float> spectrogram_;
  std::unique_ptr<RunPlot> plot_;
  std::string plotPath_;
  std::unique_ptr<EventDetector> detector_;
  std::unique_ptr<ClipRecorder> clips_;
  std::vector<Event> released_;  // opened or closed together, for the sinks and the records
  std::unique_ptr<ClipFrames> clipFrames_;  // for the clips' pictures, when the model gives frames
  // Closed events whose clip is not written yet, in the order they closed.
  std::deque<Event> awaitingClips_;
  std::map<std::size_t, ClipGroup> clipGroups_;  // by id, in order of their start
  std::map<EventKey, ClipMember> clipMembers_;   // events in a clip group
  std::size_t nextClipGroup_ = 0;
  std::size_t detectorNext_ = 0;  // the first sample of the next window the detector takes
  std::vector<EventSummaryRecord::Class> eventTotals_;  // by class
  // The times of a live input's samples.
  LiveClock clock_{kModelSampleRate};
  bool ok_ = true;
  bool reportedBehind_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastBehindReport_{};
};

#endif  // FENWO_AC_03_SRC_RUN_INPUT_RUN_H_
