// SPDX-License-Identifier: Apache-2.0
#include "mqtt/mqtt_publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/wall_clock.h"
#include "events/event_json.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hands events and window scores to an MQTT broker through libmosquitto, without the publishing
// calls waiting on the network. The settings, URL and password file are checked first, then one
// network thread is started that connects, retries with growing delays and sends. publishEvent()
// and publishNow() leave JSON text and state changes under a mutex, and the network thread
// collects them in pump() while connected. Events go out one at a time, each awaiting its
// acknowledgement, while a waiting now payload is replaced by a newer one. close() sets a deadline
// for the drain and joins the thread.
constexpr std::size_t kMaxQueueLimit = 100000;
constexpr std::size_t kMaxTopicBytes = 1024;
constexpr std::size_t kMaxPasswordFileBytes = 4096;
// The network thread looks at the hand-over queue at least this often; the
// latency of an event when the connection is idle.
constexpr int kLoopMilliseconds = 100;
// Shortest time between two now messages. Payloads that come faster replace one another and the
// latest is sent.
constexpr auto kNowInterval = std::chrono::seconds(1);
// After the drain, how long the "offline" message may take to be acknowledged.
constexpr auto kOfflineWait = std::chrono::seconds(2);
// Debian's (and most distributions') store of trusted CA certificates.
constexpr char kSystemCaDirectory[] = "/etc/ssl/certs";

// The hub's "Top class" state from the now payload: the first class's name,
// or "none" when no class is shown. Every access is tested before it is made,
// so no payload (an empty list, another shape, not JSON) fails the template.
constexpr char kTopClassTemplate[] =
    "{{ value_json.classes[0].name if value_json is mapping and value_json.classes is defined "
    "and value_json.classes is sequence and value_json.classes | length > 0 "
    "and value_json.classes[0] is mapping and value_json.classes[0].name is defined "
    "else 'none' }}";

// Writes compact JSON on one line. Bytes that are not valid UTF-8, for instance in a name, become
// the replacement character; the default handler would throw instead.
std::string jsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Compares ASCII ranges directly, so the answer does not change with the locale. An underscore is
// not accepted.
bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Returns true for a usable topic or prefix, otherwise false with `error` beginning with `what`.
// The order of the tests matters: the empty case comes first because front() and back() need a
// character, and the length is bounded before it is converted to int.
bool checkTopic(const std::string& topic, const char* what, std::string& error) {
  if (topic.empty()) {
    error = std::string(what) + " is empty";
  } else if (topic.size() > kMaxTopicBytes) {
    error = std::string(what) + " is longer than " + std::to_string(kMaxTopicBytes) + " bytes";
  } else if (topic.find_first_of("+#") != std::string::npos) {
    error = std::string(what) + " '" + topic + "' holds a wildcard ('+' or '#')";
  } else if (topic.front() == '$') {
    error =
        std::string(what) + " '" + topic + "' begins with '$', kept for the broker's own topics";
  } else if (topic.front() == '/' || topic.back() == '/') {
    error = std::string(what) + " '" + topic + "' begins or ends with '/'";
  } else if (topic.find('\0') != std::string::npos ||
             mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) !=
                 MOSQ_ERR_SUCCESS) {
    error = std::string(what) + " is not valid UTF-8 text";
  } else {
    return true;
  }
  return false;
}

struct Credentials {
  std::string user;
  std::string password;
};

// Never puts the file's contents into an error.
std::optional<Credentials> readPasswordFile(const std::string& path, std::string& error) {
  // The checks below use this descriptor rather than the path, so they apply to the very file that
  // is read even if the path is changed meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = "the password file " + path + " is not a regular file";
    return std::nullopt;
  }
  // As ssh does with keys: a secret others can read is no longer one, and one
  // others can write is not the owner's.
  if (info.st_mode & (S_IROTH | S_IWOTH)) {
    ::close(fd);
    // Four octal digits and the terminating NUL fit. A mode of 0644 is refused and shown as such,
    // because others may read; 0640 passes, as the group's bits are not tested.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "the password file " + path + " may be read or changed by other users (mode " + mode +
            "): make it private with chmod o-rwx";
    return std::nullopt;
  }
  // One byte more than allowed, so that a file of exactly 4096 bytes can be told from a larger
  // one: the read stops at 4097 at the latest, and that size is refused below.
  std::string text(kMaxPasswordFileBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    ssize_t got = ::read(fd, &text[size], text.size() - size);
    // A signal interrupted the read before any data came; this is no failure, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The message is built before close(), which may change errno.
      error = "cannot read the password file " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (size > kMaxPasswordFileBytes) {
    error = "the password file " + path + " is larger than " +
            std::to_string(kMaxPasswordFileBytes) + " bytes: expected two lines";
    return std::nullopt;
  }
  text.resize(size);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Splits at line feeds and drops one carriage return before each. For "ann\npw\n" the first line
  // ends at 3, the second starts at 4 and ends at 6, and `begin` becomes 7, the size, so the final
  // line feed adds no empty line. An empty second line is kept and gives an empty password.
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  while (lines.size() > 2 && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines[0].empty()) {
    error = "the password file " + path + " has no user name on its first line";
  } else if (lines.size() < 2) {
    error = "the password file " + path + " has no second line: expected the password there";
  } else if (lines.size() > 2) {
    error = "the password file " + path +
            " has more than two lines: expected the user name and the password";
  } else if (text.find('\0') != std::string::npos) {
    // The user name and password are later passed on as C strings, which would end at the NUL.
    error = "the password file " + path + " holds a NUL byte";
  } else {
    return Credentials{lines[0], lines[1]};
  }
  return std::nullopt;
}

std::string systemHostname() {
  // Zeroed, and one byte longer than the length passed on, so the name is terminated even when
  // gethostname() cuts it short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The CONNACK return codes of MQTT 3.1.1.
std::string refusalText(int code) {
  switch (code) {
    case 1:
      return "it does not accept the protocol version";
    case 2:
      return "it rejected the client identifier";
    case 3:
      return "the server is unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorised";
    default:
      return "return code " + std::to_string(code);
  }
}

}  // namespace

// Splits a broker URL into host, port and TLS flag, or returns nothing with `error` set. The
// scheme gives the default port, which an explicit one replaces below. The host is checked by its
// characters and not looked up, so a name that does not resolve shows later, when connecting.
std::optional<MqttUrl> parseMqttUrl(const std::string& url, std::string& error) {
  MqttUrl parsed;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    parsed.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    parsed.tls = true;
    parsed.port = 8883;
  } else {
    error = "the broker URL '" + url + "' does not begin with mqtt:// or mqtts://";
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Comes before the path, host and port checks, whose messages quote the URL; this message leaves
  // it out, so the credentials are not repeated there.
  if (rest.find('@') != std::string::npos) {
    error = "the broker URL holds credentials: give them in a password file instead";
    return std::nullopt;
  }
  if (rest.find_first_of("/?#") != std::string::npos) {
    error = "the broker URL '" + url + "' has a path or query: expected only host and port";
    return std::nullopt;
  }
  std::string portText;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:1884" the bracket closes at 4, the host is the 3 characters from 1, "::1", and
    // what follows is ":1884", so the port text is "1884".
    std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "the broker URL '" + url + "' has no ']' after its IPv6 address";
      return std::nullopt;
    }
    parsed.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "the broker URL '" + url + "' has '" + after + "' after its IPv6 address";
        return std::nullopt;
      }
      hasPort = true;
      portText = after.substr(1);
    }
    // Tests the characters and asks for at least one colon, not the full address grammar. Empty
    // brackets and a bracketed host name both fail here.
    bool ipv6 = !parsed.host.empty() && parsed.host.find(':') != std::string::npos &&
                std::all_of(parsed.host.begin(), parsed.host.end(), [](char c) {
                  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                });
    if (!ipv6) {
      error =
          "the broker URL '" + url + "' has '" + parsed.host + "' in brackets: not an IPv6 address";
      return std::nullopt;
    }
  } else {
    std::size_t colon = rest.find(':');
    // A second colon means an address without brackets, where the last group could not be told
    // from a port.
    if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
      error = "the broker URL '" + url + "': an IPv6 address must be written in brackets";
      return std::nullopt;
    }
    // Without a colon the count is npos, which takes the whole rest as the host.
    parsed.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      portText = rest.substr(colon + 1);
    }
    if (parsed.host.empty()) {
      error = "the broker URL '" + url + "' names no host";
      return std::nullopt;
    }
    if (parsed.host.size() > 253 ||
        !std::all_of(parsed.host.begin(), parsed.host.end(), isHostChar)) {
      error = "the broker URL '" + url + "' has '" + parsed.host + "' as its host: not a host name";
      return std::nullopt;
    }
  }
  if (hasPort) {
    // At most five digits keep strtol() far from overflow; "70000" gets through here and fails the
    // range test. An empty port, as in "host:", gives 0 and is refused too, rather than falling
    // back to the default.
    bool digits =
        !portText.empty() && portText.size() <= 5 &&
        std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    long port = digits ? std::strtol(portText.c_str(), nullptr, 10) : 0;
    if (port < 1 || port > 65535) {
      error =
          "the broker URL '" + url + "' has '" + portText + "' as its port: expected 1 to 65535";
      return std::nullopt;
    }
    parsed.port = static_cast<int>(port);
  }
  return parsed;
}

// Turns a host name into text usable in topics and identifiers: ASCII letters are lowered, digits,
// '-' and '_' are kept, and each other byte becomes '_'. "Pi.Attic-2" gives "pi_attic-2", and a
// letter of two UTF-8 bytes gives two underscores.
std::string mqttDeviceId(const std::string& hostname) {
  std::string id;
  for (char c : hostname) {
    // The character functions of <cctype> need a value in the range of unsigned char; a negative
    // char would be undefined behaviour.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 128) {
      id += static_cast<char>(std::tolower(u));
    } else if (c == '-' || c == '_') {
      id += c;
    } else {
      id += '_';
    }
  }
  return id.empty() ? "unnamed" : id;
}

// Owns the client, its thread and the state the two sides share. The caller's thread enters
// through the public methods; run() and what it calls, including libmosquitto's callbacks, belong
// to the network thread. The settings, URL and topics do not change once the thread has started,
// so both threads read them without the mutex.
class MqttPublisher::Impl {
 public:
  Impl(MqttSettings settings, MqttUrl url, std::optional<Credentials> credentials)
      : settings_(std::move(settings)), url_(std::move(url)), credentials_(std::move(credentials)) {
    urlText_ = (url_.tls ? "mqtts://" : "mqtt://") +
               (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host) +
               ":" + std::to_string(url_.port);
    deviceId_ = "fenwo_ac_" + mqttDeviceId(settings_.hostname);
    availabilityTopic_ = settings_.topicPrefix + "/availability";
    eventTopic_ = settings_.topicPrefix + "/event";
    nowTopic_ = settings_.topicPrefix + "/now";
  }

  // The thread is joined by close() before the client is destroyed, because it uses the client
  // until it ends. This also holds after a failed start(), when there may be no thread or no
  // client.
  ~Impl() {
    close();
    if (mosq_) mosquitto_destroy(mosq_);
  }

  bool start(std::string& error);
  void publishEvent(const Event& event);
  void publishNow(const std::vector<MqttScore>& top, double wallTime);
  void close();
  const std::string& topicPrefix() const { return settings_.topicPrefix; }

 private:
  struct StateChange {
    std::size_t classIndex;
    bool on;
  };

  // Writes the whole line with one call, since both threads log and separate calls could
  // interleave.
  void log(const std::string& line) const {
    std::fprintf(stderr, "%s: mqtt: %s\n", settings_.programName.c_str(), line.c_str());
    std::fflush(stderr);
  }
  std::string classTopic(std::size_t index) const {
    return settings_.topicPrefix + "/class/" + std::to_string(index);
  }
  void run();
  void onConnected();
  void pump();
  void finish();
  void reportProblem(const std::string& text);
  void reportFailure(int rc, int err, bool wasConnected);
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int* mid);
  nlohmann::ordered_json deviceBlock() const;
  std::chrono::milliseconds nextDelay();
  void reportDrops(std::unique_lock<std::mutex>& lock);

  static void onConnect(mosquitto*, void* self, int code);
  static void onDisconnect(mosquitto*, void* self, int code);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  MqttSettings settings_;
  MqttUrl url_;
  std::optional<Credentials> credentials_;
  std::string urlText_;
  std::string deviceId_;
  std::string availabilityTopic_;
  std::string eventTopic_;
  std::string nowTopic_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;

  // Shared between the caller's thread and the network thread.
  std::mutex mutex_;
  // Wakes the network thread from its wait between connection attempts. close() is what signals
  // it; new events do not, as they could not be sent then anyway.
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // event payloads not yet handed to libmosquitto
  // Drops since the last report. The first is logged as it happens, the total later by
  // reportDrops().
  std::size_t droppedUnreported_ = 0;
  std::deque<StateChange> stateChanges_;
  std::map<std::size_t, bool> classOn_;  // the state each class should show now
  std::optional<std::string> nowPayload_;
  bool stopping_ = false;
  bool closed_ = false;
  Clock::time_point drainDeadline_;

  // The network thread's own (callbacks run on it, inside mosquitto_loop).
  bool connected_ = false;
  // Set in the connect callback and consumed by pump(), so that the opening messages are published
  // from the loop and not from inside the callback.
  bool justConnected_ = false;
  bool everConnected_ = false;
  // The broker's nonzero CONNACK code for the present attempt, or 0 when it has not refused.
  int refusal_ = 0;
  std::string lastLibraryError_;
  std::string lastProblem_;
  int failures_ = 0;
  // The event handed to libmosquitto and not yet acknowledged: only one at a
  // time, so that the broker receives them in order. libmosquitto keeps it
  // across a reconnection and sends it again first; the next waits for its
  // PUBACK.
  bool inflight_ = false;
  int inflightMid_ = 0;
  // No message has this identifier, so acknowledgements that arrive before "offline" is sent
  // cannot match it.
  int offlineMid_ = -1;
  bool offlineAcknowledged_ = false;
  Clock::time_point lastNow_{};
};

// Sets up the client fully before the thread exists: callbacks, will, credentials and TLS all have
// to be in place when the first connection is made. On failure it returns false with `error` set,
// and the destructor releases what was created.
bool MqttPublisher::Impl::start(std::string& error) {
  // The library is initialised once per process, however many publishers are created and from
  // whichever threads.
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mosquitto_lib_init(); });

  // The process id keeps two commands on one host from taking each other's
  // connection; with a clean session nothing hangs on the identifier.
  std::string clientId = deviceId_ + "-" + std::to_string(::getpid());
  // `this` comes back as `self` in each callback, so the object must stay at the same address
  // while the client lives.
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (!mosq_) {
    error = "cannot create the MQTT client: " + std::string(std::strerror(errno));
    return false;
  }
  mosquitto_connect_callback_set(mosq_, onConnect);
  mosquitto_disconnect_callback_set(mosq_, onDisconnect);
  mosquitto_publish_callback_set(mosq_, onPublish);
  mosquitto_log_callback_set(mosq_, onLog);
  static const char kOffline[] = "offline";
  // The will is what the broker publishes if the connection ends without a DISCONNECT. It is
  // retained, so a subscriber that comes later also sees "offline". The length leaves out the
  // terminating NUL: 7 bytes.
  int rc =
      mosquitto_will_set(mosq_, availabilityTopic_.c_str(), sizeof kOffline - 1, kOffline, 1, true);
  // From here on each step runs only if the ones before succeeded, so `rc` keeps the first failure
  // for the message below.
  if (rc == MOSQ_ERR_SUCCESS && credentials_) {
    rc = mosquitto_username_pw_set(mosq_, credentials_->user.c_str(),
                                   credentials_->password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && url_.tls) {
    // A given CA file takes the place of the system's certificates; the two are not combined.
    if (!settings_.caFile.empty()) {
      rc = mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    } else {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      // libmosquitto 2.0 builds its TLS context again at each reconnection and
      // then wants a CA file or directory besides the OS option: the system's
      // directory of trusted certificates.
      struct stat info;
      if (rc == MOSQ_ERR_SUCCESS && ::stat(kSystemCaDirectory, &info) == 0 &&
          S_ISDIR(info.st_mode)) {
        rc = mosquitto_tls_set(mosq_, nullptr, kSystemCaDirectory, nullptr, nullptr, nullptr);
      }
    }
    // The 1 asks for the broker's certificate to be verified, and the next call keeps the check
    // that its name matches the host.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot set up the MQTT client: " + std::string(mosquitto_strerror(rc));
    return false;
  }

  // The network thread takes no signals: SIGINT and SIGTERM belong to the
  // thread reading input, and a write to a broker that went away must give
  // EPIPE, not end the process.
  sigset_t all, saved;
  sigfillset(&all);
  // A new thread inherits the signal mask of its creator, so the signals are blocked just around
  // the creation and the caller's own mask is put back after it. Blocking them inside run() would
  // leave a moment in which the thread could take one.
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return true;
}

void MqttPublisher::Impl::publishEvent(const Event& event) {
  // Converted to JSON before the mutex is taken, to keep the network thread from waiting on it.
  std::string payload = jsonText(eventToJson(event));
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(payload));
  if (queue_.size() > settings_.queueLimit) {
    queue_.pop_front();
    // Logs the first drop and counts the others, so a long outage does not write a line per event.
    if (droppedUnreported_++ == 0) {
      log("the event queue is full (" + std::to_string(settings_.queueLimit) +
          " waiting for the broker): dropping the oldest events");
    }
  }
  // Creates the entry as off when the class is new. An event that arrives closed without having
  // been seen open queues on and then off, so that a subscriber still sees the class switch; after
  // an open one, just off is queued.
  bool& on = classOn_[event.classIndex];
  if (event.state == EventState::kOpen) {
    on = true;
    stateChanges_.push_back({event.classIndex, true});
  } else {
    if (!on) stateChanges_.push_back({event.classIndex, true});
    on = false;
    stateChanges_.push_back({event.classIndex, false});
  }
  // State changes are only worth sending while connected: each connection
  // publishes every class's present state. Past the bound, the oldest go.
  while (stateChanges_.size() > 2 * settings_.queueLimit) stateChanges_.pop_front();
}

// Keeps a single payload: a new one replaces one not yet sent, since the present state is all that
// matters here. The score list keeps the order of `top`, and the hub's template reads its first
// entry.
void MqttPublisher::Impl::publishNow(const std::vector<MqttScore>& top, double wallTime) {
  // A window with no class shown is published too (its "classes" empty): the
  // hub's top class then reads "none" instead of the last class heard.
  nlohmann::ordered_json object;
  object["time"] = formatLocalTime(wallTime);
  nlohmann::ordered_json classes = nlohmann::ordered_json::array();
  for (const MqttScore& entry : top) {
    nlohmann::ordered_json item;
    item["index"] = entry.index;
    item["name"] = entry.name;
    item["score"] = scoreValue(entry.score);
    classes.push_back(std::move(item));
  }
  object["classes"] = std::move(classes);
  std::string payload = jsonText(object);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) nowPayload_ = std::move(payload);
}

// Lets the network thread send what is queued for at most the drain time, then waits for it to
// end. The flags and the deadline are set together under the mutex, so the thread cannot see the
// stop without its deadline. A further call returns early.
void MqttPublisher::Impl::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    drainDeadline_ = Clock::now() + std::chrono::milliseconds(
                                        static_cast<long long>(settings_.drainSeconds * 1000));
  }
  // Cuts short a wait for the next connection attempt, which could otherwise last the full
  // reconnection delay.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MqttPublisher::Impl::reportProblem(const std::string& text) {
  // Once per kind of failure, not at every retry.
  if (text == lastProblem_) return;
  lastProblem_ = text;
  log(text);
}

// Doubles the delay with each failure in a row up to the maximum. With 1 and 60 seconds the delays
// are 1, 2, 4, 8, 16, 32 and then 60: the seventh reaches 64 and is cut. The loop ends at the
// maximum, so a large failure count costs no more turns.
std::chrono::milliseconds MqttPublisher::Impl::nextDelay() {
  double delay = settings_.reconnectDelayMin;
  for (int i = 0; i < failures_ && delay < settings_.reconnectDelayMax; ++i) delay *= 2;
  delay = std::min(delay, settings_.reconnectDelayMax);
  ++failures_;
  return std::chrono::milliseconds(static_cast<long long>(delay * 1000));
}

// Chooses the message by the most specific cause known. A refusal comes first, because the
// broker's code says more than the library's result for the connection that then ends. `err` is
// the errno saved right after the failing call and counts only when `rc` points to it.
void MqttPublisher::Impl::reportFailure(int rc, int err, bool wasConnected) {
  std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc);
  if (refusal_ != 0) {
    // Codes 4 and 5 concern the login, so the hint depends on whether a password file was given;
    // other codes get none.
    std::string hint =
        refusal_ == 4 || refusal_ == 5
            ? (credentials_ ? ": check the user name and password in " + settings_.passwordFile
                            : ": the broker may want a user name and password (a password file)")
            : "";
    reportProblem("the broker at " + urlText_ + " refused the connection (" +
                  refusalText(refusal_) + ")" + hint + "; retrying");
  } else if (wasConnected) {
    reportProblem("lost the connection to the broker at " + urlText_ + " (" + why +
                  "); reconnecting, events are queued (at most " +
                  std::to_string(settings_.queueLimit) + ")");
  } else if (rc == MOSQ_ERR_TLS || (url_.tls && !lastLibraryError_.empty())) {
    reportProblem("TLS with the broker at " + urlText_ + " failed (" +
                  (lastLibraryError_.empty() ? why : lastLibraryError_) + "); retrying");
  } else {
    reportProblem("cannot reach the broker at " + urlText_ + " (" + why +
                  "); retrying, events are queued (at most " +
                  std::to_string(settings_.queueLimit) + ")");
  }
}

// The network thread's loop: wait until an attempt is due, connect, then alternate between the
// library's network work and pump(). It leaves when stopping and either all events are
// acknowledged, the deadline has passed, or no attempt can come before it.
void MqttPublisher::Impl::run() {
  bool attempted = false;
  bool socketOpen = false;
  Clock::time_point nextAttempt = Clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) {
        Clock::time_point now = Clock::now();
        bool drained = queue_.empty() && !inflight_;
        // With no socket and the next attempt 8 seconds away, a deadline in 5 seconds cannot be
        // met, so the thread gives up at once instead of waiting it out.
        bool hopeless = !socketOpen && nextAttempt >= drainDeadline_;
        if (drained || hopeless || now >= drainDeadline_) break;
      }
      if (!socketOpen && Clock::now() < nextAttempt) {
        Clock::time_point until = nextAttempt;
        if (stopping_) until = std::min(until, drainDeadline_);
        // Releases the mutex while it waits, so events can still be queued. The conditions are
        // tested again from the top, which also covers an early or spurious wake-up.
        wake_.wait_until(lock, until);
        continue;
      }
    }
    if (!socketOpen) {
      // Clears what the last attempt left, so that an old refusal or TLS error is not reported for
      // a new failure.
      refusal_ = 0;
      lastLibraryError_.clear();
      // The first call gives the client its host, port and keep-alive time; later ones reuse them.
      int rc = attempted ? mosquitto_reconnect_async(mosq_)
                         : mosquitto_connect_async(mosq_, url_.host.c_str(), url_.port,
                                                   settings_.keepAliveSeconds);
      // Saved at once, since the calls that follow may change errno.
      int err = errno;
      attempted = true;
      if (rc == MOSQ_ERR_SUCCESS) {
        socketOpen = true;
      } else {
        reportFailure(rc, err, false);
        nextAttempt = Clock::now() + nextDelay();
      }
      continue;
    }
    // Waits up to 100 milliseconds for network traffic, without the mutex. This call also runs the
    // callbacks, so connected_ and the acknowledgement flags may have changed when it returns.
    int rc = mosquitto_loop(mosq_, kLoopMilliseconds, 1);
    int err = errno;
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
      socketOpen = false;
      // Kept before the reset, because reportFailure() tells a lost connection from one that was
      // not established.
      bool wasConnected = connected_;
      connected_ = false;
      justConnected_ = false;
      reportFailure(rc, err, wasConnected);
      nextAttempt = Clock::now() + nextDelay();
      continue;
    }
    // An open socket is not enough: connected_ is set when the broker has accepted the CONNECT.
    if (connected_) pump();
  }
  finish();
}

// Returns true when the library has taken the message or the trouble is the connection's, and
// false when it refuses the message itself. Call it without the mutex, since the library may run
// onPublish(), which locks it.
bool MqttPublisher::Impl::publish(const std::string& topic, const std::string& payload, int qos,
                                  bool retain, int* mid) {
  int rc = mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain);
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
    // With QoS 1 the message is in libmosquitto's list whether or not the
    // write went through; a lost connection shows in the next loop.
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
      return true;
    default:
      log("cannot publish to " + topic + ": " + mosquitto_strerror(rc));
      return false;
  }
}

nlohmann::ordered_json MqttPublisher::Impl::deviceBlock() const {
  nlohmann::ordered_json device;
  // The same identifier in each entity's configuration lets the hub group them as one device.
  device["identifiers"] = nlohmann::ordered_json::array({deviceId_});
  device["name"] = "fenwo-ac " + settings_.hostname;
  device["model"] = "fenwo-ac-stream";
  device["manufacturer"] = "fenwo-ac-03";
  if (!settings_.softwareVersion.empty()) device["sw_version"] = settings_.softwareVersion;
  return device;
}

void MqttPublisher::Impl::onConnected() {
  // Every connection starts from the present state of each class: changes made
  // while disconnected are not replayed, the events carry them. The state is
  // taken before "online" is announced, so a change that follows the
  // announcement is queued and published after these states.
  std::map<std::size_t, bool> states;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    states = classOn_;
    stateChanges_.clear();
  }
  // Retained, so it replaces the "offline" that the will or an earlier run may have left on the
  // topic.
  publish(availabilityTopic_, "online", 1, true, nullptr);
  if (settings_.haDiscovery) {
    // Describes one on/off sensor per chosen class. The payload texts must match those published
    // on the class and availability topics. The messages are retained, so a hub that starts later
    // still finds them.
    for (const MqttClass& entry : settings_.classes) {
      nlohmann::ordered_json config;
      config["name"] = entry.name;
      config["unique_id"] = deviceId_ + "_class_" + std::to_string(entry.index);
      config["state_topic"] = classTopic(entry.index);
      config["payload_on"] = "ON";
      config["payload_off"] = "OFF";
      config["device_class"] = "sound";
      config["availability_topic"] = availabilityTopic_;
      config["payload_available"] = "online";
      config["payload_not_available"] = "offline";
      config["device"] = deviceBlock();
      publish(settings_.haPrefix + "/binary_sensor/" + deviceId_ + "/class_" +
                  std::to_string(entry.index) + "/config",
              jsonText(config), 1, true, nullptr);
    }
    nlohmann::ordered_json config;
    config["name"] = "Top class";
    config["unique_id"] = deviceId_ + "_top_class";
    // The state and the attributes come from the same now payload: the template picks the first
    // class's name, and the attributes carry the payload's fields.
    config["state_topic"] = nowTopic_;
    config["value_template"] = kTopClassTemplate;
    config["json_attributes_topic"] = nowTopic_;
    config["icon"] = "mdi:ear-hearing";
    config["availability_topic"] = availabilityTopic_;
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    config["device"] = deviceBlock();
    publish(settings_.haPrefix + "/sensor/" + deviceId_ + "/top_class/config", jsonText(config), 1,
            true, nullptr);
  }
  // emplace() leaves an existing entry alone, so a chosen class that is on stays on, while one
  // without an event so far is announced as off. Without this its sensor would have no state until
  // its first event.
  for (const MqttClass& entry : settings_.classes) states.emplace(entry.index, false);
  for (const auto& [index, on] : states)
    publish(classTopic(index), on ? "ON" : "OFF", 1, true, nullptr);
}

// The parameter shows that the caller holds the mutex, which guards the counter. Resetting the
// counter lets the next drop be logged at once again.
void MqttPublisher::Impl::reportDrops(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (droppedUnreported_ == 0) return;
  std::size_t dropped = droppedUnreported_;
  droppedUnreported_ = 0;
  log(std::to_string(dropped) + (dropped == 1 ? " event was" : " events were") +
      " dropped, the oldest (the queue holds at most " + std::to_string(settings_.queueLimit) +
      ")");
}

// One round of sending while connected. What is due is taken out under the mutex and published
// after it is released, so callers do not wait while messages are written.
void MqttPublisher::Impl::pump() {
  if (justConnected_) {
    // Cleared before the opening messages, so they are sent once per connection.
    justConnected_ = false;
    onConnected();
    std::unique_lock<std::mutex> lock(mutex_);
    reportDrops(lock);
  }
  std::deque<StateChange> changes;
  std::optional<std::string> nowPayload;
  std::optional<std::string> event;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changes.swap(stateChanges_);
    // Nothing is picked while an earlier event still awaits its acknowledgement.
    if (!inflight_ && !queue_.empty()) event = queue_.front();
    // A payload that comes too early stays where it is. If two come 0.2 and 0.7 seconds after the
    // last message, the second replaces the first and goes out in the first round after a full
    // second.
    if (nowPayload_ && Clock::now() - lastNow_ >= kNowInterval) {
      nowPayload = std::move(nowPayload_);
      // An optional that was moved from still counts as holding a value, so without the reset an
      // emptied payload would be sent next time.
      nowPayload_.reset();
    }
    if (queue_.empty()) reportDrops(lock);
  }
  for (const StateChange& change : changes) {
    publish(classTopic(change.classIndex), change.on ? "ON" : "OFF", 1, true, nullptr);
  }
  if (event) {
    int mid = 0;
    // QoS 1 asks for an acknowledgement, and the event is not retained, so a later subscriber does
    // not take an old event for a new one. The identifier can be stored after the call because
    // acknowledgements are read in mosquitto_loop(), on this same thread.
    bool handed = publish(eventTopic_, *event, 1, false, &mid);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only this thread takes from the front, so it is still the same event.
    if (handed) {
      inflight_ = true;
      inflightMid_ = mid;
    } else {
      // An event the library will not take is removed; otherwise each round would try it again and
      // hold up those behind it.
      queue_.pop_front();
    }
  }
  if (nowPayload) {
    // QoS 0 and not retained: a lost now message is soon followed by a newer one.
    publish(nowTopic_, *nowPayload, 0, false, nullptr);
    lastNow_ = Clock::now();
  }
}

void MqttPublisher::Impl::finish() {
  std::size_t unpublished;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    unpublished = queue_.size() + (inflight_ ? 1 : 0);
    reportDrops(lock);
  }
  if (unpublished > 0) {
    log(std::to_string(unpublished) + (unpublished == 1 ? " event was" : " events were") +
        " not published: the broker at " + urlText_ + " did not take " +
        (unpublished == 1 ? "it" : "them") + " in time");
  }
  // Without a connection "offline" cannot be sent from here.
  if (!connected_) return;
  offlineAcknowledged_ = false;
  int mid = -1;
  // Sent explicitly because the broker discards the will when the client leaves with a DISCONNECT.
  // The loop below keeps the network going until the acknowledgement or for about two seconds, and
  // the disconnect comes after it.
  if (publish(availabilityTopic_, "offline", 1, true, &mid)) {
    offlineMid_ = mid;
    Clock::time_point deadline = Clock::now() + kOfflineWait;
    while (!offlineAcknowledged_ && Clock::now() < deadline) {
      if (mosquitto_loop(mosq_, kLoopMilliseconds, 1) != MOSQ_ERR_SUCCESS) return;
    }
  }
  mosquitto_disconnect(mosq_);
  // Lets the DISCONNECT go out and the socket close.
  for (int i = 0; i < 3 && mosquitto_socket(mosq_) >= 0; ++i) {
    mosquitto_loop(mosq_, kLoopMilliseconds, 1);
  }
}

void MqttPublisher::Impl::onConnect(mosquitto*, void* self, int code) {
  auto* impl = static_cast<Impl*>(self);
  // Just notes the code: the end of the connection shows in run(), where reportFailure() turns it
  // into a message.
  if (code != 0) {
    impl->refusal_ = code;
    return;
  }
  impl->connected_ = true;
  impl->justConnected_ = true;
  // The next lost connection starts again from the shortest delay.
  impl->failures_ = 0;
  // Logs the first connection, and later ones when a problem was reported before, so that each
  // reported problem is followed by its end.
  if (!impl->everConnected_ || !impl->lastProblem_.empty()) {
    impl->log("connected to " + impl->urlText_);
  }
  impl->everConnected_ = true;
  impl->lastProblem_.clear();
}

void MqttPublisher::Impl::onDisconnect(mosquitto*, void*, int) {
  // The loop's return code tells the network thread; nothing to do here.
}

// Called for every message, the retained states included, so the identifier decides whether it
// concerns an event. The flag is tested as well, because inflightMid_ keeps its old value and
// identifiers are used again in time.
void MqttPublisher::Impl::onPublish(mosquitto*, void* self, int mid) {
  auto* impl = static_cast<Impl*>(self);
  if (mid == impl->offlineMid_) impl->offlineAcknowledged_ = true;
  std::lock_guard<std::mutex> lock(impl->mutex_);
  if (impl->inflight_ && mid == impl->inflightMid_) {
    impl->inflight_ = false;
    impl->queue_.pop_front();
  }
}

// Keeps the latest error text for reportFailure(), which prefers it to the general TLS message.
// run() clears it before each attempt.
void MqttPublisher::Impl::onLog(mosquitto*, void* self, int level, const char* text) {
  // OpenSSL's reasons (a certificate that does not verify) reach the
  // application only through the log.
  if ((level & MOSQ_LOG_ERR) && text) static_cast<Impl*>(self)->lastLibraryError_ = text;
}

MqttPublisher::MqttPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because deleting through the unique_ptr needs the full
// type.
MqttPublisher::~MqttPublisher() = default;

// Checks all that can be judged without the broker and returns null with `error` set at the first
// fault. An unreachable broker is not a fault here, as the thread keeps trying in the background.
std::unique_ptr<MqttPublisher> MqttPublisher::create(const MqttSettings& given,
                                                     std::string& error) {
  MqttSettings settings = given;
  std::optional<MqttUrl> url = parseMqttUrl(settings.url, error);
  if (!url) return nullptr;
  // Must come before the topic prefix, whose default is built from the host name.
  if (settings.hostname.empty()) settings.hostname = systemHostname();
  if (settings.topicPrefix.empty()) settings.topicPrefix = "fenwo-ac/" + settings.hostname;
  if (!checkTopic(settings.topicPrefix, "the topic prefix", error)) return nullptr;
  if (settings.haDiscovery && !checkTopic(settings.haPrefix, "the discovery prefix", error)) {
    return nullptr;
  }
  if (settings.queueLimit < 1 || settings.queueLimit > kMaxQueueLimit) {
    error = "the event queue limit is " + std::to_string(settings.queueLimit) + ": expected 1 to " +
            std::to_string(kMaxQueueLimit);
    return nullptr;
  }
  // Written as negated comparisons for the shortest delay and the drain time, so that a NaN is
  // refused as well. A drain time of 0 is allowed and means no waiting for queued events.
  if (!(settings.reconnectDelayMin > 0) ||
      settings.reconnectDelayMax < settings.reconnectDelayMin || !(settings.drainSeconds >= 0) ||
      settings.keepAliveSeconds < 5) {
    error = "the MQTT reconnection, drain or keep-alive times are out of range";
    return nullptr;
  }
  if (!settings.caFile.empty()) {
    if (!url->tls) {
      error = "a CA file is given for " + settings.url + ": it needs an mqtts:// URL";
      return nullptr;
    }
    // Opened just to report an unreadable file now, with its reason; libmosquitto reads the file
    // itself later.
    int fd = ::open(settings.caFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot read the CA file " + settings.caFile + ": " + std::strerror(errno);
      return nullptr;
    }
    ::close(fd);
  }
  std::optional<Credentials> credentials;
  if (!settings.passwordFile.empty()) {
    credentials = readPasswordFile(settings.passwordFile, error);
    if (!credentials) return nullptr;
  }
  // `settings` and `url` are moved from here and must not be used after this line.
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(*url), std::move(credentials));
  if (!impl->start(error)) return nullptr;
  return std::unique_ptr<MqttPublisher>(new MqttPublisher(std::move(impl)));
}

void MqttPublisher::publishEvent(const Event& event) { impl_->publishEvent(event); }

void MqttPublisher::publishNow(const std::vector<MqttScore>& top, double wallTime) {
  impl_->publishNow(top, wallTime);
}

void MqttPublisher::close() { impl_->close(); }

const std::string& MqttPublisher::topicPrefix() const { return impl_->topicPrefix(); }
