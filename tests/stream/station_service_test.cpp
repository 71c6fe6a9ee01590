// SPDX-License-Identifier: Apache-2.0
// The station's settings file as both programs read it (sections, the
// command line winning, errors naming the file, the line and the key), and
// what the stream tells systemd (readiness, watchdog pings, stopping).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "run/service_notifier.h"
#include "commands/station_config.h"

namespace {

// Tests, inside one process, how a settings file and a command line combine into option values,
// and which datagrams the notifier sends. For the settings, a test writes a file, parse() runs
// CLI11 over it together with the arguments, and the test looks at the values or the message that
// come back. For the notifier, NotifySocket puts a real local socket behind NOTIFY_SOCKET and
// hands back what arrived. The notifier tests share the process's environment, so each sets or
// clears variables before it makes a notifier.
std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A few options of each program, as they declare them.
struct Settings {
  std::string db;
  std::string clips;
  // Differs from the 0.25 and 0.5 the tests expect, so a match shows that the value was read.
  float threshold = 0.3f;
  bool events = false;
  std::vector<std::string> classes;
  std::string listen = "127.0.0.1:8080";
};

struct Parsed {
  bool ok = false;
  std::string error;  // the settings file's message, or CLI11's
  Settings settings;
};

// Declares the shared options and those of one program, parses, and returns the outcome instead of
// throwing. A section other than "stream" gets the web program's options.
Parsed parse(const std::string& section, const std::string& file,
             std::vector<std::string> arguments) {
  // The options write through references into this object, so it is declared before the app and
  // outlives it.
  Parsed parsed;
  CLI::App app{"test", "test"};
  app.add_option("--db", parsed.settings.db);
  app.add_option("--clips", parsed.settings.clips);
  if (section == "stream") {
    app.add_option("--threshold", parsed.settings.threshold)->check(CLI::Range(0.0f, 1.0f));
    app.add_flag("--events", parsed.settings.events);
    // Each --classes takes one word, and TakeAll keeps the values of repeated ones instead of just
    // one.
    app.add_option("--classes", parsed.settings.classes)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    app.add_option("--listen", parsed.settings.listen);
  }
  // Kept until after the parse, because settingsFileError() needs it to explain a failure.
  const auto config = addStationConfig(app, section);
  // Must come before argv is built: inserting moves the strings, and pointers taken earlier would
  // dangle.
  arguments.insert(arguments.begin(), {"--config", file});
  std::vector<char*> argv{const_cast<char*>("test")};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
    parsed.ok = true;
  } catch (const CLI::ParseError& e) {
    parsed.error =
        settingsFileError(app, *config, e, std::vector<std::string>(argv.begin() + 1, argv.end()));
    // An empty answer means the settings file was not at fault. The prefix lets a test tell such
    // errors from the file's own.
    if (parsed.error.empty()) parsed.error = std::string("cli: ") + e.what();
  }
  return parsed;
}

// Holds a bare and a quoted value at the top, and a class name with a comma that must stay one
// name.
const char kStation[] =
    "# the station\n"
    "db = /var/lib/fenwo-ac/events.db\n"
    "clips = \"/var/lib/fenwo-ac/clips\"\n"
    "\n"
    "[stream]\n"
    "threshold = 0.25\n"
    "events = true\n"
    "classes = [\"Dog\", \"Child speech, kid speaking\"]\n"
    "\n"
    "[web]\n"
    "listen = 0.0.0.0:8081\n";

// Each run also has to pass over the other program's section, whose keys it does not declare.
TEST(StationConfig, EachProgramReadsTheTopAndItsOwnSection) {
  const std::string file = writeFile("station.conf", kStation);
  const Parsed stream = parse("stream", file, {});
  ASSERT_TRUE(stream.ok) << stream.error;
  EXPECT_EQ(stream.settings.db, "/var/lib/fenwo-ac/events.db");
  EXPECT_EQ(stream.settings.clips, "/var/lib/fenwo-ac/clips");
  EXPECT_FLOAT_EQ(stream.settings.threshold, 0.25f);
  EXPECT_TRUE(stream.settings.events);
  EXPECT_EQ(stream.settings.classes,
            (std::vector<std::string>{"Dog", "Child speech, kid speaking"}));

  const Parsed web = parse("web", file, {});
  ASSERT_TRUE(web.ok) << web.error;
  EXPECT_EQ(web.settings.db, "/var/lib/fenwo-ac/events.db");
  EXPECT_EQ(web.settings.listen, "0.0.0.0:8081");
}

TEST(StationConfig, TheCommandLineWins) {
  const std::string file = writeFile("station.conf", kStation);
  const Parsed stream =
      parse("stream", file, {"--threshold", "0.5", "--db", "/tmp/other.db", "--classes", "Cat"});
  ASSERT_TRUE(stream.ok) << stream.error;
  EXPECT_FLOAT_EQ(stream.settings.threshold, 0.5f);
  EXPECT_EQ(stream.settings.db, "/tmp/other.db");
  // The file's two classes are replaced, not added to, although the option collects repeated
  // values.
  EXPECT_EQ(stream.settings.classes, std::vector<std::string>{"Cat"});
  EXPECT_EQ(stream.settings.clips, "/var/lib/fenwo-ac/clips");
}

TEST(StationConfig, ErrorsNameTheFileTheLineAndTheKey) {
  struct Case {
    const char* section;
    const char* text;
    const char* message;  // after "FILE:"
  };
  const Case cases[] = {
      // A key no program has, at the top and in a section.
      {"stream", "db = a.db\nloud = yes\n", "2: loud: unknown key"},
      {"stream", "db = a.db\n[stream]\n# note\nthreshhold = 0.2\n", "4: threshhold: unknown key"},
      // A program's key at the top is the other program's error.
      {"web", "threshold = 0.2\n", "1: threshold: unknown key"},
      {"stream", "listen = 127.0.0.1:80\n", "1: listen: unknown key"},
      // A section no program reads.
      {"stream", "db = a.db\n\n[steam]\nthreshold = 0.2\n", "3: [steam]: unknown section"},
      // Values the options refuse.
      {"stream", "[stream]\nevents = true\nthreshold = loud\n", "3: threshold: "},
      {"stream", "[stream]\nthreshold = 1.5\n", "2: threshold: "},
      {"stream", "[stream]\nevents = maybe\n", "2: events: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = writeFile("bad.conf", c.text);
    const Parsed parsed = parse(c.section, file, {});
    ASSERT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error.rfind(file + ":" + c.message, 0), 0u) << parsed.error;
  }
}

// The file is valid here, so the failure must come through parse()'s "cli: " branch.
TEST(StationConfig, ABadValueOnTheCommandLineIsNotTheFilesError) {
  const std::string file = writeFile("station.conf", kStation);
  const Parsed parsed = parse("stream", file, {"--threshold", "loud"});
  ASSERT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.error.rfind("cli: ", 0), 0u) << parsed.error;
}

TEST(StationConfig, AMissingFileIsNamed) {
  const Parsed parsed = parse("web", testing::TempDir() + "absent.conf", {});
  ASSERT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.error, testing::TempDir() + "absent.conf: cannot read the settings file");
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    // The process id keeps test processes running at the same time from sharing a socket.
    path_ = testing::TempDir() + "notify-" + std::to_string(getpid());
    // bind fails on a path that exists, such as one left by a run that ended early.
    unlink(path_.c_str());
    // Non-blocking, so that messages() ends when the queue is empty instead of waiting.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address and the byte held back provide it.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
  }
  // Takes the waiting datagrams out of the queue, one string for each, in the order sent. A second
  // call returns only what came since.
  std::vector<std::string> messages() {
    std::vector<std::string> received;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      received.emplace_back(buffer, n);
    return received;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

#if FENWO_HAVE_LIBSYSTEMD
TEST(ServiceNotifier, ReadyOncePingsThrottledStoppingOnce) {
  NotifySocket socket;
  // In microseconds: 30 s.
  setenv("WATCHDOG_USEC", "30000000", 1);
  // systemd's watchdog variables apply to the process this one names; without it they apply to
  // whichever process reads them.
  unsetenv("WATCHDOG_PID");
  WindowRecord record;
  {
    // A long interval: one ping however many windows.
    ServiceNotifier notifier(std::chrono::hours(1));
    notifier.ready("hw:1,0");
    notifier.ready("hw:1,0");
    // The first window pings at once and the other 49 fall within the hour.
    for (int i = 0; i < 50; ++i) notifier.windowClassified(record, 0);
    notifier.stopping();
    notifier.stopping();
    EXPECT_EQ(notifier.pings(), 1u);
  }
  // Exactly three datagrams: the repeated ready() and stopping() calls add none.
  EXPECT_EQ(socket.messages(),
            (std::vector<std::string>{"READY=1\nSTATUS=classifying hw:1,0", "WATCHDOG=1",
                                      "STOPPING=1\nSTATUS=stopping"}));
  {
    // No interval: a ping per window.
    ServiceNotifier notifier(std::chrono::milliseconds(0));
    for (int i = 0; i < 5; ++i) notifier.windowClassified(record, 0);
    EXPECT_EQ(notifier.pings(), 5u);
  }
  unsetenv("WATCHDOG_USEC");
}

TEST(ServiceNotifier, NoWatchdogNoPings) {
  NotifySocket socket;
  unsetenv("WATCHDOG_USEC");
  ServiceNotifier notifier(std::chrono::milliseconds(0));
  WindowRecord record;
  // Comes before ready() and still must send nothing, so READY=1 is the only message.
  notifier.windowClassified(record, 0);
  notifier.ready("-");
  EXPECT_EQ(notifier.pings(), 0u);
  EXPECT_EQ(socket.messages(), std::vector<std::string>{"READY=1\nSTATUS=classifying -"});
}
#endif

TEST(ServiceNotifier, OutsideSystemdNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  // The watchdog is asked for, so the absent socket alone has to keep the ping count at 0.
  setenv("WATCHDOG_USEC", "30000000", 1);
  ServiceNotifier notifier(std::chrono::milliseconds(0));
  WindowRecord record;
  notifier.ready("-");
  notifier.windowClassified(record, 0);
  notifier.stopping();
  EXPECT_EQ(notifier.pings(), 0u);
  unsetenv("WATCHDOG_USEC");
}

}  // namespace
