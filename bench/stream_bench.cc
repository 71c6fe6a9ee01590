// SPDX-License-Identifier: Apache-2.0
// Whole-process figures of fenwo-ac-stream on long input: speed against real
// time with one and two interpreters on a one-hour file, peak resident memory
// for one hour and for ten, and a live pipe's latency from a window's last
// sample in to its record out. The long files are made from the fixture
// recordings in a temporary directory and removed afterwards.
//
// The hour on one thread is set beside what the model alone costs: the
// number of windows times one Invoke's time, timed in this process on
// windows of the same hour, taken in turn with the runs of the command so
// that both see the same machine. What the command spends beyond the model
// (reading, windows, hand-off, records) is the ratio's excess over 1.
//
//   stream_bench [--repetitions N] [--long-hours H] [--ratio-only 1]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kFixtures = FENWO_FIXTURES_DIR;
const std::string kModel = kFixtures + "/models/yamnet_v1.tflite";
const std::string kClassMap = kFixtures + "/yamnet_class_map.csv";
constexpr std::size_t kBytesPerSecond = 32000;
constexpr std::size_t kHopBytes = 7800 * 2;
constexpr std::size_t kWindowBytes = 15600 * 2;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture recordings one after another, over and over, written to
// `path` block by block until it holds `hours` of audio.
void writeHours(const std::string& path, int hours) {
  std::string pieces;
  for (const char* name :
       {"dog_bark", "speech_yes", "rain", "siren", "piano", "bird_robin", "baby_cry", "jackhammer",
        "background_noise", "long_engine_idling_4s", "digital_silence"}) {
    pieces += readFile(kFixtures + "/recordings/" + name + ".raw");
  }
  std::ofstream out(path, std::ios::binary);
  for (int hour = 0; hour < hours; ++hour) {
    std::size_t left = 3600 * kBytesPerSecond;
    for (std::size_t offset = 0; left > 0;) {
      const std::size_t size = std::min(left, pieces.size() - offset);
      out.write(pieces.data() + offset, static_cast<std::streamsize>(size));
      left -= size;
      offset = (offset + size) % pieces.size();
    }
  }
}

// One Invoke's time on windows of the hour: `windows` windows spread evenly
// over it, each Invoked once per pass, `passes` passes after one to warm
// up. Returns the median of the passes' mean Invoke times, wall and CPU.
struct InvokeTime {
  double seconds = 0.0;
  double cpuSeconds = 0.0;
};

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

InvokeTime timeInvokes(const std::string& hourPath, int windows, int passes) {
  auto model = tflite::FlatBufferModel::BuildFromFile(kModel.c_str());
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (model == nullptr || tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk ||
      interpreter->AllocateTensors() != kTfLiteOk) {
    std::fprintf(stderr, "stream_bench: cannot load %s\n", kModel.c_str());
    std::exit(1);
  }
  const std::size_t samples = kWindowBytes / 2;
  std::vector<std::vector<float>> inputs;
  std::ifstream in(hourPath, std::ios::binary);
  const std::size_t hops = (3600 * kBytesPerSecond - kWindowBytes) / kHopBytes;
  std::vector<int16_t> pcm(samples);
  for (int w = 0; w < windows; ++w) {
    in.seekg(static_cast<std::streamoff>(hops * w / windows * kHopBytes));
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(kWindowBytes));
    std::vector<float> window(samples);
    for (std::size_t i = 0; i < samples; ++i) window[i] = static_cast<float>(pcm[i]) / 32768.0f;
    inputs.push_back(std::move(window));
  }
  float* input = interpreter->typed_input_tensor<float>(0);
  std::vector<double> wall, cpu;
  for (int pass = 0; pass <= passes; ++pass) {
    const Clock::time_point start = Clock::now();
    const double cpuStart = threadCpuSeconds();
    for (const std::vector<float>& window : inputs) {
      std::copy(window.begin(), window.end(), input);
      if (interpreter->Invoke() != kTfLiteOk) std::exit(1);
    }
    if (pass == 0) continue;
    wall.push_back(std::chrono::duration<double>(Clock::now() - start).count() / windows);
    cpu.push_back((threadCpuSeconds() - cpuStart) / windows);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

struct ProcessRun {
  double seconds = 0.0;
  double cpuSeconds = 0.0;
  double peakMiB = 0.0;
  int status = -1;
};

// Runs the command with standard output to `output`: its wall time, its CPU
// time and its own peak resident set. posix_spawn shares this process's
// memory until the exec rather than copying it, so the child's peak is its
// own.
ProcessRun runProcess(std::vector<std::string> args, const char* output = "/dev/null") {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ProcessRun run;
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
      run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

ProcessRun bestOf(int repetitions, const std::vector<std::string>& args) {
  ProcessRun best;
  for (int i = 0; i < repetitions; ++i) {
    const ProcessRun run = runProcess(args);
    if (run.status != 0) {
      std::fprintf(stderr, "stream_bench: %s exited with %d\n", args[0].c_str(), run.status);
      std::exit(1);
    }
    if (i == 0 || run.seconds < best.seconds) {
      best.seconds = run.seconds;
      best.cpuSeconds = run.cpuSeconds;
    }
    best.peakMiB = std::max(best.peakMiB, run.peakMiB);
  }
  return best;
}

// Feeds a pipe one hop at a time and times each record from the write that
// completes its window to the record's line arriving.
std::vector<double> liveLatencies(const std::string& audio, int windows) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
    close(in[1]);
    close(out[0]);
    execl(FENWO_STREAM_BINARY, FENWO_STREAM_BINARY, "--threads", "1", "--class-map",
          kClassMap.c_str(), kModel.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::vector<double> latencies;
  std::size_t offset = 0;
  for (int k = 0; k <= windows; ++k) {
    const std::size_t chunk = k == 0 ? kWindowBytes - kHopBytes : kHopBytes;
    // Pause so that each window is classified alone, as in a live run.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const Clock::time_point sent = Clock::now();
    if (write(in[1], audio.data() + offset, chunk) != static_cast<ssize_t>(chunk)) break;
    offset += chunk;
    if (k == 0) continue;
    char line[65536];
    std::size_t got = 0;
    while (got == 0 || line[got - 1] != '\n') {
      const ssize_t n = read(out[0], line + got, sizeof line - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 3;
  int longHours = 10;
  bool ratioOnly = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--long-hours") == 0) longHours = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ratio-only") == 0) ratioOnly = std::atoi(argv[i + 1]) != 0;
  }
  std::string dir = (fs::temp_directory_path() / "fenwo_stream_bench_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string hourPath = dir + "/hour.raw";
  const std::string longPath = dir + "/long.raw";
  // Written without holding them in memory: a child's peak resident set
  // starts from this process's.
  writeHours(hourPath, 1);
  if (!ratioOnly) writeHours(longPath, longHours);
  std::string hour(50 * kHopBytes, '\0');
  std::ifstream(hourPath, std::ios::binary)
      .read(hour.data(), static_cast<std::streamsize>(hour.size()));

  const auto streamArgs = [&](const char* threads, const std::string& input) {
    return std::vector<std::string>{FENWO_STREAM_BINARY, "--threads", threads, "--summary",
                                    "--class-map",       kClassMap,   kModel,  input};
  };
  // The hour on one thread beside windows x Invoke, in turn.
  {
    const std::string records = dir + "/records.jsonl";
    std::vector<double> ratios, cpuRatios, hours, models;
    long windows = 0;
    for (int round = 0; round < repetitions; ++round) {
      const InvokeTime before = timeInvokes(hourPath, 200, 5);
      const ProcessRun run = runProcess(streamArgs("1", hourPath), records.c_str());
      const InvokeTime after = timeInvokes(hourPath, 200, 5);
      if (run.status != 0) {
        std::fprintf(stderr, "stream_bench: the command exited with %d\n", run.status);
        return 1;
      }
      // One record per window; the summary's line names no start.
      windows = 0;
      std::ifstream lines(records);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("\"start\":") != std::string::npos) ++windows;
      }
      const double invoke = (before.seconds + after.seconds) / 2;
      const double invokeCpu = (before.cpuSeconds + after.cpuSeconds) / 2;
      hours.push_back(run.seconds);
      models.push_back(windows * invoke);
      ratios.push_back(run.seconds / (windows * invoke));
      cpuRatios.push_back(run.cpuSeconds / (windows * invokeCpu));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "fenwo-ac-stream --threads 1, one hour (%ld windows) against windows x Invoke, median of "
        "%d rounds:\n  hour %.2f s, windows x Invoke %.2f s, ratio %.3f (CPU time %.3f)\n",
        windows, repetitions, median(hours), median(models), median(ratios), median(cpuRatios));
  }
  if (ratioOnly) {
    fs::remove_all(dir);
    return 0;
  }
  std::printf("fenwo-ac-stream, yamnet_v1, one hour of 16 kHz raw audio (best of %d)\n",
              repetitions);
  for (const char* threads : {"1", "2"}) {
    const ProcessRun run = bestOf(repetitions, streamArgs(threads, hourPath));
    std::printf(
        "  --threads %s: %6.2f s, %5.0fx real time (%.0fx per CPU second), peak resident "
        "%.1f MiB\n",
        threads, run.seconds, 3600.0 / run.seconds, 3600.0 / run.cpuSeconds, run.peakMiB);
  }
  const ProcessRun longRun = bestOf(1, streamArgs("2", longPath));
  std::printf("  %d hours, --threads 2: %6.2f s, %5.0fx real time, peak resident %.1f MiB\n",
              longHours, longRun.seconds, 3600.0 * longHours / longRun.seconds, longRun.peakMiB);

  std::vector<double> latencies = liveLatencies(hour, 40);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf(
        "  live pipe, last sample in to record out, %zu windows: median %.2f ms, "
        "max %.2f ms\n",
        latencies.size(), latencies[latencies.size() / 2], latencies.back());
  }
  fs::remove_all(dir);
  return 0;
}
