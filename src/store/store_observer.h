// SPDX-License-Identifier: Apache-2.0
// What a run finds, written to the store: the events that close together
// committed together, and each window's classes as what is heard now. A write that fails is
// said once on standard error and makes the run's exit status a failure;
// classification goes on.
#ifndef FENWO_AC_03_SRC_STORE_STORE_OBSERVER_H_
#define FENWO_AC_03_SRC_STORE_STORE_OBSERVER_H_

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "events/run_observer.h"
#include "store/event_store.h"

class StoreObserver : public RunObserver {
 public:
  // How many of the window's highest scores the state of now keeps.
  static constexpr std::size_t kNowTop = 5;

  // `store` and `names` must outlive the observer.
  StoreObserver(EventStore& store, const std::vector<std::string>& names, std::string program)
      : store_(store), names_(names), program_(std::move(program)) {}

  void windowClassified(const WindowRecord& record, std::size_t scoreCount) override {
    NowWindow now;
    now.input = *record.input;
    now.start = record.start;
    now.end = record.end;
    now.wallStart = record.wallStart;
    now.secondsBehind = record.secondsBehind;
    for (std::size_t index : record.classes) {
      now.classes.push_back({index, names_[index], record.scores[index]});
    }
    // The highest scores, shown or not: what the page greys under the
    // threshold.
    const std::size_t count = std::min(scoreCount, names_.size());
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    const std::size_t top = std::min(kNowTop, count);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                      [&](std::size_t a, std::size_t b) {
                        return record.scores[a] > record.scores[b] ||
                               (record.scores[a] == record.scores[b] && a < b);
                      });
    for (std::size_t i = 0; i < top; ++i) {
      const std::size_t index = order[i];
      const bool shown =
          std::find(record.classes.begin(), record.classes.end(), index) != record.classes.end();
      now.top.push_back({index, names_[index], record.scores[index], shown});
    }
    now.levelDbfs = record.levelDbfs;
    std::string error;
    if (!store_.updateNow(now, error)) fail(error);
  }

  void eventChanged(const Event& event) override {
    if (event.state == EventState::kClosed) closed_.push_back(event);
  }

  // Events that closed together are committed together, before their
  // records are printed.
  void eventsSettled() override {
    if (closed_.empty()) return;
    std::string error;
    if (!store_.addEvents(closed_.data(), closed_.size(), error)) fail(error);
    closed_.clear();
  }

  void audioLost(const std::string& input, double fromWallClock, double seconds) override {
    std::string error;
    if (!store_.addGap(input, fromWallClock, seconds, error)) fail(error);
  }

  bool failed() const { return failed_; }

 private:
  void fail(const std::string& error) {
    if (!failed_) std::fprintf(stderr, "%s: --db: %s\n", program_.c_str(), error.c_str());
    failed_ = true;
  }

  EventStore& store_;
  const std::vector<std::string>& names_;
  std::string program_;
  bool failed_ = false;
  std::vector<Event> closed_;
};

#endif  // FENWO_AC_03_SRC_STORE_STORE_OBSERVER_H_
