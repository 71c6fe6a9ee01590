// SPDX-License-Identifier: Apache-2.0
// fenwo-ac-stream: classifies long recordings, live input and folders of
// recordings with a YAMNet model, window by window: one record per window, or
// one per event. Archives too large for one run are split into shards that
// resume where they were killed, and their records merged.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_options.h"
#include "archive/resume_ledger.h"
#include "audio/alsa_input.h"
#include "audio/audio_input.h"
#include "base/class_names.h"
#include "base/stop_signal.h"
#include "base/wall_clock.h"
#include "commands/station_config.h"
#include "events/event_options.h"
#include "model/class_map.h"
#include "model/class_selection.h"
#include "model/window_classifier.h"
#include "mqtt/mqtt_observer.h"
#include "mqtt/mqtt_options.h"
#include "outputs/record_writer.h"
#include "outputs/run_plot.h"
#include "run/input_run.h"
#include "run/progress_line.h"
#include "run/run_options.h"
#include "run/service_notifier.h"
#include "store/store_observer.h"
#include "store/store_options.h"

namespace {

// Classifies the sound of recordings, standard input or one capture device window by window and
// writes records of what was heard. main() lets the parser fill an Options, and run() turns those
// raw values into settings, opens the outputs and then takes the inputs one after another through
// an InputRun. All inputs share one classifier, one record writer and one RunSettings, whose list
// of observers connects the store, retention, MQTT, service notifications and ledger to the run.
// Set-up goes from cheap checks to costly ones, and a failure there ends the run, while an input
// that fails in the loop is reported and the next one is tried.
constexpr char kProgram[] = "fenwo-ac-stream";
// Exit statuses: an input or the model failed; the command line is wrong.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// Values stay as the user typed them. The parser writes through references to these fields, so the
// object must outlive parsing. run() takes it as const and puts the converted values into
// RunSettings and the other settings structs.
struct Options {
  std::string model;
  std::string modelOption;  // --model: MODEL given by name
  std::vector<std::string> inputs;
  std::string device;  // an ALSA capture device instead of the inputs
  bool raw = false;
  double hopSeconds = 0.0;  // 0: half a window
  std::size_t top = 5;
  std::vector<std::string> classes;
  std::vector<std::string> exclude;
  std::string format = "jsonl";
  bool summary = false;
  std::string classMap;
  // hardware_concurrency() may return 0 when the count is unknown; the max keeps the default at
  // one interpreter or more.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string plot;
  std::size_t plotClasses = 10;
  bool events = false;
  EventOptions event;     // --threshold: the records' as well as the events'
  std::string startTime;  // ISO 8601, or "name": from each file's name
  ClipOptions clip;
  MqttSettings mqtt;
  std::string db;
  std::string now;  // where the store keeps what is heard now
  RetentionOptions keep;
  std::string commandLine;  // for the store's record of the run
  ArchiveOptions archive;
  std::string output;
  std::vector<std::string> merge;  // OUT, then the files to merge
};

// Messages go to standard error because standard output may be carrying the records.
void complain(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
}

// An error a stage's options gave, "what: why".
void complain(const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
}

// Statuses other than the two failures give 0, so a new failing ArchiveStatus needs its own branch
// here.
int exitStatus(ArchiveStatus status) {
  return status == ArchiveStatus::kUsageError ? kUsageError
         : status == ArchiveStatus::kFailed   ? kFailed
                                              : 0;
}

// Gives the store one line for the run's inputs: {"a.wav", "b.wav"} becomes "a.wav b.wav", and an
// empty list becomes "-", the usual sign for standard input.
std::string joinInputs(const std::vector<std::string>& inputs) {
  if (inputs.empty()) return "-";
  std::string joined;
  for (const std::string& input : inputs) joined += (joined.empty() ? "" : " ") + input;
  return joined;
}

// Runs instead of a classification. options.merge holds OUT first and the files to join after it;
// the parser has made sure there are at least two words.
int runMerge(const Options& options) {
  const auto note = [](const std::string& what) {
    std::fprintf(stderr, "%s: --merge: %s\n", kProgram, what.c_str());
  };
  std::string error;
  // The second argument says whether a model or inputs were given as well. main() has already
  // moved --model into options.model, so both spellings count.
  const ArchiveStatus status =
      mergeFrom(options.merge, !options.model.empty() || !options.inputs.empty(), note, error);
  if (status != ArchiveStatus::kOk) complain(error);
  return exitStatus(status);
}

// Returns the exit status. The order of the steps matters: the window length comes from the loaded
// model, the hop from the window length, and the event settings from the hop. Objects that
// observers refer to are declared before those observers, so they are destroyed after them.
int run(const Options& options) {
  installStopHandlers();
  // Comes before the test for MODEL, since a merge runs no model and would otherwise be turned
  // away.
  if (!options.merge.empty()) return runMerge(options);
  if (options.model.empty()) {
    std::fprintf(stderr, "MODEL is required\nRun with --help for more information.\n");
    return kUsageError;
  }
  std::string error;
  if (!checkResumeFormat(options.archive.resume, options.format, error)) {
    complain(error);
    return kUsageError;
  }
  // The list the loop works through. A device becomes a list of one name, so it passes through the
  // same loop as files; otherwise archiveInputsFrom builds the list from the command line and the
  // archive options.
  std::vector<std::string> inputs;
  if (!options.device.empty()) {
    inputs = {options.device};
  } else if (const ArchiveStatus status = archiveInputsFrom(
                 options.archive, options.inputs, inputs,
                 [](const std::string& note) { complain(note); }, error);
             status != ArchiveStatus::kOk) {
    complain(error);
    return exitStatus(status);
  }
  const bool device = !options.device.empty();
  // With --device the answer is yes whatever the name looks like; isLiveInput judges names only
  // for ordinary inputs.
  const auto live = [&](const std::string& name) { return device || isLiveInput(name); };

  // Loaded before the model, so a bad class map is reported without waiting for it. The plots keep
  // a pointer to this vector, so it must stay in place and unchanged until run() returns.
  std::vector<std::string> names;
  if (std::string hint; !classNamesFrom(options.classMap, names, error, hint)) {
    complain(error);
    if (!hint.empty()) complain(hint);
    return kFailed;
  }
  ClassSelection selection;
  if (!selectionFrom(options.event.threshold, options.top, options.classes, options.exclude, names,
                     selection, error)) {
    complain(error);
    return kUsageError;
  }

  // The interpreters are created once and serve every input. Options that need no model have been
  // checked above; those that depend on the window length follow below.
  const std::unique_ptr<WindowClassifier> classifier =
      WindowClassifier::create(options.model, options.threads, kYamnetClassCount, error);
  if (!classifier) {
    complain(options.model, error);
    return kFailed;
  }
  const std::size_t length = classifier->windowLength();
  RunSettings settings;
  RecordFormat format = RecordFormat::kJsonLines;
  // The || chain stops at the first failure, so error holds the message of that one check. hopFrom
  // must stay ahead of eventSettingsFrom, which reads the settings.hop it has just filled in.
  if (!hopFrom(options.hopSeconds, length, kModelSampleRate, settings.hop, error) ||
      !eventSettingsFrom(options.event, settings.hop, kModelSampleRate, selection.allowed,
                         settings.eventSettings, error) ||
      !recordFormatFrom(options.format, options.summary, format, error) ||
      !checkStartTime(options.startTime, error) ||
      !clipFormatFrom(options.clip.format, settings.clipSettings.format, error)) {
    complain(error);
    return kUsageError;
  }
  // Kept apart from the chain above because its failure ends with status 1, not with the status
  // for a wrong command line.
  if (!clipSettingsFrom(options.clip, kModelSampleRate, settings.clipSettings, error)) {
    complain(error);
    return kFailed;
  }
  const std::size_t hop = settings.hop;
  settings.summary = options.summary;
  settings.events = options.events;
  settings.clips = !options.clip.directory.empty();

  // The store is checked before any audio is read: a file that is not this
  // program's database, or one another process writes, stops the run here.
  std::unique_ptr<EventStore> store;
  // Declared after the store it refers to: locals are destroyed in reverse order, so the observer
  // goes first. The observer list holds plain pointers, and these unique_ptrs keep their targets
  // alive through the whole loop.
  std::unique_ptr<StoreObserver> storeObserver;
  if (!options.db.empty()) {
    // Records the inputs as given on the command line, not the list built by archiveInputsFrom,
    // together with the full command line and the start time.
    store = openRunStore(options.db, options.now, options.model,
                         device ? options.device : joinInputs(options.inputs), options.commandLine,
                         wallClockNow(), error);
    if (!store) {
      complain(error);
      return kFailed;
    }
    storeObserver = std::make_unique<StoreObserver>(*store, names, kProgram);
    settings.observers.push_back(storeObserver.get());
  }
  std::unique_ptr<Retention> retention;
  RetentionSettings keep;
  if (!retentionSettingsFrom(options.keep, options.clip.directory, keep, error)) {
    complain(error);
    return kUsageError;
  }
  if (keep.any()) {
    // Clips can be limited without a database; store.get() is then null. In the same way
    // --keep-days needs only --events, so clipSpace is set only when clips are written at all.
    retention = std::make_unique<Retention>(keep, store.get(), kProgram);
    settings.observers.push_back(retention.get());
    if (settings.clips) settings.clipSpace = retention.get();
  }

  // The broker is reached in the background; only settings that can never
  // work stop the run here, before any audio is read.
  std::unique_ptr<MqttPublisher> mqtt;
  std::unique_ptr<MqttObserver> mqttObserver;
  if (!options.mqtt.url.empty()) {
    // The flag for a non-empty --classes goes along with selection.allowed, so the publisher can
    // tell classes the user named from a selection that was left open.
    mqtt = publisherFrom(options.mqtt, kProgram, FENWO_VERSION, names, !options.classes.empty(),
                         selection.allowed, error);
    if (!mqtt) {
      complain(error);
      return kUsageError;
    }
    mqttObserver = std::make_unique<MqttObserver>(*mqtt, names);
    settings.observers.push_back(mqttObserver.get());
  }

  // Under systemd (Type=notify): ready once the first input is open, the
  // watchdog pinged as windows are classified.
  ServiceNotifier notifier;
  settings.observers.push_back(&notifier);

  // The plot and the clips' pictures draw the model's spectrogram.
  if (!options.plot.empty() || settings.clips) classifier->keepSpectrogram();
  // JSON Lines into a file keep a ledger beside it, for --resume; the other
  // formats go into the file as they are.
  std::unique_ptr<FileLedger> ledger;
  // unique_ptr does not call its deleter on a null pointer, so fclose runs only for a file opened
  // below and standard output is left open.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> plainOutput(nullptr, &std::fclose);
  std::FILE* out = stdout;
  // At most one of ledger and plainOutput is set. out only borrows the stream from whichever owns
  // it, so both owners are declared ahead of the writer and outlive it.
  if (!options.output.empty() && options.format == "jsonl") {
    ledger = FileLedger::open(options.output, options.archive.resume, error);
    if (!ledger) {
      complain(options.output, error);
      return kFailed;
    }
    out = ledger->output();
  } else if (!options.output.empty()) {
    // "wb" empties an existing file, so a second run with csv, audacity or raven output starts
    // over instead of adding to the first.
    plainOutput.reset(std::fopen(options.output.c_str(), "wb"));
    if (!plainOutput) {
      complain(options.output, std::string("cannot open for writing: ") + std::strerror(errno));
      return kFailed;
    }
    out = plainOutput.get();
  }
  std::unique_ptr<LedgerObserver> ledgerObserver;
  if (ledger) {
    ledgerObserver = std::make_unique<LedgerObserver>(*ledger);
    settings.observers.push_back(ledgerObserver.get());
    // Counts only this run's inputs that the ledger knows as complete. With 3 of 10 finished, the
    // note reads "resuming: 3 of 10 inputs were done before".
    const std::size_t done = static_cast<std::size_t>(
        std::count_if(inputs.begin(), inputs.end(),
                      [&](const std::string& name) { return ledger->isComplete(name); }));
    if (done > 0) {
      complain(options.output, "resuming: " + std::to_string(done) + " of " +
                                   std::to_string(inputs.size()) + " inputs were done before");
    }
  }
  RecordLayout layout;
  layout.events = options.events;
  // The layout is fixed once for the whole output. A single live input among many files therefore
  // turns the time column on for all of them.
  layout.timeColumn = !options.startTime.empty() || std::any_of(inputs.begin(), inputs.end(), live);
  const std::unique_ptr<RecordWriter> writer = makeRecordWriter(format, out, names, layout);
  // Inputs that are skipped later are part of this total, which is why the loop calls fileDone()
  // for them too.
  ProgressLine progress(isatty(STDERR_FILENO) != 0, inputs.size());
  bool failed = false;
  for (const std::string& name : inputs) {
    // Looked at between inputs, so a stop request keeps further inputs from being opened; the
    // closing steps after the loop still run.
    if (stopRequested()) break;
    if (ledger && ledger->isComplete(name)) {
      progress.fileDone();
      continue;
    }
    // The ledger learns of an input before it is opened and before any of its records are written.
    // Failing here ends the run, because later records could not be tied to their input.
    if (ledger && !ledger->beginInput(name, error)) {
      progress.clear();
      complain(options.output, error);
      return kFailed;
    }
    // A sound card is never missing for good: it is waited for.
    const std::unique_ptr<AudioInput> input =
        device
            ? openDeviceInput(name, kProgram)
            : openAudioInput(name, options.raw ? InputFormat::kRaw : InputFormat::kDetect, error);
    if (!input) {
      progress.clear();
      complain(name, error);
      failed = true;
      continue;
    }
    notifier.ready(name);
    // Must come before InputRun is built: settings is shared by all inputs, but the start time
    // belongs to one. With "name", 20261215_051203.wav starts at 05:12:03 UTC, which is
    // 06:12:03+01:00 in a zone one hour ahead.
    if (!inputStartTime(options.startTime, name, input->live(), settings.startTime, error)) {
      progress.clear();
      complain(error);
      failed = true;
      continue;
    }
    // A live input has no end to measure progress against.
    ProgressLine silent(false, 0);
    std::unique_ptr<RunPlot> plot;
    if (!options.plot.empty()) {
      PlotSettings plotSettings;
      plotSettings.inputName = name;
      // Cuts the path down to its last part: "models/yamnet.tflite" gives "yamnet.tflite". Without
      // a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is kept.
      plotSettings.modelName = options.model.substr(options.model.find_last_of('/') + 1);
      plotSettings.sampleRate = kModelSampleRate;
      plotSettings.hopSamples = hop;
      plotSettings.windowSamples = length;
      plotSettings.threshold = options.event.threshold;
      plotSettings.rows = options.plotClasses;
      plotSettings.spectrogramFrames = classifier->spectrogramFrames();
      plotSettings.names = &names;
      plot = std::make_unique<RunPlot>(plotSettings);
    }
    // Takes over the plot, which is null without --plot, and borrows the rest. The last argument
    // of plotPathFor looks at the whole list, skipped inputs included, so a resumed run names its
    // pictures as the first run did.
    InputRun inputRun(name, *input, *classifier, settings, selection, names, *writer,
                      input->live() ? silent : progress, std::move(plot),
                      plotPathFor(options.plot, name, inputs.size() > 1));
    // A failed input is only remembered: the ones after it are still classified, and the exit
    // status becomes 1 at the end.
    if (!inputRun.run()) failed = true;
    progress.fileDone();
    // Trouble with the ledger is asked for after each input instead of being taken from run()'s
    // result. It ends the whole run, since inputs finished after it could not be marked as done.
    if (ledgerObserver && !ledgerObserver->error().empty()) {
      progress.clear();
      complain(options.output, ledgerObserver->error());
      return kFailed;
    }
  }
  progress.clear();
  if (stopRequested()) notifier.stopping();
  if (mqtt) mqtt->close();
  if (store) {
    // storeObserver needs no null test, as it is made in the same block as the store; retention
    // depends on other options and does.
    if (storeObserver->failed() || (retention && retention->failed())) failed = true;
    // Reached after a stop request too, so a stopped run also gets its end time in the database.
    if (!store->endRun(wallClockNow(), error)) {
      complain(options.db, error);
      failed = true;
    }
  }
  // A stopped shard is not finished, whatever its inputs did so far.
  if (ledger && stopRequested()) {
    complain(options.output, "stopped before all its inputs were done: --resume finishes them");
    failed = true;
  }
  return failed ? kFailed : 0;
}

}  // namespace

// Declares the options, parses them together with the station's settings, sorts out which words
// are the model and which are inputs, and hands over to run(). Exceptions end here with a message
// and status 1.
int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Classifies recordings, live input and folders of recordings with a YAMNet model, "
      "window by window: one record per window on standard output.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + FENWO_VERSION);
  // Required unless --merge (checked after parsing).
  app.add_option("MODEL", options.model, "YAMNet model (TensorFlow Lite flat-buffer)");
  app.add_option("--model", options.modelOption,
                 "the model, in place of MODEL: every argument is then an INPUT (the settings "
                 "file's model key)");
  // Kept so that --device can exclude it. MODEL is left out of that exclusion because a device run
  // needs its model too.
  CLI::Option* inputsOption =
      app.add_option("INPUT", options.inputs,
                     "recordings and directories of recordings; none or - is standard input "
                     "(raw PCM, or a WAV, FLAC, Ogg or MP3 stream)");
  CLI::Option* deviceOption =
      app.add_option("--device", options.device,
                     "capture from this ALSA device (default, hw:1,0, plughw:CARD=Device,DEV=0) "
                     "until stopped, instead of INPUT; a device that fails is opened again")
          ->excludes(inputsOption);
  app.add_flag("--raw", options.raw,
               "read every input as headerless 16-bit little-endian mono PCM at 16 kHz");
  app.add_option("--hop", options.hopSeconds,
                 "seconds from one window's start to the next (default: half a window)")
      ->check(CLI::PositiveNumber);
  app.add_option("--threshold", options.event.threshold, "smallest score shown")
      ->capture_default_str();
  app.add_option("--top", options.top, "most classes per record, 0 for all that pass")
      ->capture_default_str();
  // A list option takes the one word after it: "--classes Dog MODEL FILE"
  // leaves MODEL and FILE to the positionals.
  app.add_option("--classes", options.classes,
                 "show only these classes: names or indices, comma-separated or repeated; "
                 "any case, spaces around commas ignored, names holding commas allowed "
                 "('Dog,Smoke detector, smoke alarm')")
      ->type_name("LIST")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--exclude", options.exclude, "never show these classes (as --classes)")
      ->type_name("LIST")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--format", options.format,
                 "jsonl (JSON Lines), csv, audacity (a label track) or raven (a selection table)")
      ->check(CLI::IsMember({"jsonl", "csv", "audacity", "raven"}))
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
  CLI::Option* events = app.add_flag(
      "--events", options.events,
      "one record per event (a class heard over a run of windows) instead of per window");
  app.add_option("--release", options.event.release,
                 "an event stays open while its class scores at least this (default: the "
                 "threshold)")
      ->check(CLI::Range(0.0f, 1.0f))
      ->needs(events);
  app.add_option("--gap", options.event.gapSeconds,
                 "seconds of windows below the release level an event bridges")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->needs(events);
  app.add_option("--min-duration", options.event.minDurationSeconds,
                 "seconds an event lasts at least to be shown")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->needs(events);
  app.add_option("--start-time", options.startTime,
                 "wall-clock time of a file's start (ISO 8601), or 'name': from the "
                 "YYYYMMDD_HHMMSS (UTC) in each file's name");
  app.add_option("--clips", options.clip.directory,
                 "write each event's sound into this directory (with --events), overlapping "
                 "events sharing one file, each with its spectrogram as a PNG picture")
      ->needs(events);
  // Needing --clips also brings in --events, since --clips needs that in turn.
  app.add_option("--keep-clips", options.keep.keepClips,
                 "SIZE: the clips (their pictures too) take at most this much (500M, 2G): the "
                 "oldest are removed first")
      ->needs("--clips");
  app.add_option("--keep-free", options.keep.keepFree,
                 "SIZE or N%: never let the clips' file system's free space fall below this: the "
                 "oldest clips are removed, and when that is not enough no clip is written")
      ->needs("--clips");
  app.add_option("--keep-days", options.keep.keepDays,
                 "events and clips older than N days (by the sound's time) are removed "
                 "(default: kept)")
      ->check(CLI::PositiveNumber)
      ->needs(events);
  app.add_option("--clip-format", options.clip.format,
                 "the clips' format: wav (16-bit), flac (16-bit, lossless) or ogg (Vorbis)")
      ->capture_default_str()
      ->needs(events);
  app.add_option("--clip-pad", options.clip.padSeconds,
                 "seconds of sound before and after an event")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->needs(events);
  app.add_option("--clip-max", options.clip.maxSeconds,
                 "the longest clip of an event: a longer event keeps its first seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->needs(events);
  CLI::Option* filesFrom =
      app.add_option("--files-from", options.archive.filesFrom,
                     "inputs listed in this file (- for standard input), one per "
                     "line as find -print writes them, after those of the command "
                     "line")
          ->excludes(deviceOption);
  app.add_flag("--null", options.archive.nul,
               "the --files-from list is NUL-separated, as find -print0 writes it")
      ->needs(filesFrom);
  app.add_option("--shard", options.archive.shard,
                 "K/N: classify only shard K (from 0) of N of the inputs, split by size so that "
                 "N processes end together")
      ->excludes(deviceOption);
  CLI::Option* output =
      app.add_option("--output", options.output,
                     "write the records into this file rather than standard output (jsonl: "
                     "with a ledger, FILE.ledger, of the inputs finished)");
  app.add_flag("--resume", options.archive.resume,
               "with --output: skip the inputs the file holds finished, and do again the one "
               "in progress when an earlier run was killed")
      ->needs(output)
      ->excludes(deviceOption);
  // At least two words, OUT and one IN, and at most 1 << 20 = 1048576, so long lists from a shell
  // pattern fit. Words that follow --merge go to it rather than to the positionals.
  app.add_option("--merge", options.merge,
                 "join the jsonl record files of shards, IN..., into OUT, by input, each "
                 "input once (no model is run)")
      ->expected(2, 1 << 20)
      ->option_text("OUT IN...")
      ->excludes(deviceOption);
  app.add_option("--db", options.db,
                 "keep the events, what is heard now and the run in this SQLite database "
                 "(made when missing)")
      ->needs(events);
  app.add_option("--now", options.now,
                 "keep what is heard now in this small file, rewritten with every window "
                 "(default: DB-now beside the database; a RAM file system such as /run spares "
                 "an SD card)")
      ->needs("--db");
  app.add_option("--mqtt", options.mqtt.url,
                 "publish events, what is heard now and availability to this broker: "
                 "mqtt://host[:port] or mqtts://host[:port]")
      ->needs(events);
  app.add_option("--mqtt-password-file", options.mqtt.passwordFile,
                 "the broker's user name on the first line, its password on the second");
  app.add_option("--mqtt-ca", options.mqtt.caFile,
                 "mqtts: CA certificates (PEM) the broker must chain to (default: the system's)");
  app.add_option("--mqtt-topic", options.mqtt.topicPrefix,
                 "prefix of the topics (default: fenwo-ac/<hostname>)");
  app.add_option("--mqtt-queue", options.mqtt.queueLimit,
                 "events kept while the broker is away; beyond, the oldest are dropped")
      ->capture_default_str();
  app.add_flag("--ha-discovery", options.mqtt.haDiscovery,
               "announce a device, a binary sensor per --classes class and the top class now "
               "to Home Assistant");
  app.add_option("--ha-prefix", options.mqtt.haPrefix, "Home Assistant's discovery prefix")
      ->capture_default_str();
  // Joined with single spaces and without the program's name: "yamnet.tflite a.wav --events".
  // Nothing is quoted, so the text is for reading, not for running again. Values from the settings
  // file do not appear in it.
  for (int i = 1; i < argc; ++i) {
    options.commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  const std::shared_ptr<StationConfig> config = addStationConfig(app, "stream");
  // An empty result means go on; a value is the exit status to leave with at once.
  if (const std::optional<int> status =
          parseWithSettings(app, *config, argc, argv, kProgram, kUsageError)) {
    return *status;
  }
  // The parser gives the first free word to MODEL even when --model is present. For "--model
  // m.tflite a.wav b.wav" it sets model to a.wav and inputs to {b.wav}; the word is put back in
  // front, giving {a.wav, b.wav} in the order typed, and model becomes m.tflite.
  if (!options.modelOption.empty()) {
    // The parser's own exclusion misses this case: a single word beside --device landed in MODEL,
    // not in INPUT, though with --model it counts as an input.
    if (!options.model.empty() && !options.device.empty()) {
      complain("--device", "takes no INPUT");
      return kUsageError;
    }
    if (!options.model.empty()) options.inputs.insert(options.inputs.begin(), options.model);
    options.model = options.modelOption;
  }
  // Handlers are tried in order, so the one for WriteFailure stays ahead of the general one. It
  // names the output that could not be written instead of passing on the exception's text.
  try {
    return run(options);
  } catch (const WriteFailure&) {
    complain(options.output.empty() ? "standard output" : options.output, "write failed");
    return kFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return kFailed;
  }
}
