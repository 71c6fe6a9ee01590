// SPDX-License-Identifier: Apache-2.0
// A minimal program around the engine for counting instructions (under an
// emulator) or profiling: maps a model, builds the interpreter, and stops
// after the stage named on the command line.
//
//   engine_runner MODEL build            map and build only
//   engine_runner MODEL allocate         ... and AllocateTensors
//   engine_runner MODEL invoke N         ... and N Invokes on a fixed input
//   engine_runner MODEL startup          map, build and allocate, then print
//                                        "startup_ns N cpu_ns C minor_faults M":
//                                        their time, the process's CPU time and
//                                        page faults over them
//   engine_runner MODEL first-invoke     ... the same, then one Invoke, and prints
//                                        "startup_ns N cpu_ns C minor_faults M
//                                        first_invoke_ns I invoke_faults F"
//
// Differences between runs give each stage's own cost: allocate minus build
// is AllocateTensors, (invoke 11 minus invoke 1) / 10 a steady Invoke.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[2], "invoke") == 0 && argc != 4)) {
    std::fprintf(stderr, "usage: %s MODEL build|allocate|startup|first-invoke|invoke N\n", argv[0]);
    return 2;
  }
  const char* stage = argv[2];
  const int64_t start_ns = NowNs();
  const int64_t start_cpu_ns = NowNs(CLOCK_PROCESS_CPUTIME_ID);
  const long start_faults = MinorFaults();
  auto model = tflite::FlatBufferModel::BuildFromFile(argv[1]);
  if (model == nullptr) return 1;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk) return 1;
  if (std::strcmp(stage, "build") == 0) return 0;
  if (interpreter->AllocateTensors() != kTfLiteOk) return 1;
  if (std::strcmp(stage, "allocate") == 0) return 0;
  const bool first_invoke = std::strcmp(stage, "first-invoke") == 0;
  if (std::strcmp(stage, "startup") == 0 || first_invoke) {
    const int64_t ns = NowNs() - start_ns;
    const int64_t cpu_ns = NowNs(CLOCK_PROCESS_CPUTIME_ID) - start_cpu_ns;
    const long faults = MinorFaults() - start_faults;
    std::printf("startup_ns %lld cpu_ns %lld minor_faults %ld", static_cast<long long>(ns),
                static_cast<long long>(cpu_ns), faults);
    if (!first_invoke) {
      std::printf("\n");
      return 0;
    }
  } else if (std::strcmp(stage, "invoke") != 0) {
    return 2;
  }
  // A deterministic, speech-like input, as the benchmarks use.
  TfLiteTensor* input = interpreter->input_tensor(0);
  if (input == nullptr || input->type != kTfLiteFloat32) return 1;
  float* in = reinterpret_cast<float*>(input->data.raw);
  uint32_t state = 12345;
  for (size_t i = 0; i < input->bytes / sizeof(float); ++i) {
    state = state * 1664525u + 1013904223u;
    in[i] = static_cast<float>(static_cast<int32_t>(state) >> 16) / 32768.0f * 0.3f;
  }
  if (first_invoke) {
    // The input is written before the clock starts again: the Invoke alone.
    const int64_t invoke_start_ns = NowNs();
    const long invoke_start_faults = MinorFaults();
    if (interpreter->Invoke() != kTfLiteOk) return 1;
    std::printf(" first_invoke_ns %lld invoke_faults %ld\n",
                static_cast<long long>(NowNs() - invoke_start_ns),
                MinorFaults() - invoke_start_faults);
    return 0;
  }
  const long runs = std::strtol(argv[3], nullptr, 10);
  for (long r = 0; r < runs; ++r) {
    if (interpreter->Invoke() != kTfLiteOk) return 1;
  }
  return 0;
}
