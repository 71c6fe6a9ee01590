// SPDX-License-Identifier: Apache-2.0
// Times the engine on the fixture models: start-up (map, build, allocate),
// one Invoke, and each node's share of an Invoke.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fp_env.h"
#include "graph.h"
#include "kernels/gemm_int8.h"
#include "kernels/quantize.h"
#include "model_access.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "thread_pool.h"

namespace {

std::string ModelPath(const std::string& name) {
  return std::string(FENWO_FIXTURES_DIR) + "/models/" + name + ".tflite";
}

struct Session {
  std::unique_ptr<tflite::FlatBufferModel> model;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
};

std::unique_ptr<Session> Open(const std::string& name) {
  auto s = std::make_unique<Session>();
  s->model = tflite::FlatBufferModel::BuildFromFile(ModelPath(name).c_str());
  if (s->model == nullptr) return nullptr;
  tflite::InterpreterBuilder(*s->model, s->resolver)(&s->interpreter);
  if (s->interpreter == nullptr || s->interpreter->AllocateTensors() != kTfLiteOk) return nullptr;
  // A deterministic, speech-like input.
  float* in = s->interpreter->typed_input_tensor<float>(0);
  const size_t n = s->interpreter->input_tensor(0)->bytes / sizeof(float);
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    in[i] = static_cast<float>(static_cast<int32_t>(state) >> 16) / 32768.0f * 0.3f;
  }
  return s;
}

long MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The process's resident memory in KiB.
double ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Map + build + allocate. Page faults are counted as well as time, and unlike
// time they do not depend on the machine's load; touched_KiB is the growth of
// resident memory (a fault may bring in a 4 KiB page, several file pages or a
// 2 MiB huge page).
void BM_Startup(benchmark::State& state, std::string name) {
  long faults = 0;
  double touched = 0;
  for (auto _ : state) {
    const long before = MinorFaults();
    const double resident = ResidentKiB();
    auto s = Open(name);
    faults += MinorFaults() - before;
    touched += ResidentKiB() - resident;
    if (s == nullptr) {
      state.SkipWithError("could not open the model");
      return;
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["minor_faults"] = static_cast<double>(faults) / runs;
  state.counters["touched_KiB"] = touched / runs;
}

// The first Invoke after map + build + allocate (not timed), with its page
// faults: it should cost what every later Invoke costs.
void BM_FirstInvoke(benchmark::State& state, std::string name) {
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Open(name);
    if (s == nullptr) {
      state.SkipWithError("could not open the model");
      return;
    }
    const long before = MinorFaults();
    state.ResumeTiming();
    if (s->interpreter->Invoke() != kTfLiteOk) state.SkipWithError("Invoke failed");
    state.PauseTiming();
    faults += MinorFaults() - before;
    s.reset();
    state.ResumeTiming();
  }
  state.counters["minor_faults"] =
      static_cast<double>(faults) / static_cast<double>(state.iterations());
}

// state.range(0): the thread count.
void BM_Invoke(benchmark::State& state, std::string name) {
  auto s = Open(name);
  if (s == nullptr) {
    state.SkipWithError("could not open the model");
    return;
  }
  s->interpreter->SetNumThreads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (s->interpreter->Invoke() != kTfLiteOk) state.SkipWithError("Invoke failed");
  }
  state.counters["arena_KiB"] =
      static_cast<double>(fenwo::InterpreterAccess::graph(*s->interpreter).arena_bytes()) / 1024;
}

// The two-thread speed-up, from Invokes on one thread and on two taken in
// turn, so that both see the same processor clock (a virtual machine's
// drifts over seconds). One iteration is one Invoke of each; the counters
// give their mean times and the ratio of their sums.
void BM_ThreadSpeedup(benchmark::State& state, std::string name) {
  auto one = Open(name);
  auto two = Open(name);
  if (one == nullptr || two == nullptr) {
    state.SkipWithError("could not open the model");
    return;
  }
  two->interpreter->SetNumThreads(2);
  double one_s = 0;
  double two_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (one->interpreter->Invoke() != kTfLiteOk) state.SkipWithError("Invoke failed");
    const auto t1 = std::chrono::steady_clock::now();
    if (two->interpreter->Invoke() != kTfLiteOk) state.SkipWithError("Invoke failed");
    const auto t2 = std::chrono::steady_clock::now();
    one_s += std::chrono::duration<double>(t1 - t0).count();
    two_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["one_ms"] = 1e3 * one_s / n;
  state.counters["two_ms"] = 1e3 * two_s / n;
  state.counters["speedup"] = two_s > 0 ? one_s / two_s : 0;
}

// One fork and join of the kernel threads with nothing to do: what a split
// node pays beyond its work. state.range(0): the thread count.
void BM_ForkJoin(benchmark::State& state) {
  fenwo::ThreadPool pool(static_cast<int>(state.range(0)));
  fenwo::ScopedCurrentThreadPool current(&pool);
  int sink[64] = {};
  for (auto _ : state) {
    fenwo::RunOnKernelThreads(fenwo::KernelThreadCount(),
                              [&](int part) { sink[part * 16 % 64] += 1; });
  }
  benchmark::DoNotOptimize(sink);
}

// One Invoke with the int8 products on a given kernel (the others keep the
// fastest).
void BM_InvokeWithGemm(benchmark::State& state, std::string name, fenwo::Int8GemmKernel kernel) {
  auto s = Open(name);
  if (s == nullptr) {
    state.SkipWithError("could not open the model");
    return;
  }
  const fenwo::Int8GemmKernel previous = fenwo::select_int8_gemm_kernel(kernel);
  for (auto _ : state) {
    if (s->interpreter->Invoke() != kTfLiteOk) state.SkipWithError("Invoke failed");
  }
  fenwo::select_int8_gemm_kernel(previous);
}

// An int8 product of the shape state.range(0..2) (rows x depth x units) on
// pseudo-random operands, with a clamping epilogue.
struct GemmOperands {
  explicit GemmOperands(const benchmark::State& state)
      : shape{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2))},
        rows(static_cast<size_t>(shape.rows) * shape.depth),
        weights(static_cast<size_t>(shape.units) * shape.depth),
        sums(shape.units),
        out(static_cast<size_t>(shape.rows) * shape.units) {
    uint32_t seed = 1;
    for (auto& v : rows) v = static_cast<int8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    for (auto& v : weights) v = static_cast<int8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    fenwo::int8_row_sums(weights.data(), shape.units, shape.depth, sums.data());
    e.weight_sums = sums.data();
    e.row_zero_points = &zero_point;
    e.row_scales = &scale;
    e.clamp = fenwo::ClampOrder::kMaxThenMin;
    e.hi = 3.0e38f;
  }
  void Run() {
    fenwo::int8_gemm(shape, rows.data(), weights.data(), e, out.data());
    benchmark::DoNotOptimize(out.data());
  }

  const fenwo::Int8GemmShape shape;
  std::vector<int8_t> rows, weights;
  std::vector<int32_t> sums;
  std::vector<float> out;
  const int32_t zero_point = 0;
  const float scale = 0.01f;
  fenwo::Int8GemmEpilogue e;
};

// The int8 product alone on the models' shapes, with a given kernel.
void BM_Int8Gemm(benchmark::State& state, fenwo::Int8GemmKernel kernel) {
  GemmOperands gemm(state);
  const fenwo::Int8GemmKernel previous = fenwo::select_int8_gemm_kernel(kernel);
  for (auto _ : state) gemm.Run();
  fenwo::select_int8_gemm_kernel(previous);
  state.counters["GMAC/s"] =
      benchmark::Counter(static_cast<double>(gemm.shape.rows) * gemm.shape.depth *
                             gemm.shape.units * state.iterations() / 1e9,
                         benchmark::Counter::kIsRate);
}

// The int8 product with the fastest kernel on the models' shapes, split
// over state.range(3) threads.
void BM_Int8GemmThreads(benchmark::State& state) {
  GemmOperands gemm(state);
  fenwo::ThreadPool pool(static_cast<int>(state.range(3)));
  fenwo::ScopedCurrentThreadPool current(&pool);
  for (auto _ : state) gemm.Run();
}

// Per-operator table: the mean time of each operator kind over many runs, on
// one thread and on two (each node run under the pool as Invoke runs it).
// With FENWO_BENCH_NODES set in the environment, one line per node as well.
struct NodeTimes {
  std::vector<double> us;      // per node, mean over the runs
  std::vector<double> min_us;  // per node, the fastest run
};

// "[1,48,32,32]x[64,1,1,32] -> [1,48,32,64]": the first two inputs and the
// first output.
std::string NodeShapes(const fenwo::NodeContext& ctx) {
  auto dims = [](const TfLiteTensor* t) {
    std::string text = "[";
    for (int i = 0; t != nullptr && i < t->dims->size; ++i) {
      text += (i > 0 ? "," : "") + std::to_string(t->dims->data[i]);
    }
    return text + "]";
  };
  std::string text = dims(ctx.input(0));
  if (ctx.num_inputs() > 1) text += "x" + dims(ctx.input(1));
  return text + " -> " + dims(ctx.output(0));
}

NodeTimes TimeNodes(fenwo::Graph& g, int threads, int runs) {
  g.PrepareRepeatedRuns();  // as the second Invoke would
  NodeTimes t;
  t.us.assign(g.num_nodes(), 0.0);
  t.min_us.assign(g.num_nodes(), 1e30);
  fenwo::ThreadPool pool(threads);
  fenwo::ScopedCurrentThreadPool current(threads > 1 ? &pool : nullptr);
  fenwo::ScopedFlushDenormals flush;
  for (int r = 0; r < runs; ++r) {
    for (size_t n = 0; n < g.num_nodes(); ++n) {
      const auto t0 = std::chrono::steady_clock::now();
      g.InvokeNode(n);
      const auto t1 = std::chrono::steady_clock::now();
      const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
      t.us[n] += us / runs;
      t.min_us[n] = std::min(t.min_us[n], us);
    }
  }
  return t;
}

void PrintOperatorTable(const std::string& name) {
  auto s = Open(name);
  if (s == nullptr) return;
  fenwo::Graph& g = fenwo::InterpreterAccess::graph(*s->interpreter);
  const int runs = 20;
  TimeNodes(g, 1, 2);  // warm the caches
  const NodeTimes one = TimeNodes(g, 1, runs);
  const NodeTimes two = TimeNodes(g, 2, runs);
  std::map<std::string, std::pair<double, double>> per_kind;
  std::map<std::string, int> count;
  double total1 = 0;
  double total2 = 0;
  const bool per_node = std::getenv("FENWO_BENCH_NODES") != nullptr;
  if (per_node) {
    std::printf("\n%s: per node, us on 1 and 2 threads (fastest of %d runs)\n", name.c_str(), runs);
  }
  for (size_t n = 0; n < g.num_nodes(); ++n) {
    per_kind[g.node_name(n)].first += one.us[n];
    per_kind[g.node_name(n)].second += two.us[n];
    ++count[g.node_name(n)];
    total1 += one.us[n];
    total2 += two.us[n];
    if (per_node) {
      std::printf("%3zu %-20s %9.1f %9.1f  %s\n", n, g.node_name(n), one.min_us[n], two.min_us[n],
                  NodeShapes(g.node_context(n)).c_str());
    }
  }
  std::printf("\n%s: per-operator time of one Invoke (mean of %d)\n", name.c_str(), runs);
  std::printf("%-20s %6s %12s %7s %12s %8s\n", "operator", "nodes", "us", "share", "2 threads us",
              "speed-up");
  for (const auto& k : per_kind) {
    const double us = k.second.first;
    std::printf("%-20s %6d %12.1f %6.1f%% %12.1f %7.2fx\n", k.first.c_str(), count[k.first], us,
                100.0 * us / total1, k.second.second, us / k.second.second);
  }
  std::printf("%-20s %6zu %12.1f %7s %12.1f %7.2fx\n\n", "total", g.num_nodes(), total1, "", total2,
              total1 / total2);
}

// The whole process a user waits for: start the tool, map the model, build,
// allocate, one Invoke, print the report. Runs the built binary in a scratch
// directory holding the class map; reports the peak resident memory too.
void BM_Process(benchmark::State& state, std::string name) {
  char dir_template[] = "/tmp/fenwo_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string fixtures = FENWO_FIXTURES_DIR;
  const std::string map = std::string(dir) + "/fenwo_ac_yamnet_class_map.csv";
  {
    std::ifstream in(fixtures + "/yamnet_class_map.csv", std::ios::binary);
    std::ofstream out(map, std::ios::binary);
    out << in.rdbuf();
  }
  const std::string model = ModelPath(name);
  const std::string recording = fixtures + "/recordings/dog_bark.raw";
  long peak_kib = 0;
  long faults = 0;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd < 0 || dup2(null_fd, 1) < 0 || chdir(dir) != 0) _exit(127);
      execl(FENWO_TOOL_BINARY, FENWO_TOOL_BINARY, model.c_str(), recording.c_str(), "0.2",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the tool failed");
      break;
    }
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
    faults += usage.ru_minflt;
  }
  state.counters["peak_RSS_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["minor_faults"] =
      static_cast<double>(faults) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  std::remove(map.c_str());
  rmdir(dir);
}

// Start-up as a user's process pays it: map, build and allocate in a fresh
// process (engine_runner's "startup" stage), timed inside that process, so
// that nothing warmed by an earlier round in this one (the page cache
// aside) is reused. Reports the wall time, and as counters the CPU time
// (which a busy machine disturbs less) and the page faults.
void BM_FreshStartup(benchmark::State& state, std::string name) {
  const std::string model = ModelPath(name);
  long faults = 0;
  double cpu_ms = 0;
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(out[1], 1) < 0) _exit(127);
      close(out[0]);
      close(out[1]);
      execl(FENWO_RUNNER_BINARY, FENWO_RUNNER_BINARY, model.c_str(), "startup",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char text[128] = {};
    size_t got = 0;
    while (pid > 0 && got + 1 < sizeof(text)) {
      const ssize_t n = read(out[0], text + got, sizeof(text) - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(out[0]);
    int status = 0;
    long long ns = 0;
    long long cpu_ns = 0;
    long startup_faults = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 ||
        std::sscanf(text, "startup_ns %lld cpu_ns %lld minor_faults %ld", &ns, &cpu_ns,
                    &startup_faults) != 3) {
      state.SkipWithError("the runner failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
    cpu_ms += static_cast<double>(cpu_ns) * 1e-6;
    faults += startup_faults;
  }
  const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["cpu_ms"] = cpu_ms / runs;
  state.counters["minor_faults"] = static_cast<double>(faults) / runs;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"yamnet_v1", "yamnet_v2"}) {
    benchmark::RegisterBenchmark((std::string("Process/") + name).c_str(), BM_Process,
                                 std::string(name))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FreshStartup/") + name).c_str(), BM_FreshStartup,
                                 std::string(name))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Startup/") + name).c_str(), BM_Startup,
                                 std::string(name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("FirstInvoke/") + name).c_str(), BM_FirstInvoke,
                                 std::string(name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Invoke/") + name).c_str(), BM_Invoke,
                                 std::string(name))
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("ThreadSpeedup/") + name).c_str(), BM_ThreadSpeedup,
                                 std::string(name))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("ForkJoin", BM_ForkJoin)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  for (int threads : {1, 2}) {
    for (const std::vector<int64_t>& shape :
         std::vector<std::vector<int64_t>>{{1536, 32, 64}, {24, 512, 512}, {6, 1024, 1024}}) {
      benchmark::RegisterBenchmark("Int8GemmThreads", BM_Int8GemmThreads)
          ->Args({shape[0], shape[1], shape[2], threads})
          ->ArgNames({"rows", "depth", "units", "threads"})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (fenwo::Int8GemmKernel kernel : fenwo::int8_gemm_supported_kernels()) {
    const std::string kernel_name = fenwo::int8_gemm_kernel_name(kernel);
    for (const char* name : {"yamnet_v1", "yamnet_v2"}) {
      benchmark::RegisterBenchmark(("InvokeWithGemm/" + kernel_name + "/" + name).c_str(),
                                   BM_InvokeWithGemm, std::string(name), kernel)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("Int8Gemm/" + kernel_name).c_str(), BM_Int8Gemm, kernel)
        ->Args({1536, 32, 64})
        ->Args({384, 128, 128})
        ->Args({96, 256, 256})
        ->Args({24, 512, 512})
        ->Args({6, 1024, 1024})
        ->Args({96, 512, 257})
        ->Args({1, 1024, 521})
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"yamnet_v1", "yamnet_v2"}) PrintOperatorTable(name);
  return 0;
}
