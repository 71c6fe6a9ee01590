// SPDX-License-Identifier: Apache-2.0
// fenwo-ac-web: serves a station's event database (written by
// fenwo-ac-stream --db) as pages, a JSON API and metrics, read-only.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "commands/station_config.h"
#include "web/store_reader.h"
#include "web/web_options.h"
#include "web/web_server.h"

namespace {

constexpr char kProgram[] = "fenwo-ac-web";
// Exit statuses: the database, the address or TLS failed; the command line
// is wrong.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

struct Options {
  std::string db;
  std::string now;
  WebOptions web;
};

void complain(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
}

int run(const Options& options) {
  std::string error;
  WebSettings settings;
  const WebOptionsStatus status = webSettingsFrom(
      options.web, settings,
      [](const std::string& note) { std::fprintf(stderr, "%s: %s\n", kProgram, note.c_str()); },
      error);
  if (status != WebOptionsStatus::kOk) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return status == WebOptionsStatus::kUsageError ? kUsageError : kFailed;
  }
  const ListenAddress& address = settings.listen;

  // SIGINT and SIGTERM end the wait for the database, then the server
  // through one watching thread; every other thread, the server's own
  // included, has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The stream creates the database; started beside it (a board's start-up
  // lines, a service manager), this command may come first. It then waits,
  // looking once a second, for the file and its tables.
  std::unique_ptr<StoreReader> reader;
  for (bool noted = false;;) {
    bool notYet = false;
    reader = StoreReader::open(options.db, error, &notYet, options.now);
    if (reader) break;
    if (!notYet) {
      complain(options.db, error);
      return kFailed;
    }
    if (!noted) {
      std::printf("%s: waiting for %s: %s\n", kProgram, options.db.c_str(), error.c_str());
      std::fflush(stdout);
      noted = true;
    }
    struct timespec second {
      1, 0
    };
    if (sigtimedwait(&stopSignals, nullptr, &second) > 0) return 0;
  }

  const std::unique_ptr<WebServer> server = WebServer::create(*reader, settings, error);
  if (!server) {
    complain("--tls-cert", error);
    return kFailed;
  }
  int port = 0;
  if (!server->bind(port, error)) {
    complain("--listen", error);
    return kFailed;
  }
  std::thread watcher([&server, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->stop();
  });
  const bool ipv6 = address.host.find(':') != std::string::npos;
  std::printf("%s: listening on %s://%s%s%s:%d\n", kProgram,
              options.web.tlsCert.empty() ? "http" : "https", ipv6 ? "[" : "", address.host.c_str(),
              ipv6 ? "]" : "", port);
  std::fflush(stdout);
  const bool served = server->serve();
  // The watcher still waits when serving ended by itself: wake it.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  if (!served) {
    complain("--listen", "the server stopped on an error");
    return kFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Serves a station's event database (written by fenwo-ac-stream --db) read-only: pages "
      "for what is heard now, the events and each day, a JSON API under /api/ and /metrics.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + FENWO_VERSION);
  app.add_option("--db", options.db, "the event database (SQLite)")->required();
  app.add_option("--now", options.now,
                 "the file fenwo-ac-stream --now keeps what is heard now in (default: "
                 "DB-now beside the database)");
  app.add_option("--clips", options.web.clips,
                 "directory of the events' clips (fenwo-ac-stream --clips), served by event id");
  app.add_option("--listen", options.web.listen,
                 "ADDRESS:PORT to listen on ([IPv6]:PORT; port 0: any free port)")
      ->capture_default_str();
  app.add_option("--password-file", options.web.passwordFile,
                 "file whose first line is the password of HTTP Basic authentication "
                 "(required beyond loopback)");
  app.add_option("--tls-cert", options.web.tlsCert, "PEM certificate (chain): serve HTTPS");
  app.add_option("--tls-key", options.web.tlsKey, "PEM private key of --tls-cert");
  app.add_option("--class-map", options.web.classMap,
                 "class map CSV: class= of /events and /api/events knows every class (default: "
                 "the classes with events); names in any case, as fenwo-ac-stream --classes");
  const std::shared_ptr<StationConfig> config = addStationConfig(app, "web");
  if (const std::optional<int> status =
          parseWithSettings(app, *config, argc, argv, kProgram, kUsageError)) {
    return *status;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return kFailed;
  }
}
