// SPDX-License-Identifier: Apache-2.0
// fenwo-ac-03: classifies one raw 16 kHz mono recording with a YAMNet model
// and prints every class whose score reaches a threshold.
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "audio/raw_audio.h"
#include "model/class_map.h"
#include "model/model_runner.h"
#include "outputs/score_report.h"

// The report covers exactly the model's 521 YAMNet classes; neither the
// output's shape nor the class map's length decides how many are read.
constexpr std::size_t kClassCount = 521;

// Ends the run when an interpreter step fails. The library has already said
// what went wrong; this adds where, then exits normally so that buffered
// output is flushed.
#define CHECK_OR_DIE(condition)                                     \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "Error at %s:%d\n", __FILE__, __LINE__); \
      std::exit(1);                                                 \
    }                                                               \
  } while (false)

namespace {

constexpr char kUsage[] = "fenwo-ac-03 <model.tflite> <audio_rate_16000.raw> <threshold>\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The threshold is read as a leading number whatever follows it (abc and 0,5
// read as 0); a text that is not wholly a number, or a value outside 0-1,
// gets one line saying what it was read as.
void noteUnusualThreshold(const char* text, float threshold) {
  char* end = nullptr;
  std::strtod(text, &end);
  const bool number = end != text && *end == '\0';
  const char* what = !number                               ? "is not a number"
                     : !(threshold >= 0 && threshold <= 1) ? "lies outside 0-1"
                                                           : nullptr;
  if (what == nullptr) return;
  std::fprintf(stderr, "Note: the threshold \"%s\" %s; read as %g\n", text, what,
               static_cast<double>(threshold));
}

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const char* modelPath = argv[1];
  const char* recordingPath = argv[2];
  const char* thresholdText = argv[3];

  Samples samples;
  RecordingExtent extent;
  if (!readRawAudio(recordingPath, samples, &extent)) {
    std::fputs("\n*** ERROR: unable to open raw file ***\n", stdout);
    return 1;
  }

  // Headerless PCM is all the tool reads; a file with a header still gives a
  // report (its header read as samples), with a word about what it is.
  if (!extent.fileFormat.empty()) {
    std::fprintf(stderr,
                 "Note: %s starts like a %s file; fenwo-ac-03 reads headerless 16 kHz mono "
                 "16-bit PCM, so its header is read as samples (fenwo-ac-stream decodes WAV, "
                 "FLAC and Ogg files)\n",
                 recordingPath, extent.fileFormat.c_str());
  }

  ClassMap classMap;
  try {
    classMap = loadClassMap();
  } catch (const std::runtime_error& error) {
    fail(error.what());
    return fail("fenwo-ac-03 reads it from " + classMapLocation() + ": copy the published " +
                kPublishedClassMapName + " there as " + kClassMapPath);
  }
  // Checked before the model is loaded so a truncated map costs nothing and
  // the report never looks up a class that has no row.
  if (classMap.size() < kClassCount) {
    return fail(std::string(kClassMapPath) + " holds " + std::to_string(classMap.size()) +
                " class rows; " + std::to_string(kClassCount) + " are needed");
  }

  ModelRunner runner;
  CHECK_OR_DIE(runner.loadModel(modelPath));
  CHECK_OR_DIE(runner.buildInterpreter());
  CHECK_OR_DIE(runner.allocateTensors());

  const std::string inputFault = runner.inputFault();
  if (!inputFault.empty()) return fail(inputFault);
  const std::size_t used = runner.setInput(samples);
  if (used < extent.sourceSamples) {
    std::fprintf(stderr, "Used %zu of %s%" PRIu64 " samples: the model's first input holds %zu",
                 used, extent.sourceSizeKnown ? "" : "at least ", extent.sourceSamples,
                 runner.inputCapacity());
    if (extent.truncated) {
      std::fprintf(stderr, "; only the first %" PRIu64 " bytes of the recording were read",
                   kMaxRecordingBytes);
    }
    std::fputc('\n', stderr);
  }

  CHECK_OR_DIE(runner.invoke());
  const std::string outputFault = runner.outputFault(kClassCount);
  if (!outputFault.empty()) return fail(outputFault);

  const float threshold = static_cast<float>(std::atof(thresholdText));
  noteUnusualThreshold(thresholdText, threshold);
  errno = 0;
  get_top_n(runner.scores(), kClassCount, threshold, classMap);
  // A full disk or a closed standard output must not pass for a report. (A
  // reader that closes a pipe early ends the tool by SIGPIPE, as any filter.)
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    return fail(std::string("Could not write the report to standard output") +
                (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The class map's failure, and any other error thrown on the way, ends the
  // run here with its message rather than as an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}
