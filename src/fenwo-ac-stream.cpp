// SPDX-License-Identifier: Apache-2.0
// fenwo-ac-stream: classifies long recordings, live input and folders of
// recordings with a YAMNet model, window by window, one record per window.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "class_map.h"
#include "stream/audio_input.h"
#include "stream/class_names.h"
#include "stream/class_selection.h"
#include "stream/input_list.h"
#include "stream/progress_line.h"
#include "stream/record_writer.h"
#include "stream/run_plot.h"
#include "stream/score_summary.h"
#include "stream/stop_signal.h"
#include "stream/window_classifier.h"
#include "stream/windower.h"

namespace {

constexpr char kProgram[] = "fenwo-ac-stream";
// Exit statuses: an input or the model failed; the command line is wrong.
constexpr int kFailed = 1;
// Also returned by run() for what the parser cannot judge: class lists that do not resolve, and a
// hop that does not fit the model's window.
constexpr int kUsageError = 2;
// A live input this far behind is worth a word, at most this often.
constexpr double kBehindReportSeconds = 1.0;
constexpr double kBehindReportInterval = 5.0;
// Input arriving at up to twice real time counts as coming as it is recorded.
constexpr double kRealTimePace = 2.0;

struct Options {
  std::string model;
  std::vector<std::string> inputs;
  bool raw = false;
  double hopSeconds = 0.0;  // 0: half a window
  float threshold = 0.3f;
  std::size_t top = 5;
  std::vector<std::string> classes;
  std::vector<std::string> exclude;
  std::string format = "jsonl";
  bool summary = false;
  std::string classMap;
  // hardware_concurrency() may return 0 when the count is not known, so at least one interpreter
  // is asked for.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string plot;
  std::size_t plotClasses = 10;
};

void complain(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
}

// Thrown when a record cannot be written and caught in main(), so it ends the whole program, where
// a failed input or window lets run() go on to the next input.
struct WriteFailure : std::runtime_error {
  WriteFailure() : std::runtime_error("standard output: write failed") {}
};

// One input through the windows, the interpreters and the writer. Window
// records leave in window order however many interpreters run.
class InputRun {
 public:
  // Keeps references to the name, input, classifier, selection, writer and progress line, so the
  // caller must keep these alive as long as the run. The classifier is shared by one input after
  // another and must come in with an empty queue: places_ starts empty and is matched to that
  // queue by order alone.
  InputRun(const std::string& name, AudioInput& input, WindowClassifier& classifier,
           std::size_t hop, const ClassSelection& selection, RecordWriter& writer,
           ProgressLine& progress, std::unique_ptr<RunPlot> plot, std::string plotPath)
      : name_(name),
        input_(input),
        classifier_(classifier),
        windower_(classifier.windowLength(), hop),
        selection_(selection),
        writer_(writer),
        progress_(progress),
        summary_(kYamnetClassCount),
        // A live input waits for each window's record before reading on;
        // files keep every interpreter busy, with a bounded queue.
        maxPending_(input.live() ? 1 : 2 * classifier.interpreters()),
        plot_(std::move(plot)),
        plotPath_(std::move(plotPath)) {}

  // Returns false when the input failed (after saying why).
  bool run(bool withSummary) {
    const Windower::Sink sink = [this](const Window& window) { submit(window); };
    std::vector<float> block;
    while (input_.readBlock(block)) {
      // The picture gets the block before the windower does, because push() may complete windows
      // and send their scores to the picture through emitNext().
      if (plot_) plot_->addSamples(block.data(), block.size());
      windower_.push(block.data(), block.size(), sink);
      // The sink returns nothing, so a model failure during push() shows only in ok_.
      if (!ok_) return abandon();
      progress_.audioDone(static_cast<double>(block.size()) / kModelSampleRate);
    }
    // readBlock() returns false at the end and on a failure alike; a non-empty error() tells them
    // apart. After a failure the windows already queued still get their records, but finish(), the
    // summary and the picture are skipped.
    if (!input_.error().empty()) {
      while (ok_ && classifier_.pending() > 0) emitNext();
      progress_.clear();
      complain(name_, input_.error());
      return abandon();
    }
    // finish() may submit further windows, so the queue is drained after it. The summary and the
    // picture come last, once every window has been counted.
    windower_.finish(sink);
    while (ok_ && classifier_.pending() > 0) emitNext();
    if (!ok_) return abandon();
    if (withSummary) writeSummary();
    return writePlot();
  }

 private:
  struct WindowPlace {
    std::size_t index;
    std::size_t firstSample;
    std::size_t validSamples;
  };

  // The windows still queued belong to this input: they must not reach the
  // next one's records.
  bool abandon() {
    while (classifier_.pending() > 0) classifier_.takeNext(scores_);
    // Emptied together with the classifier's queue, since the two are matched by position.
    places_.clear();
    return false;
  }

  // Queues one window, then emits records until fewer than maxPending_ windows wait. With 4
  // interpreters a file's limit is 8, so up to 7 stay queued on return; a live input's limit of 1
  // leaves none. After a failure, further windows from the same push() are ignored.
  void submit(const Window& window) {
    if (!ok_) return;
    classifier_.submit(*window.samples);
    // The place must be stored before the loop below, as emitNext() reads the front of places_ for
    // each result it takes.
    places_.push_back({window.index, window.firstSample, window.validSamples});
    while (ok_ && classifier_.pending() >= maxPending_) emitNext();
    if (input_.live()) reportBacklog();
  }

  // Takes the oldest queued result and joins it to the oldest place, so at least one window must
  // be pending. The place is removed before the result is known, which keeps places_ in step when
  // the model fails too.
  void emitNext() {
    const WindowPlace place = places_.front();
    places_.pop_front();
    if (!classifier_.takeNext(scores_, plot_ ? &spectrogram_ : nullptr)) {
      progress_.clear();
      complain(name_,
               "the model failed on the window at sample " + std::to_string(place.firstSample));
      ok_ = false;
      return;
    }
    // The summary takes in every window's full scores, whatever the selection shows, so a class
    // hidden from a window's record still counts in its mean.
    summary_.add(scores_.data());
    if (plot_) {
      plot_->addWindow(place.index, scores_.data(),
                       spectrogram_.empty() ? nullptr : spectrogram_.data());
    }
    WindowRecord record;
    record.input = &name_;
    record.start = static_cast<double>(place.firstSample) / kModelSampleRate;
    // A partial window ends where its valid samples end: at 16000 samples a second, first sample
    // 16000 with 8000 valid samples gives 1.0 s to 1.5 s.
    record.end = static_cast<double>(place.firstSample + place.validSamples) / kModelSampleRate;
    record.partial = place.validSamples < classifier_.windowLength();
    // Points into scores_, which the next takeNext() overwrites, so the record is good only until
    // this method returns.
    record.scores = scores_.data();
    record.classes = selection_.select(scores_.data(), scores_.data(), scores_.size());
    if (!writer_.write(record)) throw WriteFailure();
  }

  void writeSummary() {
    // Held in a local because the record keeps a bare pointer to the numbers until it is written.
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

  // The picture goes out once the input has ended (or was stopped).
  bool writePlot() {
    // Having no picture to write counts as success, as run() returns this value.
    if (!plot_) return true;
    // The input's full length is known only now; it has to be given before svg() is asked for the
    // picture.
    plot_->finish(windower_.samplesSeen());
    std::string error;
    if (replaceFile(plotPath_, plot_->svg(), error)) return true;
    progress_.clear();
    complain(name_, "--plot: " + error);
    return false;
  }

  // Nothing is dropped: a producer faster than the classification waits on
  // the pipe. Say so when that wait grows long while the input comes at the
  // pace of a recording (a file poured into the pipe is not behind anything).
  void reportBacklog() {
    const double waiting = input_.secondsWaiting();
    if (waiting < kBehindReportSeconds) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    // All audio that has come in so far: what the windower has taken plus what still waits to be
    // read.
    const double arrived =
        static_cast<double>(windower_.samplesSeen()) / kModelSampleRate + waiting;
    // With 10 s taken and 3 s waiting after 12 s, 13 is below 2 * 12 + 1 = 25 and the delay is
    // reported. With 60 s arrived after 2 s, 60 is above 5, so it is taken for a poured file and
    // nothing is said. The added second keeps the first moments of a run, when the elapsed time is
    // near zero, from ruling out every report.
    if (arrived > kRealTimePace * elapsed + kBehindReportSeconds) return;
    // The flag is needed because lastBehindReport_ holds no real time until the first report.
    if (reportedBehind_ &&
        std::chrono::duration<double>(now - lastBehindReport_).count() < kBehindReportInterval) {
      return;
    }
    reportedBehind_ = true;
    lastBehindReport_ = now;
    char text[96];
    std::snprintf(text, sizeof text, "classification is %.1f s behind the input", waiting);
    complain(name_, text);
  }

  const std::string& name_;
  AudioInput& input_;
  WindowClassifier& classifier_;
  Windower windower_;
  const ClassSelection& selection_;
  RecordWriter& writer_;
  ProgressLine& progress_;
  ScoreSummary summary_;
  std::size_t maxPending_;
  std::deque<WindowPlace> places_;
  std::vector<float> scores_;
  std::vector<float> spectrogram_;
  std::unique_ptr<RunPlot> plot_;
  std::string plotPath_;
  bool ok_ = true;
  bool reportedBehind_ = false;
  // Set when the run is constructed, so the arrival pace is measured for this input and not from
  // the program's start.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastBehindReport_{};
};

// With several inputs each gets its own picture: the input's base name goes
// before the ".svg" of the name given.
std::string plotPathFor(const std::string& plot, const std::string& input, bool several) {
  // With several inputs, "run.svg" and "a/dog.wav" give "run-dog.wav.svg", and standard input
  // gives "run-stdin.svg". The input's own extension stays in the name. A single input uses the
  // given name unchanged.
  if (!several) return plot;
  const std::string base = input == "-" ? "stdin"
                                        : input.substr(input.find_last_of('/') == std::string::npos
                                                           ? 0
                                                           : input.find_last_of('/') + 1);
  const std::string suffix = ".svg";
  const bool hasSuffix = plot.size() >= suffix.size() &&
                         plot.compare(plot.size() - suffix.size(), suffix.size(), suffix) == 0;
  // A name without the suffix is used whole, so "run" and "run.svg" lead to the same pictures when
  // there are several inputs.
  const std::string stem = hasSuffix ? plot.substr(0, plot.size() - suffix.size()) : plot;
  return stem + "-" + base + suffix;
}

bool loadNames(const Options& options, std::vector<std::string>& names) {
  const std::string path = options.classMap.empty() ? kClassMapPath : options.classMap;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    complain(path, "cannot open the class map");
    // The longer hint is for the default path; a user who gave --class-map already knows the
    // option.
    if (options.classMap.empty()) {
      std::fprintf(stderr,
                   "%s: looked in %s; give the class map with --class-map FILE, or copy the "
                   "published %s there as %s\n",
                   kProgram, classMapLocation().c_str(), kPublishedClassMapName, kClassMapPath);
    }
    return false;
  }
  names = readClassNames(file);
  // Too few rows is an error, because some scores would have no name. Extra rows are cut off
  // below, so index i of the names always matches score i.
  if (names.size() < kYamnetClassCount) {
    complain(path, "holds " + std::to_string(names.size()) + " class rows; " +
                       std::to_string(kYamnetClassCount) + " are needed");
    return false;
  }
  names.resize(kYamnetClassCount);
  return true;
}

// Turns the class options into one flag per class. Returning false leads run() to exit with the
// usage status, after the reason has been printed.
bool makeSelection(const Options& options, const std::vector<std::string>& names,
                   ClassSelection& selection) {
  selection.threshold = options.threshold;
  selection.top = options.top;
  std::string error;
  std::vector<std::size_t> chosen;
  if (!resolveClassList(options.classes, names, chosen, error)) {
    complain("--classes", error);
    return false;
  }
  // Without --classes every flag starts true; with it every flag starts false and the chosen ones
  // are switched on.
  selection.allowed.assign(names.size(), options.classes.empty());
  for (std::size_t index : chosen) selection.allowed[index] = true;
  std::vector<std::size_t> excluded;
  if (!resolveClassList(options.exclude, names, excluded, error)) {
    complain("--exclude", error);
    return false;
  }
  // Applied last, so --exclude wins over --classes: choosing classes 1 and 2 and excluding 2
  // leaves class 1.
  for (std::size_t index : excluded) selection.allowed[index] = false;
  return true;
}

// Checks the class map and the class options before the model is loaded, while the hop has to wait
// for the model's window length. One classifier and one writer then serve all inputs in turn. A
// failed input is remembered in the exit status but does not stop the others.
int run(const Options& options) {
  installStopHandlers();

  std::vector<std::string> names;
  if (!loadNames(options, names)) return kFailed;
  ClassSelection selection;
  if (!makeSelection(options, names, selection)) return kUsageError;

  std::string error;
  const std::unique_ptr<WindowClassifier> classifier =
      WindowClassifier::create(options.model, options.threads, kYamnetClassCount, error);
  if (!classifier) {
    complain(options.model, error);
    return kFailed;
  }
  const std::size_t length = classifier->windowLength();
  // A given hop is rounded to whole samples; 0 means the option was not given.
  const std::size_t hop =
      options.hopSeconds > 0
          ? static_cast<std::size_t>(std::llround(options.hopSeconds * kModelSampleRate))
          : length / 2;
  // The parser accepts any positive hop, but a tiny one can round to 0 samples, which would never
  // move the window on. A hop longer than a window would leave audio between windows unclassified.
  if (hop < 1 || hop > length) {
    char limit[64];
    std::snprintf(limit, sizeof limit, "%g s", static_cast<double>(length) / kModelSampleRate);
    complain("--hop", std::string("must be between one sample and one window (") + limit + ")");
    return kUsageError;
  }

  // Asked for before any window is submitted, so that the first window's result can carry its
  // spectrogram too.
  if (!options.plot.empty()) classifier->keepSpectrogram();
  const std::vector<std::string> inputs = expandInputs(options.inputs);
  const std::unique_ptr<RecordWriter> writer = makeRecordWriter(
      options.format == "csv" ? RecordFormat::kCsv : RecordFormat::kJsonLines, stdout, names);
  // Progress is enabled only when standard error is a terminal, which keeps it out of redirected
  // logs.
  ProgressLine progress(isatty(STDERR_FILENO) != 0, inputs.size());
  bool failed = false;
  for (const std::string& name : inputs) {
    // Checked between inputs, so a stop request also keeps the remaining ones from being opened.
    if (stopRequested()) break;
    const std::unique_ptr<AudioInput> input =
        openAudioInput(name, options.raw ? InputFormat::kRaw : InputFormat::kDetect, error);
    if (!input) {
      // The progress line is cleared before a message so that the two do not share a terminal
      // line.
      progress.clear();
      complain(name, error);
      failed = true;
      continue;
    }
    // A live input has no end to measure progress against.
    ProgressLine silent(false, 0);
    std::unique_ptr<RunPlot> plot;
    if (!options.plot.empty()) {
      PlotSettings settings;
      settings.inputName = name;
      // Without a slash, find_last_of gives npos, and adding 1 wraps it to 0, so the whole name is
      // kept.
      settings.modelName = options.model.substr(options.model.find_last_of('/') + 1);
      settings.sampleRate = kModelSampleRate;
      settings.hopSamples = hop;
      settings.windowSamples = length;
      settings.threshold = options.threshold;
      settings.rows = options.plotClasses;
      settings.spectrogramFrames = classifier->spectrogramFrames();
      // A pointer, not a copy: names must outlive each plot, which it does as a local of this
      // function.
      settings.names = &names;
      plot = std::make_unique<RunPlot>(settings);
    }
    // Whether there are several inputs is judged after directories are expanded, so one directory
    // holding three recordings gives three pictures with names of their own.
    InputRun inputRun(name, *input, *classifier, hop, selection, *writer,
                      input->live() ? silent : progress, std::move(plot),
                      plotPathFor(options.plot, name, inputs.size() > 1));
    if (!inputRun.run(options.summary)) failed = true;
    progress.fileDone();
  }
  progress.clear();
  return failed ? kFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Classifies recordings, live input and folders of recordings with a YAMNet model, "
      "window by window: one record per window on standard output.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + FENWO_VERSION);
  app.add_option("MODEL", options.model, "YAMNet model (TensorFlow Lite flat-buffer)")->required();
  app.add_option("INPUT", options.inputs,
                 "recordings and directories of recordings; none or - is standard input "
                 "(raw PCM)");
  app.add_flag("--raw", options.raw,
               "read every input as headerless 16-bit little-endian mono PCM at 16 kHz");
  app.add_option("--hop", options.hopSeconds,
                 "seconds from one window's start to the next (default: half a window)")
      ->check(CLI::PositiveNumber);
  app.add_option("--threshold", options.threshold, "smallest score shown")->capture_default_str();
  app.add_option("--top", options.top, "most classes per record, 0 for all that pass")
      ->capture_default_str();
  app.add_option("--classes", options.classes,
                 "show only these classes: names or indices, comma-separated or repeated")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--exclude", options.exclude, "never show these classes (as --classes)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--format", options.format, "jsonl (JSON Lines) or csv")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();
  app.add_flag("--summary", options.summary,
               "after each input, one record with every class's mean and largest score");
  app.add_option(
      "--class-map", options.classMap,
      std::string("class map CSV (default: ") + kClassMapPath + " in the working directory)");
  app.add_option("--threads", options.threads,
                 "interpreters classifying a file's windows in parallel (default: the cores)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--plot", options.plot,
                 "after each input, an SVG picture of its run (several inputs: FILE-<input>.svg)");
  app.add_option("--plot-classes", options.plotClasses,
                 "classes in the picture's heat map, those with the highest scores")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help, the version or the error. It gives 0 for the first two; CLI11's own
    // error codes all become kUsageError.
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }
  try {
    // A WriteFailure ends up in the handler below, as does any other standard exception from the
    // run.
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return kFailed;
  }
}
