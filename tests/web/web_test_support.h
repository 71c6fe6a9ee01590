// SPDX-License-Identifier: Apache-2.0
// What the web command's tests share: a temporary station (a database filled
// through the store's own API, a clips directory) and the command started on
// 127.0.0.1 at a port it chooses, stopped when the test ends.
#ifndef FENWO_TESTS_WEB_WEB_TEST_SUPPORT_H_
#define FENWO_TESTS_WEB_WEB_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "store/event_store.h"

namespace fenwo_test {

namespace fs = std::filesystem;

class Station {
 public:
  Station() {
    std::string pattern = testing::TempDir() + "fenwo_web_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directory(clips());
    std::string error;
    store_ = EventStore::open(db(), error);
    if (!store_ || !store_->beginRun("yamnet.tflite", "-", "--events", 1.7e9, error)) {
      ADD_FAILURE() << error;
    }
  }
  ~Station() {
    store_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string db() const { return (root_ / "station.db").string(); }
  std::string clips() const { return (root_ / "clips").string(); }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  EventStore& store() { return *store_; }
  void closeStore() { store_.reset(); }

  void write(const std::string& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // An event of `name` at wall-clock `time` (seconds since the epoch); its
  // store id is the number of events added so far.
  void addEvent(std::size_t index, const std::string& name, double time,
                const std::string& clip = "", const std::string& input = "mic") {
    Event event;
    event.input = input;
    event.classIndex = index;
    event.className = name;
    event.start = time - 1.7e9;
    event.end = event.start + 1.5;
    event.peak = 0.75f;
    event.peakTime = event.start;
    event.mean = 0.5;
    event.windows = 3;
    event.wallStart = time;
    event.clip = clip;
    std::string error;
    ASSERT_TRUE(store_->addEvent(event, error)) << error;
  }
  void setNow(const std::vector<NowClass>& classes, const std::vector<NowClass>& top = {},
              std::optional<double> levelDbfs = std::nullopt) {
    NowWindow window;
    window.input = "mic";
    window.classes = classes;
    window.top = top;
    window.levelDbfs = levelDbfs;
    window.wallStart = 1.7e9;
    window.secondsBehind = 0.125;
    std::string error;
    ASSERT_TRUE(store_->updateNow(window, error)) << error;
  }

 private:
  fs::path root_;
  std::unique_ptr<EventStore> store_;
};

// The web command, started with `args` after --db, on 127.0.0.1 at a free
// port unless `args` names another --listen.
class WebProcess {
 public:
  WebProcess(const std::string& db, std::vector<std::string> args) {
    std::vector<std::string> words = {FENWO_WEB_BINARY, "--db", db};
    bool listen = false;
    for (const std::string& arg : args) listen = listen || arg == "--listen";
    if (!listen) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    words.insert(words.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(FENWO_TEST_LAUNCHER, words);
    readListening();
  }
  ~WebProcess() { stop(); }

  // The note of a server that waits for its database ("fenwo-ac-web:
  // waiting for ..."), empty when it did not wait.
  const std::string& note() const { return note_; }
  // For a server that waits for its database: reads on until it listens;
  // true when it does.
  bool readListening() {
    const std::optional<std::string> line = process_->readLine();
    const std::string prefix = "fenwo-ac-web: listening on ";
    if (line && line->rfind(prefix, 0) == 0) {
      url_ = line->substr(prefix.size());
      port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    } else if (line && line->rfind("fenwo-ac-web: waiting for ", 0) == 0) {
      note_ = *line;
    }
    return started();
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& url() const { return url_; }
  // Ends the server as a service manager would; its exit status.
  int stop() {
    if (!stopped_) {
      process_->signal(SIGTERM);
      stopped_ = true;
    }
    return process_->wait();
  }
  // For a server that refused to start.
  int wait() { return process_->wait(); }
  std::string errorText() { return process_->errorText(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::string note_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace fenwo_test

#endif  // FENWO_TESTS_WEB_WEB_TEST_SUPPORT_H_
