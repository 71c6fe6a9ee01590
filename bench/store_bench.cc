// SPDX-License-Identifier: Apache-2.0
// Weeks of a busy station: a store holding two million events (about three
// weeks at four events a minute, day and night), and each page and API
// request of the web command timed against it, over HTTP on loopback as a
// browser or a Prometheus scrape would ask.
//
//   store_bench [--events=N] [--store=PATH] [benchmark options]
//
// The filled store is kept at PATH (default: $TMPDIR/fenwo-store-bench-N.db)
// and reused while it holds N events: filling takes a minute.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/wall_clock.h"
#include "store/event_store.h"
#include "web/httplib_timeouts.h"
#include "web/store_reader.h"
#include "web/web_server.h"

namespace {

// Fills an event store with synthetic detections, or reuses one whose event count already matches,
// then serves it from a background thread and registers one benchmark per request target. Control
// runs from main through fill, when needed, to the server's bind and serve, and then to the
// benchmark library, which calls get for each target. The benchmarks find the server through the
// global station pointer, so it must be set before they run and the server must outlive them.
constexpr double kDaySeconds = 86400.0;

// Classes as a station hears them: a few often, most rarely.
std::vector<std::pair<std::size_t, std::string>> stationClasses() {
  // The order sets the frequency, not the class index: fill weights position i by 1/(1+i). The
  // weights sum to about 3.6, so Speech gets about 28% of the events, Dog (third) about 9% and
  // Gunshot (seventeenth) about 1.6%.
  return {{0, "Speech"},
          {67, "Animal"},
          {69, "Dog"},
          {70, "Bark"},
          {106, "Bird"},
          {111, "Bird vocalization, bird call, song"},
          {137, "Music"},
          {288, "Water"},
          {289, "Rain"},
          {300, "Vehicle"},
          {313, "Car"},
          {327, "Train"},
          {390, "Siren"},
          {494, "Silence"},
          {500, "Inside, small room"},
          {383, "Alarm"},
          {427, "Gunshot, gunfire"},
          {58, "Applause"},
          {38, "Snoring"},
          {384, "Typing"}};
}

bool fill(const std::string& path, std::int64_t count, std::string& error) {
  // The file at the path is deleted, whatever it holds. The -wal and -shm files go with it, so
  // that no leftover log is applied to the new database.
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
  std::unique_ptr<EventStore> store = EventStore::open(path, error);
  if (!store) return false;
  const double end = wallClockNow();
  const double start = end - 21 * kDaySeconds;
  if (!store->beginRun("yamnet_v1.tflite", "default", "--events --db", start, error)) return false;
  const auto classes = stationClasses();
  // The fixed seed repeats the same choice of classes and lengths on each fill; only the
  // wall-clock times move.
  std::mt19937_64 random(1);
  std::vector<double> weights;
  for (std::size_t i = 0; i < classes.size(); ++i) weights.push_back(1.0 / (1.0 + i));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_real_distribution<double> length(0.975, 12.0);
  std::vector<Event> batch;
  // With two million events, 21 days give 1814400 / 2000000 = 0.9072 s between starts. The
  // shortest event lasts 0.975 s, so neighbours overlap.
  const double step = (end - start) / static_cast<double>(count);
  for (std::int64_t i = 0; i < count; ++i) {
    const auto& [index, name] = classes[pick(random)];
    Event e;
    e.input = "default";
    e.classIndex = index;
    e.className = name;
    // Start, end and peak times count from the start of the run; wallStart below adds the run's
    // own wall time.
    e.start = static_cast<double>(i) * step;
    e.end = e.start + length(random);
    e.peak = 0.75f;
    e.peakTime = e.start;
    e.mean = 0.5;
    e.windows = 4;
    e.wallStart = start + e.start;
    e.clip = "2026-12-01T061203.412_" + std::to_string(i) + ".flac";
    e.clipOffset = 1.0;
    batch.push_back(e);
    // The second condition writes the last, partial batch: 25000 events go out as 10000, 10000 and
    // 5000.
    if (batch.size() == 10000 || i + 1 == count) {
      if (!store->addEvents(batch.data(), batch.size(), error)) return false;
      batch.clear();
    }
  }
  NowWindow now;
  now.input = "default";
  now.wallStart = end;
  now.classes = {{0, "Speech", 0.5f}};
  return store->updateNow(now, error) && store->endRun(end, error);
}

// Members are destroyed in reverse order, so the server goes before the reader it was created on.
// The thread must be joined before that, since destroying a joinable std::thread ends the program.
struct Station {
  std::unique_ptr<StoreReader> reader;
  std::unique_ptr<WebServer> server;
  std::thread thread;
  int port = 0;
};

Station* station = nullptr;

void get(benchmark::State& state, const std::string& target) {
  httplib::Client client("127.0.0.1", station->port);
  setClientTimeouts(client, 60000);
  for (auto _ : state) {
    const httplib::Result result = client.Get(target);
    // A failed request has no response to look at, so the result is tested before its status. The
    // loop must be left after SkipWithError.
    if (!result || result->status != 200) {
      state.SkipWithError((target + ": no answer 200").c_str());
      break;
    }
    benchmark::DoNotOptimize(result->body.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t count = 2000000;
  std::string path;
  // benchmark::Initialize expects the program name first, as in argv.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) {
      count = std::atoll(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--store=", 8) == 0) {
      path = argv[i] + 8;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    path =
        std::string(tmp ? tmp : "/var/tmp") + "/fenwo-store-bench-" + std::to_string(count) + ".db";
  }
  std::string error;
  bool ready = false;
  // The reader lives only inside this if, so it is closed before fill deletes the file. If opening
  // or counting fails, or an interrupted fill left too few events, the totals differ and the store
  // is filled again.
  if (std::unique_ptr<StoreReader> reader = StoreReader::open(path, error)) {
    std::vector<ClassCount> counts;
    std::int64_t events = 0;
    if (reader->classCounts(counts, error)) {
      for (const ClassCount& c : counts) events += c.count;
    }
    ready = events == count;
  }
  if (!ready) {
    std::fprintf(stderr, "store_bench: filling %s with %lld events\n", path.c_str(),
                 static_cast<long long>(count));
    const auto began = std::chrono::steady_clock::now();
    if (!fill(path, count, error)) {
      std::fprintf(stderr, "store_bench: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "store_bench: filled in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  Station s;
  s.reader = StoreReader::open(path, error);
  WebSettings settings;
  settings.listen.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; bind stores it in s.port, where get reads it.
  settings.listen.port = 0;
  settings.listen.loopback = true;
  // The order of the tests matters: the reader is dereferenced only once it is known to exist, and
  // the server likewise.
  if (!s.reader || !(s.server = WebServer::create(*s.reader, settings, error)) ||
      !s.server->bind(s.port, error)) {
    std::fprintf(stderr, "store_bench: %s\n", error.c_str());
    return 1;
  }
  s.thread = std::thread([&s] { s.server->serve(); });
  station = &s;

  // A day in the middle of the three weeks, by the server's local time.
  const std::time_t middle = static_cast<std::time_t>(wallClockNow() - 10 * kDaySeconds);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&middle));
  // The last hour; at the default spacing a freshly filled store has about 3600 / 0.9072, or 3968,
  // events in it.
  const std::string since = std::to_string(static_cast<long long>(wallClockNow() - 3600));
  const std::vector<std::string> targets = {
      "/",
      "/events",
      "/events?class=69",
      "/events?class=427",
      "/events?before=1000000",
      "/events?class=69&before=1000000",
      "/class/0",
      "/class/69",
      "/class/427",
      std::string("/events?day=") + day,
      "/day",
      std::string("/day?day=") + day,
      "/api/now",
      "/api/events",
      "/api/events?class=69",
      "/api/events?class=427&limit=1000",
      "/api/events?since=" + since,
      std::string("/api/day?day=") + day,
      "/api/classes",
      "/metrics",
  };
  for (const std::string& target : targets) {
    // The lambda runs later, from RunSpecifiedBenchmarks, so it keeps its own copy of the target.
    benchmark::RegisterBenchmark(("GET " + target).c_str(), [target](benchmark::State& state) {
      get(state, target);
    })->Unit(benchmark::kMillisecond);
  }
  int argcRest = static_cast<int>(rest.size());
  benchmark::Initialize(&argcRest, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  // Stopping comes first: join waits for serve to return.
  s.server->stop();
  s.thread.join();
  return 0;
}
