// SPDX-License-Identifier: Apache-2.0
// A writer for the store's tests: opens DB, begins a run, stores COUNT
// closed events and one now row, saying "committed N" after each event, then
// "holding" and waits to be killed, as a station killed mid-run would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/event_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_writer_helper DB COUNT\n");
    return 2;
  }
  std::string error;
  const std::unique_ptr<EventStore> store = EventStore::open(argv[1], error);
  if (!store) {
    std::fprintf(stderr, "store_writer_helper: %s\n", error.c_str());
    return 1;
  }
  if (!store->beginRun("helper.tflite", "-", "--events", 1.7e9, error)) return 1;
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    Event event;
    event.input = "-";
    event.classIndex = static_cast<std::size_t>(i % 7);
    event.className = "class " + std::to_string(i % 7);
    event.start = i;
    event.end = i + 0.975;
    event.peak = 0.5f;
    event.mean = 0.4;
    event.windows = 1;
    event.wallStart = 1.7e9 + i;
    if (!store->addEvent(event, error)) {
      std::fprintf(stderr, "store_writer_helper: %s\n", error.c_str());
      return 1;
    }
    std::printf("committed %d\n", i + 1);
    std::fflush(stdout);
  }
  NowWindow window;
  window.input = "-";
  window.classes = {{0, "Speech", 0.75f}};
  if (!store->updateNow(window, error)) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  for (;;) pause();
}
