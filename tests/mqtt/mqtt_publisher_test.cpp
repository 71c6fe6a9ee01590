// SPDX-License-Identifier: Apache-2.0
// The MQTT stage against a real broker: Debian's mosquitto, started here on
// 127.0.0.1 at a free port with a configuration under a temporary directory,
// and stopped here. The stage runs in mqtt_driver (a process of its own, so
// that it can be killed and its last will seen); an in-process libmosquitto
// subscriber records what the broker delivers.
#include "mqtt/mqtt_publisher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/now_file.h"
#include "stream/paced_pipe.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: the driver may run under an emulator, and reconnection backs off.
constexpr auto kDeadline = std::chrono::seconds(40);

// Splits on any white space; blank text gives an empty list. An empty FENWO_TOOL_LAUNCHER
// therefore adds nothing in front of the program, and the live-input test takes an empty list to
// mean a native run.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Returns the first executable match, or "" when there is none, which SetUp turns into a skip. The
// sbin directories are added at the end because the broker may be installed there while a normal
// user's PATH leaves them out.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Binds with port 0, so that the kernel picks a free port, and reads the choice back with
// getsockname. The socket is closed again because the broker must bind the port itself; nothing
// holds the port in between. Returns 0 when a step fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A bare TCP connect, closed at once: it shows that something listens on the port, without any
// MQTT or TLS exchange.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls every 50 ms until done() holds or the limit has passed. The condition is tested before the
// clock, so one that already holds succeeds even with a zero limit. done() may run many times and
// must bear being repeated. The steady clock keeps changes of the wall clock from stretching or
// cutting the wait.
bool waitUntil(const std::function<bool()>& done, Clock::duration limit = kDeadline) {
  Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A file that does not exist yet reads as empty. Driver's polling relies on this, since it may
// look before the child has created its output files.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode is set. The explicit chmod makes the mode exact whatever the umask, also for a file that
// already existed. The default is private; the settings test passes 0644 to get a password file
// that must be refused.
void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A child process, its standard input a pipe when asked, its output in files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
          bool pipeInput) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the programs started here; only the copy that dup2
    // puts on descriptor 0 survives. If a child kept a write end, its input would never end after
    // closeInput(). When the pipe cannot be made, pid_ stays -1 and started() is false.
    if (pipeInput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (pipeInput) ::dup2(pipeFds[0], 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      // execvp needs the closing null pointer. It returns only on failure, and the child then
      // leaves with 127 through _exit, which runs none of the exit handlers and flushes none of
      // the buffers copied from the test process.
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pipeInput) {
      ::close(pipeFds[0]);
      // The parent keeps the write end alone, so closing it is what gives the child its end of
      // input.
      input_ = pipeFds[1];
    }
  }
  // Kills and reaps a child that is still running, so that a test left early by a failed assertion
  // leaves no process behind. After wait() pid_ is -1 and there is nothing to kill.
  ~Process() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True once the fork worked, even if the program could not be executed; that case shows up as
  // exit status 127 from wait().
  bool started() const { return pid_ > 0; }
  int input() const { return input_; }
  // The assertion returns from this function only, not from the test that called it; the failure
  // is recorded and the test goes on.
  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    // Forgetting the descriptor makes a second call harmless: the destructor calls this again
    // after Driver::finish(), when the number may already belong to another file.
    input_ = -1;
  }
  void signal(int number) {
    // The guard matters: kill() with pid -1 would signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(Clock::duration limit = kDeadline) {
    if (pid_ <= 0) return -1;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended and been
    // reaped. On a timeout the child is killed and reaped by a blocking call, so no zombie stays.
    bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // The pid is reaped and may be given to another process, so neither signal() nor the
    // destructor may use it again.
    pid_ = -1;
    // A child ended by a signal gives -1 too, even when it ended in time.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Runs a helper program (openssl, mosquitto_passwd) to its end.
bool run(const std::vector<std::string>& argv, const fs::path& log) {
  // Standard output goes to the log and standard error beside it, in a file with ".err" added.
  // Both are truncated on each call, so they show the last command only.
  Process process(argv, log, log.string() + ".err", false);
  return process.wait() == 0;
}

// Owns a fresh directory for as long as the object lives. In the tests it is declared before the
// broker and the processes that write into it, and so is removed after they have stopped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "fenwo-mqtt-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it needs the string's own buffer. On failure
    // path_ stays empty; SetUp asserts that it is not.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    // With an error code remove_all reports a failure here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    // FENWO_KEEP_TEST_DIRS=1 keeps the broker's configuration and logs.
    if (!path_.empty() && !std::getenv("FENWO_KEEP_TEST_DIRS")) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One extra TLS port of the broker, with the files it presents: its certificate and key, and the
// CA file named in the configuration.
struct TlsListener {
  int port = 0;
  fs::path ca, cert, key;
};

// mosquitto on 127.0.0.1: a plain listener, and a TLS one when asked. Its
// persistence file keeps retained messages and persistent sessions across
// stop() and start().
class Broker {
 public:
  // Picks the port and writes the configuration, but starts nothing. Port and directory stay fixed
  // for the object's life, so a broker stopped and started again comes back at the same address
  // with its stored sessions.
  Broker(const fs::path& dir, std::optional<fs::path> passwordFile = std::nullopt,
         const std::vector<TlsListener>& tls = {})
      : dir_(dir), port_(freePort()) {
    std::ostringstream config;
    config << "listener " << port_ << " 127.0.0.1\n";
    // In mosquitto's configuration the certificate settings belong to the listener named last, so
    // each group has to follow its own listener line. All listeners feed one broker: a subscriber
    // on the plain port sees what arrives over TLS.
    for (const TlsListener& listener : tls) {
      config << "listener " << listener.port << " 127.0.0.1\n"
             << "cafile " << listener.ca.string() << "\ncertfile " << listener.cert.string()
             << "\nkeyfile " << listener.key.string() << "\n";
    }
    if (passwordFile) {
      config << "allow_anonymous false\npassword_file " << passwordFile->string() << "\n";
    } else {
      config << "allow_anonymous true\n";
    }
    // Run as root (CI), mosquitto would otherwise change to its own user and
    // lose the temporary directory.
    config << "user root\npersistence true\npersistence_location " << dir.string() << "/\n"
           << "log_type all\n";
    writeFile(dir / "broker.conf", config.str());
  }
  ~Broker() { stop(); }

  int port() const { return port_; }
  bool start() {
    // Each start logs to a file of its own, broker1.log and then broker2.log, so a restart does
    // not wipe the log of the first run.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{findProgram("mosquitto"), "-c", (dir_ / "broker.conf").string()},
        dir_ / "broker.out", dir_ / ("broker" + std::to_string(++starts_) + ".log"), false);
    // Returns only when the plain port accepts connections, so a client started next is not turned
    // away. TLS ports are not waited for; the TLS test does that itself.
    return process_->started() && waitUntil([&] { return portAccepts(port_); });
  }
  void stop() {
    if (!process_) return;
    // SIGTERM lets mosquitto shut down in order and write its persistence file. Waiting for its
    // end matters as much: the next start() needs the port free and the file complete.
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
  }
  // Rereads the password file.
  void reload() {
    // Returns at once, without knowing when the broker has read the file; callers have to wait for
    // the effect.
    if (process_) process_->signal(SIGHUP);
  }

 private:
  fs::path dir_;
  int port_;
  int starts_ = 0;
  std::unique_ptr<Process> process_;
};

// One message as the broker delivered it. mid is the broker's message id, which stays 0 for QoS 0.
// retained is set on a stored message handed over on subscribing, and clear when the message
// reaches a subscription that was already there.
struct Message {
  int mid;
  std::string topic;
  std::string payload;
  bool retained;
};

// Subscribes to '#' and records every message; reconnects by itself. A
// persistent session (QoS 1) has the broker keep what arrives while it is
// away. The constructor returns once the broker has acknowledged the
// subscription (or refused the connection), so that nothing a publisher
// started afterwards sends can pass unseen.
class Subscriber {
 public:
  Subscriber(int port, const std::string& id, bool persistent, const std::string& user = "",
             const std::string& password = "") {
    mosquitto_lib_init();
    // The second argument asks for a clean session, hence the negation. The callbacks are C
    // function pointers that cannot capture, so they get the object back through the last
    // argument.
    mosq_ = mosquitto_new(id.c_str(), !persistent, this);
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    // A fixed delay of one second, so the subscriber is soon back after a broker restart.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0) {
        // Subscribing here, and not once after the connect call, repeats the subscription on each
        // reconnection, which a clean session needs as the broker has forgotten it.
        mosquitto_subscribe(m, nullptr, "#", 1);
      } else {
        // A refused connection also counts as ready; otherwise the constructor would sit out the
        // whole deadline.
        static_cast<Subscriber*>(self)->ready_ = true;
      }
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Subscriber*>(self)->ready_ = true;
    });
    // Runs on libmosquitto's own thread while the test reads the list from another, hence the
    // mutex here and the atomic ready_.
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* subscriber = static_cast<Subscriber*>(self);
      // Copied by length, as a payload carries no terminating zero, and copied at once, as the
      // library frees the message after the callback.
      Message message{m->mid, m->topic,
                      std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain};
      std::lock_guard<std::mutex> lock(subscriber->mutex_);
      // A broker restarted with a persistent session sends again what it had
      // not seen acknowledged, with the same message id: not a new message.
      for (const Message& earlier : subscriber->messages_) {
        // The id alone does not identify a message: QoS 0 messages all have id 0, and a broker
        // reuses ids once they are acknowledged. With topic and payload compared too, a class's
        // OFF, ON, OFF under three ids is kept as three messages.
        if (m->qos > 0 && earlier.mid == message.mid && earlier.topic == message.topic &&
            earlier.payload == message.payload) {
          return;
        }
      }
      subscriber->messages_.push_back(std::move(message));
    });
    // The asynchronous form leaves the connecting to the loop thread started next. The callbacks
    // are set before that, so no early event is missed.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
    waitUntil([this] { return ready_.load(); });
  }
  ~Subscriber() {
    // The order matters: disconnecting lets the loop end, stopping joins its thread, and only then
    // may the handle be freed, since the callbacks use both it and this object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  // Returns a copy taken under the lock, in order of arrival, so that callers can walk it while
  // new messages come in. on() and waitFor() go through here and must not be called with mutex_
  // held.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<Message> on(const std::string& topic) {
    std::vector<Message> found;
    for (const Message& m : messages()) {
      if (m.topic == topic) found.push_back(m);
    }
    return found;
  }
  // Looks through everything recorded so far and not only at what comes after the call: an "OFF"
  // received earlier satisfies a wait for "OFF".
  bool waitFor(const std::string& topic, const std::string& payload) {
    return waitUntil([&] {
      for (const Message& m : on(topic)) {
        if (m.payload == payload) return true;
      }
      return false;
    });
  }

 private:
  mosquitto* mosq_;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// The stage in mqtt_driver, its output and errors in files.
class Driver {
 public:
  Driver(const fs::path& dir, const std::string& name, std::vector<std::string> options)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    // The launcher may be several words or none; they go in front of the driver's path, so the
    // driver can run under an emulator.
    std::vector<std::string> argv = words(FENWO_TOOL_LAUNCHER);
    argv.push_back(FENWO_MQTT_DRIVER);
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(argv, out_, err_, true);
  }
  void send(const std::string& line) {
    process_->send(line);
    // Must match the driver's own count, which goes up by one for each line read.
    ++sent_;
  }
  // Waits until the stage has been given every line sent.
  bool handledAll() {
    // The newline is part of the search: "handled 1" alone would also be found in "handled 10".
    std::string expected = "handled " + std::to_string(sent_) + "\n";
    return waitUntil([&] { return readFile(out_).find(expected) != std::string::npos; });
  }
  std::string errors() const { return readFile(err_); }
  // Searches the whole error output since the start, so an earlier line counts as well. The
  // pattern is an ECMAScript regular expression: literal parentheses need escaping, and '.' does
  // not cross a line end.
  bool waitForError(const std::string& pattern) {
    std::regex re(pattern);
    return waitUntil([&] { return std::regex_search(errors(), re); });
  }
  // End of input is the driver's cue to leave its loop, close the stage and exit 0. Compare
  // kill(), which gives the stage no chance to close, so that the broker has to publish the last
  // will.
  int finish() {
    process_->closeInput();
    return process_->wait();
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait();
  }

 private:
  fs::path out_, err_;
  std::unique_ptr<Process> process_;
  std::size_t sent_ = 0;
};

std::string url(int port) { return "mqtt://127.0.0.1:" + std::to_string(port); }

class MqttTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running at all, so the tests can
  // take the programs and the directory for granted.
  void SetUp() override {
    for (const char* program : {"mosquitto", "mosquitto_passwd", "openssl"}) {
      if (findProgram(program).empty()) {
        GTEST_SKIP() << program << " is not installed (Debian: mosquitto, openssl)";
      }
    }
    ASSERT_FALSE(dir_.path().empty());
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Renders a Home Assistant value template for one MQTT payload as the hub
// does (value, and value_json when the payload is JSON), with Jinja's strict
// undefined: any step that would fail on the hub fails here. nullopt when
// python3-jinja2 is not installed; "error: ..." when rendering failed.
std::optional<std::string> renderHubTemplate(const fs::path& dir, const std::string& valueTemplate,
                                             const std::string& payload) {
  // Probed once per test process; the answer is kept for later calls.
  static const bool haveJinja = std::system("python3 -c 'import jinja2' >/dev/null 2>&1") == 0;
  if (!haveJinja) return std::nullopt;
  writeFile(dir / "template.txt", valueTemplate);
  writeFile(dir / "payload.txt", payload);
  // value_json stays undefined when the payload is not JSON, so a template that uses it unchecked
  // raises an error. The error is printed as the result, which then differs from the state the
  // test expects and shows in its message.
  writeFile(dir / "render.py", R"py(
import json, sys, jinja2
template = open(sys.argv[1]).read()
value = open(sys.argv[2]).read()
variables = {"value": value}
try:
    variables["value_json"] = json.loads(value)
except ValueError:
    pass
env = jinja2.Environment(undefined=jinja2.StrictUndefined)
try:
    sys.stdout.write(env.from_string(template).render(**variables))
except Exception as e:
    sys.stdout.write("error: %s" % e)
)py");
  // Template and payload travel in files, so their quotes and braces never meet the shell.
  const std::string command =
      "python3 " + (dir / "render.py").string() + " " + (dir / "template.txt").string() + " " +
      (dir / "payload.txt").string() + " > " + (dir / "rendered.txt").string();
  if (std::system(command.c_str()) != 0) return "error: python3 failed";
  return readFile(dir / "rendered.txt");
}

// The payloads of the event topic, as JSON.
std::vector<json> events(Subscriber& subscriber, const std::string& prefix) {
  // Parses the whole history anew on each call, in order of arrival. A payload that is not JSON
  // throws, which fails the test.
  std::vector<json> found;
  for (const Message& m : subscriber.on(prefix + "/event")) found.push_back(json::parse(m.payload));
  return found;
}

TEST_F(MqttTest, PublishesEventsStatesDiscoveryAvailabilityAndLastWill) {
  Broker broker(dir());
  ASSERT_TRUE(broker.start());
  Subscriber live(broker.port(), "live", false);
  // Without --mqtt-topic the prefix comes from the host name as it was given, capital and dot
  // included; the discovery ids further down use a lowered form of it.
  const std::string prefix = "fenwo-ac/Board.Kitchen";
  Driver driver(dir(), "driver",
                {"--mqtt", url(broker.port()), "--hostname", "Board.Kitchen", "--ha-discovery",
                 "--class", "0:Speech", "--class", "393:Smoke detector, smoke alarm"});
  // The first event waits for the connection. Sent earlier, it could close before the sensors'
  // first state goes out, and the OFF, ON, OFF checked below would shrink to a single OFF.
  ASSERT_TRUE(live.waitFor(prefix + "/availability", "online")) << driver.errors();

  driver.send("event open 393 1.0 1.96 Smoke detector, smoke alarm");
  // The driver splits this line at spaces, hence the underscore in the name; an event line takes
  // the rest of the line as the name and may hold spaces and commas.
  driver.send("now 393:0.91:Smoke_detector 0:0.02:Speech");
  driver.send("event closed 393 1.0 4.5 Smoke detector, smoke alarm");
  driver.send("event closed 0 6.0 7.5 Speech");
  ASSERT_TRUE(waitUntil([&] { return events(live, prefix).size() >= 3; })) << driver.errors();

  std::vector<json> got = events(live, prefix);
  // The wait above accepts three or more, so this is what catches an event published twice.
  ASSERT_EQ(got.size(), 3u);
  const struct {
    const char* state;
    int index;
    const char* name;
    double start, end;
  } expected[] = {{"open", 393, "Smoke detector, smoke alarm", 1.0, 1.96},
                  {"closed", 393, "Smoke detector, smoke alarm", 1.0, 4.5},
                  {"closed", 0, "Speech", 6.0, 7.5}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].dump());
    EXPECT_EQ(got[i]["state"], expected[i].state);
    EXPECT_EQ(got[i]["index"], expected[i].index);
    EXPECT_EQ(got[i]["name"], expected[i].name);
    EXPECT_DOUBLE_EQ(got[i]["start"].get<double>(), expected[i].start);
    EXPECT_DOUBLE_EQ(got[i]["end"].get<double>(), expected[i].end);
    EXPECT_TRUE(got[i].contains("time"));
  }

  // Each class's state: OFF on connecting, then ON and OFF with its events
  // (a closed event never seen open makes a pulse).
  for (const char* cls : {"/class/393", "/class/0"}) {
    ASSERT_TRUE(waitUntil([&] { return live.on(prefix + cls).size() >= 3; })) << cls;
    std::vector<std::string> states;
    for (const Message& m : live.on(prefix + cls)) states.push_back(m.payload);
    EXPECT_EQ(states, (std::vector<std::string>{"OFF", "ON", "OFF"})) << cls;
  }
  ASSERT_TRUE(waitUntil([&] { return !live.on(prefix + "/now").empty(); }));
  const std::string nowPayload = live.on(prefix + "/now").front().payload;
  json now = json::parse(nowPayload);
  EXPECT_EQ(now["classes"][0]["name"], "Smoke_detector");
  EXPECT_EQ(now["classes"][1]["index"], 0);
  EXPECT_EQ(now["classes"][0]["score"].dump(), "0.910000026");  // 0.91f, in nine decimals
  // A window where no class passes the threshold is published as such (not
  // skipped, which would leave the hub on the last class heard).
  driver.send("now");
  ASSERT_TRUE(waitUntil([&] { return live.on(prefix + "/now").size() >= 2; }));
  const std::string emptyPayload = live.on(prefix + "/now")[1].payload;
  EXPECT_EQ(json::parse(emptyPayload)["classes"], json::array());

  // What a hub subscribing later gets: retained discovery, availability and
  // states. Ids come from the host name and the class index only, so they are
  // the same after a restart.
  Subscriber late(broker.port(), "late", false);
  // "Board.Kitchen" appears here in lower case with the dot as an underscore, after a fixed
  // "fenwo_ac_".
  const std::string node = "homeassistant/binary_sensor/fenwo_ac_board_kitchen/";
  const struct {
    std::string topic;
    std::string uniqueId;
    std::string stateTopic;
  } configs[] = {
      {node + "class_0/config", "fenwo_ac_board_kitchen_class_0", prefix + "/class/0"},
      {node + "class_393/config", "fenwo_ac_board_kitchen_class_393", prefix + "/class/393"},
      {"homeassistant/sensor/fenwo_ac_board_kitchen/top_class/config",
       "fenwo_ac_board_kitchen_top_class", prefix + "/now"},
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(config.topic);
    ASSERT_TRUE(waitUntil([&] { return !late.on(config.topic).empty(); }));
    Message m = late.on(config.topic).front();
    // This subscriber connected after the configuration was published, so only a retained copy can
    // reach it, and the broker marks such a copy as retained.
    EXPECT_TRUE(m.retained);
    json payload = json::parse(m.payload);
    EXPECT_EQ(payload["unique_id"], config.uniqueId);
    EXPECT_EQ(payload["state_topic"], config.stateTopic);
    EXPECT_EQ(payload["availability_topic"], prefix + "/availability");
    EXPECT_EQ(payload["device"]["identifiers"][0], "fenwo_ac_board_kitchen");
    for (const char* key : {"name", "manufacturer", "model", "sw_version"}) {
      EXPECT_TRUE(payload["device"].contains(key)) << key;
    }
    if (config.topic.find("binary_sensor") != std::string::npos) {
      EXPECT_EQ(payload["payload_on"], "ON");
      EXPECT_EQ(payload["payload_off"], "OFF");
    } else {
      // The top class's state, for each payload the now topic may carry.
      const struct {
        std::string payload;
        const char* state;
      } states[] = {
          {nowPayload, "Smoke_detector"},
          {emptyPayload, "none"},
          {R"({"time":"2026-12-15T06:12:05.020+01:00"})", "none"},
          {R"({"classes":"Speech"})", "none"},
          {R"({"classes":[{"index":0}]})", "none"},
          {"[]", "none"},
          {"not json", "none"},
      };
      // The first two payloads are those the stage really sent. The others lack the list, have
      // text in its place, lack the name, have the wrong outer type or are not JSON at all; the
      // template must still give "none" rather than fail on the hub.
      for (const auto& state : states) {
        SCOPED_TRACE(state.payload);
        const std::optional<std::string> rendered =
            renderHubTemplate(dir(), payload["value_template"].get<std::string>(), state.payload);
        if (!rendered) {
          std::printf("skipped: the template's rendering needs python3-jinja2\n");
          // The probe for Jinja gives the same answer for each payload, so one notice is enough.
          break;
        }
        EXPECT_EQ(*rendered, state.state);
      }
    }
  }
  EXPECT_EQ(json::parse(late.on(node + "class_393/config").front().payload)["name"],
            "Smoke detector, smoke alarm");
  ASSERT_TRUE(late.waitFor(prefix + "/availability", "online"));
  EXPECT_TRUE(late.on(prefix + "/availability").front().retained);
  ASSERT_TRUE(late.waitFor(prefix + "/class/393", "OFF"));

  // Gone without a word: the broker publishes the last will.
  driver.kill();
  EXPECT_TRUE(live.waitFor(prefix + "/availability", "offline"));
}

TEST_F(MqttTest, EventsDuringAnOutageArriveInOrderAfterReconnection) {
  // The first queue has room for all four events. The second holds two while five arrive: the
  // oldest three go, 5 - 2 = 3, and e4 and e5 are left, hence 4 as the first to arrive.
  const struct {
    int queueLimit;
    int eventsDuringOutage;
    int firstArriving;  // the events are numbered from 1
    const char* dropLine;
  } cases[] = {
      {1000, 4, 1, nullptr},
      {2, 5, 4, "3 events were dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("queue " + std::to_string(c.queueLimit));
    // A directory for each case, so the second broker does not load the sessions and messages
    // stored by the first.
    TempDir caseDir;
    Broker broker(caseDir.path());
    ASSERT_TRUE(broker.start());
    // The session is persistent because the driver may reconnect before this subscriber does; the
    // broker then holds the events for it.
    auto watcher = std::make_unique<Subscriber>(broker.port(), "watcher", true);
    const std::string prefix = "outage";
    Driver driver(caseDir.path(), "driver",
                  {"--mqtt", url(broker.port()), "--mqtt-topic", prefix, "--mqtt-queue",
                   std::to_string(c.queueLimit), "--reconnect-max", "1"});
    driver.send("event closed 7 0.0 1.0 before");
    // The arrival of this event proves that the connection was up before the broker is stopped.
    ASSERT_TRUE(waitUntil([&] { return events(*watcher, prefix).size() == 1; })) << driver.errors();

    broker.stop();
    // Without this wait the first events might be sent while the stage still believes it is
    // connected, and would not test the queue.
    ASSERT_TRUE(driver.waitForError("lost the connection to the broker")) << driver.errors();
    for (int i = 1; i <= c.eventsDuringOutage; ++i) {
      driver.send("event closed 7 " + std::to_string(10 * i) + " " + std::to_string(10 * i + 1) +
                  " e" + std::to_string(i));
    }
    // All events must be queued before the broker returns. One handled later could go straight
    // out, and the number dropped would no longer be the expected one.
    ASSERT_TRUE(driver.handledAll());
    ASSERT_TRUE(broker.start());

    // The event from before the outage plus those that survive it: 1 + 4 - 1 + 1 = 5 in the first
    // case, 1 + 5 - 4 + 1 = 3 in the second.
    std::size_t expectedCount = 1 + c.eventsDuringOutage - c.firstArriving + 1;
    ASSERT_TRUE(waitUntil([&] { return events(*watcher, prefix).size() >= expectedCount; }))
        << driver.errors();
    EXPECT_EQ(driver.finish(), 0) << driver.errors();
    std::vector<std::string> names;
    for (const json& event : events(*watcher, prefix)) names.push_back(event["name"]);
    std::vector<std::string> expected{"before"};
    for (int i = c.firstArriving; i <= c.eventsDuringOutage; ++i) {
      expected.push_back("e" + std::to_string(i));
    }
    EXPECT_EQ(names, expected);
    if (c.dropLine) {
      EXPECT_NE(driver.errors().find(c.dropLine), std::string::npos) << driver.errors();
    } else {
      EXPECT_EQ(driver.errors().find("dropped"), std::string::npos) << driver.errors();
    }
    watcher.reset();
  }
}

TEST_F(MqttTest, WrongPasswordIsReportedAndRetriedUntilTheBrokerTakesIt) {
  fs::path brokerPasswords = dir() / "broker.passwd";
  // -c creates the password file. The second call leaves it out, as it would start the file afresh
  // and lose the first user.
  ASSERT_TRUE(run({findProgram("mosquitto_passwd"), "-c", "-b", brokerPasswords.string(), "board",
                   "right-secret"},
                  dir() / "passwd.log"));
  ASSERT_TRUE(
      run({findProgram("mosquitto_passwd"), "-b", brokerPasswords.string(), "watcher", "watch"},
          dir() / "passwd.log"));
  Broker broker(dir(), brokerPasswords);
  ASSERT_TRUE(broker.start());
  // The broker refuses anonymous clients here, so the watcher needs a login of its own.
  Subscriber watcher(broker.port(), "watcher", false, "watcher", "watch");

  // User name on the first line, password on the second.
  writeFile(dir() / "board.credentials", "board\nwrong-secret\n");
  Driver driver(dir(), "driver",
                {"--mqtt", url(broker.port()), "--mqtt-topic", "auth", "--mqtt-password-file",
                 (dir() / "board.credentials").string(), "--reconnect-max", "1"});
  // Sent while the broker refuses the driver: the event has to wait in the queue and arrive after
  // the login succeeds.
  driver.send("event closed 3 0 1 queued meanwhile");
  // Either reason is accepted, as the wording depends on the code the broker answers with.
  ASSERT_TRUE(driver.waitForError(
      "refused the connection \\((not authorised|bad user name or password)\\): check the user "
      "name and password in"))
      << driver.errors();
  // The message points to the credentials but must not repeat the password.
  EXPECT_EQ(driver.errors().find("wrong-secret"), std::string::npos);

  // The broker now takes that password: the next retry gets through.
  ASSERT_TRUE(run(
      {findProgram("mosquitto_passwd"), "-b", brokerPasswords.string(), "board", "wrong-secret"},
      dir() / "passwd.log"));
  // The driver is not restarted: its own retries, at most a second apart, have to find the changed
  // password.
  broker.reload();
  ASSERT_TRUE(watcher.waitFor("auth/availability", "online")) << driver.errors();
  ASSERT_TRUE(waitUntil([&] { return events(watcher, "auth").size() == 1; }));
  EXPECT_EQ(events(watcher, "auth")[0]["name"], "queued meanwhile");
  EXPECT_EQ(driver.finish(), 0);
  // After a clean disconnect the broker discards the last will, so the stage has to publish this
  // "offline" itself.
  EXPECT_TRUE(watcher.waitFor("auth/availability", "offline"));
}

TEST_F(MqttTest, TlsConnectsOnlyToABrokerItsCaVouchesFor) {
  // Two CAs: the broker's certificates are signed by the first.
  const fs::path d = dir();
  const std::string openssl = findProgram("openssl");
  // Makes a self-signed CA as name.key and name.pem, valid for two days, and tells whether openssl
  // succeeded.
  auto ca = [&](const std::string& name) {
    return run({openssl,
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-days",
                "2",
                "-subj",
                "/CN=fenwo test " + name,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign",
                "-keyout",
                (d / (name + ".key")).string(),
                "-out",
                (d / (name + ".pem")).string()},
               d / "openssl.log");
  };
  ASSERT_TRUE(ca("ca"));
  ASSERT_TRUE(ca("other-ca"));
  // Server certificates signed by the first CA: one for 127.0.0.1, one for
  // another name.
  auto serverCertificate = [&](const std::string& name, const std::string& altNames) {
    // openssl x509 -req does not carry over extensions from the request by itself, so the
    // alternative names come from a file of their own. They are what the client compares with the
    // host in its URL.
    writeFile(d / (name + ".ext"), "subjectAltName=" + altNames + "\n");
    run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=" + name, "-keyout", (d / (name + ".key")).string(), "-out",
         (d / (name + ".csr")).string()},
        d / "openssl.log");
    run({openssl, "x509", "-req", "-in", (d / (name + ".csr")).string(), "-CA",
         (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days",
         "2", "-extfile", (d / (name + ".ext")).string(), "-out", (d / (name + ".pem")).string()},
        d / "openssl.log");
    ::chmod((d / (name + ".key")).c_str(), 0644);
    return TlsListener{freePort(), d / "ca.pem", d / (name + ".pem"), d / (name + ".key")};
  };
  TlsListener local = serverCertificate("local", "IP:127.0.0.1,DNS:localhost");
  TlsListener elsewhere = serverCertificate("elsewhere", "DNS:elsewhere.invalid");
  // The two openssl calls for a server certificate are not checked one by one; a failure shows
  // here as a missing file.
  ASSERT_TRUE(fs::exists(local.cert) && fs::exists(elsewhere.cert))
      << readFile(d / "openssl.log.err");

  Broker broker(d, std::nullopt, {local, elsewhere});
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitUntil([&] { return portAccepts(local.port) && portAccepts(elsewhere.port); }));
  // Watches through the plain port, so it needs no certificate and can tell whether anything got
  // in through the TLS ones.
  Subscriber watcher(broker.port(), "watcher", false);
  // One good case and three ways to fail: a CA that did not sign the certificate, no CA option, so
  // that only the system's store is asked and it does not know the test CA, and a certificate of
  // the right CA made out to another name than 127.0.0.1.
  const struct {
    const char* name;
    int port;
    std::vector<std::string> caOption;
    bool connects;
  } cases[] = {
      {"test-ca", local.port, {"--mqtt-ca", (d / "ca.pem").string()}, true},
      {"other-ca", local.port, {"--mqtt-ca", (d / "other-ca.pem").string()}, false},
      {"system-store", local.port, {}, false},
      {"name-mismatch", elsewhere.port, {"--mqtt-ca", (d / "ca.pem").string()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix for each case keeps one driver's messages from being counted for another.
    std::string prefix = std::string("tls/") + c.name;
    const std::string tlsUrl = "mqtts://127.0.0.1:" + std::to_string(c.port);
    std::vector<std::string> options{"--mqtt", tlsUrl, "--mqtt-topic", prefix};
    options.insert(options.end(), c.caOption.begin(), c.caOption.end());
    Driver driver(d, c.name, options);
    if (c.connects) {
      driver.send("event closed 1 0 1 over tls");
      ASSERT_TRUE(waitUntil([&] { return events(watcher, prefix).size() == 1; }))
          << driver.errors();
      EXPECT_EQ(driver.finish(), 0);
    } else {
      EXPECT_TRUE(driver.waitForError("TLS with the broker at " + tlsUrl +
                                      " failed \\(.*certificate verify failed"))
          << driver.errors();
      driver.kill();
      // Empty also means no last will: the handshake failed before the stage could hand one to the
      // broker.
      EXPECT_TRUE(watcher.on(prefix + "/availability").empty());
    }
  }
}

// The rows of a store's table a query gives, each column as text.
std::vector<std::vector<std::string>> storeRows(const fs::path& path, const char* query) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Opened read-only, so a missing store is an error and not a new empty file. SQLite may return a
  // handle even when opening fails, which is why the failure path closes it too.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, query, -1, &statement, nullptr);
  // A query that cannot be prepared leaves the statement null and the result empty; the caller's
  // check of the row count reports it.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      // The text belongs to SQLite and lasts only until the next step, so it is copied into the
      // row. NULL becomes an empty string.
      row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Live audio with a 3 s stall between two barks: the events printed, those
// the broker gets and the store's rows carry the same times, the second
// bark's moved forward by the stall as the records' are.
TEST_F(MqttTest, LiveTimesAfterAStallAreTheSameInRecordsStoreAndBroker) {
  const fs::path fixtures = fs::path(FENWO_SHARED_DIR) / "fixtures";
  if (!fs::exists(fixtures)) GTEST_SKIP() << "shared fixtures not found in " << fixtures;
  if (!words(FENWO_TOOL_LAUNCHER).empty()) {
    GTEST_SKIP() << "paced live input is checked natively only";
  }
  Broker broker(dir());
  ASSERT_TRUE(broker.start());
  Subscriber live(broker.port(), "live", false);
  const std::string bark = readFile(fixtures / "recordings/dog_bark.raw");
  // The zero bytes are silence: the first stretch separates the barks, the second lets the last
  // one's event close before the input ends.
  const std::string audio = bark + std::string(2 * 40000, '\0') + bark + std::string(48000, '\0');
  constexpr double kStallAt = 2.0;
  // Set before the fork, so the child inherits it and writes its times in UTC.
  setenv("TZ", "UTC0", 1);
  std::vector<std::string> argv = words(FENWO_TOOL_LAUNCHER);
  argv.insert(argv.end(), {FENWO_STREAM_BINARY, "--events", "--threshold", "0.5", "--classes",
                           "Dog", "--mqtt", url(broker.port()), "--mqtt-topic", "test/clock",
                           "--db", (dir() / "station.db").string(), "--class-map",
                           (fixtures / "yamnet_class_map.csv").string(),
                           (fixtures / "models/yamnet_v1.tflite").string(), "-"});
  Process stream(argv, dir() / "stream.out", dir() / "stream.err", true);
  ASSERT_GE(fenwo_test::writePaced(stream.input(), audio, {1.0, kStallAt, 3.0}), 0.0);
  stream.closeInput();
  ASSERT_EQ(stream.wait(), 0) << readFile(dir() / "stream.err");

  double late = 0;
  const std::string err = readFile(dir() / "stream.err");
  const std::size_t note = err.find("fenwo-ac-stream: -: audio resumed");
  ASSERT_NE(note, std::string::npos) << err;
  // There must be one stall note only. "audio resumed" begins 20 characters into the line found
  // above, so a search from 25 passes over it and finds only a second note.
  EXPECT_EQ(err.find("audio resumed", note + 25), std::string::npos) << err;
  ASSERT_EQ(std::sscanf(err.c_str() + note,
                        "fenwo-ac-stream: -: audio resumed %lf s late: times re-anchored", &late),
            1)
      << err;
  // The stall is real time and varies with the machine's load. The checks below therefore use the
  // lateness the program reported, not the nominal 3 s.
  EXPECT_NEAR(late, 3.0, 0.3);
  std::vector<json> printed;
  std::istringstream lines(readFile(dir() / "stream.out"));
  for (std::string line; std::getline(lines, line);) printed.push_back(json::parse(line));
  // Each bark opens and closes an event; the summary is not an event.
  std::vector<json> closed;
  for (const json& record : printed) {
    if (record.value("state", "") == "closed") closed.push_back(record);
  }
  ASSERT_EQ(closed.size(), 2u) << readFile(dir() / "stream.out");
  ASSERT_LT(closed[0]["start"].get<double>(), kStallAt);
  ASSERT_GE(closed[1]["start"].get<double>(), kStallAt);
  // Wall time minus stream time, constant until the times are re-anchored. If second 0.5 of the
  // audio is at T + 0.5, the offset is T; after a stall of 3 s, second 4.5 is at T + 7.5 and the
  // offset is T + 3.
  const auto offset = [](const json& record) {
    return fenwo_test::utcSeconds(record["time"]) - record["start"].get<double>();
  };
  const double before = offset(closed[0]);
  for (const json& record : printed) {
    if (!record.contains("state")) continue;
    SCOPED_TRACE(record.dump());
    const bool after = record["start"].get<double>() >= kStallAt;
    // Records from before the stall keep the first offset to about a millisecond; later ones must
    // exceed it by the reported lateness, within 0.051 s.
    EXPECT_NEAR(offset(record) - before, after ? late : 0.0, after ? 0.051 : 0.0011);
  }

  // The broker gets the printed events, times and all.
  std::vector<json> printedEvents;
  for (const json& record : printed) {
    if (record.contains("state")) printedEvents.push_back(record);
  }
  ASSERT_TRUE(waitUntil([&] { return events(live, "test/clock").size() >= printedEvents.size(); }));
  // Compares whole JSON objects and their order, so any field that differs between print and
  // broker fails.
  EXPECT_EQ(events(live, "test/clock"), printedEvents);

  // The store's rows: the closed events' times, and the last window's.
  const auto rows = storeRows(dir() / "station.db",
                              "SELECT start_time, start_ms, end_ms FROM events ORDER BY id");
  ASSERT_EQ(rows.size(), closed.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(closed[i].dump());
    EXPECT_EQ(rows[i][0], closed[i]["time"]);
    EXPECT_NEAR(std::stod(rows[i][1]) / 1000.0, fenwo_test::utcSeconds(closed[i]["time"]), 0.0011);
    // Both ends are in milliseconds: an event from 1.0 to 4.5 s gives 3500. The margin of 1.1
    // leaves room for rounding at each end.
    EXPECT_NEAR(std::stod(rows[i][2]) - std::stod(rows[i][1]),
                (closed[i]["end"].get<double>() - closed[i]["start"].get<double>()) * 1000.0, 1.1);
  }
  std::optional<std::string> nowText;
  std::string error;
  ASSERT_TRUE(readNowFile((dir() / "station.db-now").string(), nowText, error) && nowText) << error;
  const json now = json::parse(*nowText);
  // The last window lies after the stall, so its offset must have moved by the reported lateness
  // like that of the second bark.
  EXPECT_NEAR(now["time_ms"].get<double>() / 1000.0 - now["start"].get<double>() - before, late,
              0.051);
}

// Settings that can never work are refused at once, with the reason; secrets
// stay out of the message.
// The stream command itself: what it prints as events is what the broker
// gets, in the same order, with a sensor announced for each class asked for.
TEST_F(MqttTest, TheStreamPublishesTheEventsItPrints) {
  const fs::path fixtures = fs::path(FENWO_SHARED_DIR) / "fixtures";
  if (!fs::exists(fixtures)) GTEST_SKIP() << "shared fixtures not found in " << fixtures;
  Broker broker(dir());
  ASSERT_TRUE(broker.start());
  Subscriber live(broker.port(), "live", false);
  const std::string bark = readFile(fixtures / "recordings/dog_bark.raw");
  const std::string siren = readFile(fixtures / "recordings/siren.raw");
  // The input is a regular file this time, so no pacing is involved and the run may go under the
  // launcher.
  writeFile(dir() / "night.raw", bark + std::string(64000, '\0') + siren);
  std::vector<std::string> argv = words(FENWO_TOOL_LAUNCHER);
  argv.insert(argv.end(),
              {FENWO_STREAM_BINARY, "--events", "--threshold", "0.5", "--classes",
               "Dog,Siren,Silence", "--mqtt", url(broker.port()), "--mqtt-topic", "test/station",
               "--ha-discovery", "--class-map", (fixtures / "yamnet_class_map.csv").string(),
               (fixtures / "models/yamnet_v1.tflite").string(), (dir() / "night.raw").string()});
  Process stream(argv, dir() / "stream.out", dir() / "stream.err", false);
  ASSERT_EQ(stream.wait(), 0) << readFile(dir() / "stream.err");

  std::vector<json> printed;
  std::istringstream lines(readFile(dir() / "stream.out"));
  for (std::string line; std::getline(lines, line);) printed.push_back(json::parse(line));
  ASSERT_GE(printed.size(), 3u);
  // A file's events are known once closed: they go out as they are printed,
  // and each turns its class's sensor on and off.
  ASSERT_TRUE(waitUntil([&] { return events(live, "test/station").size() >= printed.size(); }));
  // Each printed line is an event here, so the two lists must be equal without any filtering.
  EXPECT_EQ(events(live, "test/station"), printed);
  std::vector<std::string> dogStates;
  for (const Message& m : live.on("test/station/class/69")) dogStates.push_back(m.payload);
  // The connection is made beside the run: when it is made after the bark's
  // event has closed (a busy machine), the sensor gets the present state
  // alone, and the event carries the change; otherwise it goes on and off.
  if (dogStates.size() == 1) {
    EXPECT_EQ(dogStates, (std::vector<std::string>{"OFF"}));
  } else {
    EXPECT_EQ(dogStates, (std::vector<std::string>{"OFF", "ON", "OFF"}));
  }
  // A hub that comes later still finds the board's sensors.
  Subscriber later(broker.port(), "later", false);
  ASSERT_TRUE(waitUntil([&] { return later.on("test/station/availability").size() == 1; }));
  // The broker hands the retained messages over one by one: wait for each.
  for (const std::string index : {"69", "390", "494"}) {
    const std::string suffix = "/class_" + index + "/config";
    std::vector<Message> all;
    // Points into all, which is why both live outside the lambda: each poll refills the list and
    // finds the iterator again, and the last pair is still valid after the wait.
    std::vector<Message>::const_iterator config;
    const bool found = waitUntil([&] {
      all = later.messages();
      config = std::find_if(all.cbegin(), all.cend(), [&](const Message& m) {
        // Only the start and the end of the topic are compared, as the part between them is not
        // fixed by the options above. The length test comes first because the subtraction in the
        // last line would wrap around on a shorter topic.
        return m.topic.rfind("homeassistant/binary_sensor/", 0) == 0 &&
               m.topic.size() > suffix.size() &&
               m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0;
      });
      return config != all.cend();
    });
    ASSERT_TRUE(found) << index;
    EXPECT_TRUE(config->retained);
  }
  // The stream has already ended cleanly, so the retained state a late hub finds is the closing
  // one.
  EXPECT_EQ(later.on("test/station/availability").back().payload, "offline");
}

// Needs no broker and so does not use the fixture: create() must refuse each case by itself.
TEST(MqttSettingsTest, RefusesWhatCanNeverWork) {
  TempDir dir;
  writeFile(dir.path() / "shared.credentials", "board\nsecret-word\n", 0644);
  writeFile(dir.path() / "one-line.credentials", "board\n", 0600);
  const struct {
    // A std::function and not a plain pointer, because the last two changes capture the directory.
    std::function<void(MqttSettings&)> change;
    const char* error;
  } cases[] = {
      {[](MqttSettings& s) { s.url = "http://broker"; }, "does not begin with mqtt://"},
      {[](MqttSettings& s) { s.url = "mqtt://"; }, "names no host"},
      {[](MqttSettings& s) { s.url = "mqtt://broker:0"; }, "expected 1 to 65535"},
      {[](MqttSettings& s) { s.url = "mqtt://broker:65536"; }, "expected 1 to 65535"},
      {[](MqttSettings& s) { s.url = "mqtt://broker:12x"; }, "expected 1 to 65535"},
      {[](MqttSettings& s) { s.url = "mqtt://user:pw@broker"; }, "password file"},
      {[](MqttSettings& s) { s.url = "mqtt://broker/topic"; }, "path"},
      {[](MqttSettings& s) { s.url = "mqtt://::1:1883"; }, "in brackets"},
      {[](MqttSettings& s) { s.url = "mqtt://[broker]:1883"; }, "not an IPv6 address"},
      {[](MqttSettings& s) { s.url = "mqtt://bro ker"; }, "not a host name"},
      {[](MqttSettings& s) { s.topicPrefix = "home/#"; }, "wildcard"},
      {[](MqttSettings& s) { s.topicPrefix = "home/"; }, "ends with '/'"},
      {[](MqttSettings& s) { s.haDiscovery = true, s.haPrefix = ""; }, "discovery prefix is empty"},
      {[](MqttSettings& s) { s.queueLimit = 0; }, "expected 1 to"},
      {[](MqttSettings& s) { s.caFile = "/etc/hostname"; }, "needs an mqtts:// URL"},
      {[](MqttSettings& s) { s.url = "mqtts://broker", s.caFile = "/nonexistent/ca.pem"; },
       "cannot read the CA file"},
      {[](MqttSettings& s) { s.passwordFile = "/nonexistent/credentials"; },
       "cannot read the password file"},
      {[&](MqttSettings& s) { s.passwordFile = (dir.path() / "shared.credentials").string(); },
       "may be read or changed by other users (mode 0644)"},
      {[&](MqttSettings& s) { s.passwordFile = (dir.path() / "one-line.credentials").string(); },
       "no second line"},
  };
  for (const auto& c : cases) {
    MqttSettings settings;
    // Each case starts from these settings and applies one change, so the error found belongs to
    // that change.
    settings.url = "mqtt://127.0.0.1:1";
    settings.hostname = "board";
    c.change(settings);
    std::string error;
    SCOPED_TRACE(settings.url + " " + c.error);
    EXPECT_EQ(MqttPublisher::create(settings, error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // One of the refused password files holds this word; the reason given must not quote it.
    EXPECT_EQ(error.find("secret-word"), std::string::npos) << error;
  }
}

}  // namespace
