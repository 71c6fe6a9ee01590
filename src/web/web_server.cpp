// SPDX-License-Identifier: Apache-2.0
#include "web/web_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/class_names.h"
#include "events/clip_recorder.h"
#include "web/connection_pool.h"
#include "web/password.h"
#include "web/httplib_timeouts.h"
#include "web/web_pages.h"

namespace {

constexpr std::int64_t kPageEvents = 50;
constexpr std::int64_t kNowEvents = 10;
constexpr std::int64_t kClassEvents = 10;
constexpr std::int64_t kDefaultApiEvents = 100;
constexpr std::int64_t kMaxApiEvents = 1000;
constexpr std::int64_t kMaxEventId = INT64_C(1) << 53;
// Connections served at once: each open connection holds a worker while it
// sends its request or idles between requests, so clients that open a
// request and never finish it take workers, not the server. Beyond the cap a
// connection waits until a worker is free; no worker waits longer than the
// read timeout for a byte.
constexpr std::size_t kMaxWorkers = 256;
constexpr std::size_t kKeptWorkers = 8;
constexpr int kWorkerIdleSeconds = 30;
constexpr int kReadTimeoutSeconds = 3;
constexpr int kKeepAliveSeconds = 2;
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kJson[] = "application/json";

// What a handler found wrong with a request: its status and words.
struct Refusal {
  int status;
  std::string message;
};

void refusePage(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_content(renderErrorPage(refusal.status, refusal.message), kHtml);
}

void refuseJson(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  nlohmann::json body;
  body["error"] = refusal.message;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  kJson);
}

std::optional<std::string> parameter(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

void logFailure(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "fenwo-ac-web: %s: %s\n", what.c_str(), error.c_str());
}

// The class names `class=` is read against: the class map's when the
// command was given one, else those of the classes with events.
std::optional<Refusal> classNames(StoreReader& reader, const std::vector<std::string>& mapNames,
                                  std::vector<std::string>& names) {
  if (!mapNames.empty()) {
    names = mapNames;
    return std::nullopt;
  }
  std::vector<ClassCount> classes;
  std::string error;
  if (!reader.classCounts(classes, error)) {
    logFailure("classes", error);
    return Refusal{503, "The database cannot be read now: " + error};
  }
  // Every YAMNet index stays a class, events or not.
  names.assign(kYamnetClassCount, std::string());
  for (const ClassCount& c : classes) {
    if (c.index < 0 || c.index >= 100000) continue;
    const std::size_t index = static_cast<std::size_t>(c.index);
    if (index >= names.size()) names.resize(index + 1);
    names[index] = c.name;
  }
  return std::nullopt;
}

// The events query of /events and /api/events. An empty value counts as
// absent: the page's form sends "class=" for all classes.
std::optional<Refusal> eventQuery(const httplib::Request& req, StoreReader& reader,
                                  const std::vector<std::string>& mapNames, EventQuery& query,
                                  std::optional<DayRange>& day) {
  if (const auto text = parameter(req, "class"); text && !text->empty()) {
    std::vector<std::string> names;
    if (auto refusal = classNames(reader, mapNames, names)) return refusal;
    std::string error;
    const std::optional<std::size_t> index = parseClassParameter(*text, names, error);
    if (!index) return Refusal{400, error};
    query.classIndex = static_cast<std::int64_t>(*index);
  }
  if (const auto text = parameter(req, "day"); text && !text->empty()) {
    day = parseDay(*text);
    if (!day) return Refusal{400, "day: expected a date YYYY-MM-DD"};
    query.fromMs = day->fromMs;
    query.toMs = day->toMs;
  }
  if (const auto text = parameter(req, "since"); text && !text->empty()) {
    const std::optional<std::int64_t> since = parseEpochSeconds(*text);
    if (!since) return Refusal{400, "since: expected seconds since 1970-01-01 UTC"};
    // Events after `since`, oldest first: a client that polls passes the
    // last event's time_ms / 1000 and misses none.
    if (!query.fromMs || *since > *query.fromMs) query.fromMs = *since;
    query.oldestFirst = true;
  }
  if (const auto text = parameter(req, "limit"); text && !text->empty()) {
    const std::optional<std::int64_t> limit = parsePositive(*text, kMaxApiEvents);
    if (!limit) return Refusal{400, "limit: expected a number from 1 to 1000"};
    query.limit = *limit;
  }
  return std::nullopt;
}

std::int64_t nowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::optional<Refusal> chosenDay(const httplib::Request& req, DayRange& day) {
  const auto text = parameter(req, "day");
  if (!text || text->empty()) {
    day = dayOf(nowMs());
    return std::nullopt;
  }
  const std::optional<DayRange> parsed = parseDay(*text);
  if (!parsed) return Refusal{400, "day: expected a date YYYY-MM-DD"};
  day = *parsed;
  return std::nullopt;
}

std::string clipType(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (ext == "wav") return "audio/wav";
  if (ext == "flac") return "audio/flac";
  if (ext == "ogg" || ext == "oga") return "audio/ogg";
  if (ext == "mp3") return "audio/mpeg";
  return "application/octet-stream";
}

// The picture beside a clip: X.png for X.wav (or .flac, .ogg); empty when
// the clip's name is not a plain file name.
std::string pictureName(const std::string& clip) {
  if (!isPlainFileName(clip)) return std::string();
  const std::string picture = pictureNameFor(clip);
  return picture == clip ? std::string() : picture;
}

// A regular file directly in `dir`, opened for reading (never through a
// link); -1 when there is none.
int openPlainFile(const std::string& dir, const std::string& name, struct stat& status) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves an open file in pieces as the client takes them: memory stays small
// whatever its length. The file is closed when the response is done.
void serveFile(httplib::Response& res, int fd, const struct stat& status, const std::string& type) {
  res.set_content_provider(
      static_cast<std::size_t>(status.st_size), type,
      [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[16384];
        const std::size_t want = length < sizeof buffer ? length : sizeof buffer;
        const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset));
        if (got <= 0) return false;
        sink.write(buffer, static_cast<std::size_t>(got));
        return true;
      },
      [fd](bool) { ::close(fd); });
}

// httplib's own socket options set SO_REUSEPORT, with which a second server
// on the same port starts too and the kernel shares the connections between
// the two. SO_REUSEADDR alone lets a restart bind while the old connections
// linger in TIME_WAIT, and still refuses a port another socket listens on.
void listeningSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why the listen address cannot be bound, which httplib does not tell: a
// bind of our own, with the same options, gives the system's reason.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return "not an address of this machine";
  }
  int error = 0;
  const int sock = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (sock < 0) {
    error = errno;
  } else {
    listeningSocketOptions(sock);
    if (::bind(sock, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    ::close(sock);
  }
  freeaddrinfo(found);
  if (error == EADDRINUSE) return "address already in use";
  if (error == EADDRNOTAVAIL) return "not an address of this machine";
  if (error != 0) return std::strerror(error);
  return "address in use or not on this machine?";
}

}  // namespace

std::unique_ptr<WebServer> WebServer::create(StoreReader& reader, const WebSettings& settings,
                                             std::string& error) {
  std::unique_ptr<httplib::Server> server;
  if (!settings.tlsCert.empty() || !settings.tlsKey.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto tls =
        std::make_unique<httplib::SSLServer>(settings.tlsCert.c_str(), settings.tlsKey.c_str());
    if (!tls->is_valid()) {
      error = "cannot load the TLS certificate " + settings.tlsCert + " and key " +
              settings.tlsKey + " (PEM files)";
      return nullptr;
    }
    server = std::move(tls);
#else
    error = "this build of fenwo-ac-web has no TLS support";
    return nullptr;
#endif
  } else {
    server = std::make_unique<httplib::Server>();
  }
  std::unique_ptr<WebServer> web(new WebServer(reader, settings, std::move(server)));
  web->addRoutes();
  return web;
}

WebServer::WebServer(StoreReader& reader, WebSettings settings,
                     std::unique_ptr<httplib::Server> server)
    : reader_(reader), settings_(std::move(settings)), server_(std::move(server)) {}

WebServer::~WebServer() = default;

bool WebServer::bind(int& port, std::string& error) {
  const std::string& host = settings_.listen.host;
  if (settings_.listen.port == 0) {
    port = server_->bind_to_any_port(host);
    if (port > 0) return true;
  } else if (server_->bind_to_port(host, settings_.listen.port)) {
    port = settings_.listen.port;
    return true;
  }
  const bool ipv6 = host.find(':') != std::string::npos;
  error = "cannot listen on " + (ipv6 ? "[" + host + "]" : host) + ":" +
          std::to_string(settings_.listen.port) + ": " + bindFailure(host, settings_.listen.port);
  return false;
}

bool WebServer::serve() {
  // httplib listens with a queue of 5 connections not yet accepted: a burst
  // of clients (a page's requests, or many held-open connections) has its
  // connections refused for a second each. Listening again on the bound
  // socket only lengthens the queue.
  if (listening_ >= 0) ::listen(listening_, SOMAXCONN);
  return server_->listen_after_bind();
}

void WebServer::stop() { server_->stop(); }

void WebServer::addRoutes() {
  httplib::Server& s = *server_;
  s.set_socket_options([this](socket_t sock) {
    listeningSocketOptions(sock);
    listening_ = sock;
  });
  s.new_task_queue = [] {
    return new ConnectionPool(kMaxWorkers, kKeptWorkers, kWorkerIdleSeconds);
  };
  setServerTimeouts(s, kReadTimeoutSeconds, kKeepAliveSeconds);
  // Nothing here writes: GET (and the HEAD httplib answers from it) only,
  // and request bodies are not read.
  s.set_payload_max_length(0);
  s.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "media-src 'self'; img-src 'self'; base-uri 'none'; form-action 'self'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  if (settings_.password) {
    const std::string password = *settings_.password;
    s.set_pre_routing_handler([password](const httplib::Request& req, httplib::Response& res) {
      const std::optional<std::string> given =
          basicAuthPassword(req.get_header_value("Authorization"));
      // The comparison runs whether or not a header came, so that a missing
      // header and a wrong password take the same path.
      const bool ok = constantTimeEquals(given.value_or(std::string()), password) && given;
      if (ok) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"fenwo-ac-web\", charset=\"UTF-8\"");
      res.set_content("Authentication required.\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string message = res.status == 404 ? "No such page." : "The request failed.";
    if (req.path.rfind("/api/", 0) == 0) {
      refuseJson(res, {res.status, message});
    } else {
      refusePage(res, {res.status, message});
    }
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refusePage(res, {500, "The server failed on this request."});
  });

  s.Get("/static/app.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageStyle(), "text/css; charset=utf-8");
  });
  s.Get("/static/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageScript(), "text/javascript; charset=utf-8");
  });
  // Browsers ask for /favicon.ico whatever the page names.
  s.Get(R"(/favicon\.(svg|ico))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pageIcon(), "image/svg+xml");
  });
  s.Get("/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow:\n", "text/plain; charset=utf-8");
  });

  const auto nowPage = [this](const httplib::Request&, httplib::Response& res) {
    std::optional<NowRow> now;
    EventsPageQuery latest;
    latest.filter.limit = kNowEvents;
    std::vector<EventRow> events;
    bool more = false;
    std::string error;
    if (!reader_.now(now, error) || !reader_.eventsPage(latest, events, more, error)) {
      logFailure("now", error);
      return refusePage(res, {503, "The database cannot be read now: " + error});
    }
    res.set_content(renderNowPage(now, nowMs(), events, media(events)), kHtml);
  };
  s.Get("/", nowPage);
  s.Get("/now", nowPage);

  s.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    EventsPageQuery query;
    std::optional<DayRange> day;
    if (const auto refusal = eventQuery(req, reader_, settings_.classNames, query.filter, day))
      return refusePage(res, *refusal);
    query.filter.limit = std::min(
        query.filter.limit == kDefaultApiEvents ? kPageEvents : query.filter.limit, kPageEvents);
    for (const char* key : {"before", "after"}) {
      const auto text = parameter(req, key);
      if (!text || text->empty()) continue;
      const std::optional<std::int64_t> id = parsePositive(*text, kMaxEventId);
      if (!id) return refusePage(res, {400, std::string(key) + ": expected an event id"});
      (key[0] == 'b' ? query.beforeId : query.afterId) = id;
    }
    std::vector<EventRow> events;
    std::vector<ClassCount> classes;
    bool more = false;
    std::string error;
    if (!reader_.eventsPage(query, events, more, error) || !reader_.classCounts(classes, error)) {
      logFailure("events", error);
      return refusePage(res, {503, "The database cannot be read now: " + error});
    }
    // Older ones exist when the page was cut short going back, or when it
    // came forward from an older one; newer ones likewise.
    EventsPaging paging;
    if (!events.empty()) {
      if (query.afterId ? true : more) paging.olderBefore = events.back().id;
      if (query.afterId ? more : query.beforeId.has_value()) paging.newerAfter = events.front().id;
    }
    EventsFilter filter;
    filter.day = day;
    filter.classIndex = query.filter.classIndex;
    res.set_content(renderEventsPage(events, classes, filter, paging, media(events)), kHtml);
  });

  s.Get(R"(/class/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
    ClassPage info;
    info.index = std::stoll(req.matches[1].str());
    const std::int64_t present = nowMs();
    // The last 30 local days, today's included.
    const DayRange today = dayOf(present);
    const DayRange first = dayAfter(today, -29);
    EventsPageQuery latest;
    latest.filter.classIndex = info.index;
    latest.filter.limit = kClassEvents;
    std::vector<DayCount> counted;
    bool more = false;
    std::string error;
    if (!reader_.firstEvent(info.index, info.first, error) ||
        !reader_.eventsPage(latest, info.latest, more, error) ||
        !reader_.classDays(info.index, first.fromMs, today.toMs, counted, error)) {
      logFailure("class", error);
      return refusePage(res, {503, "The database cannot be read now: " + error});
    }
    const std::vector<std::string>& names = settings_.classNames;
    if (info.index < static_cast<std::int64_t>(names.size())) {
      info.name = names[static_cast<std::size_t>(info.index)];
    } else if (!info.latest.empty()) {
      info.name = info.latest.front().className;
    }
    if (info.name.empty() && info.latest.empty() &&
        info.index >= static_cast<std::int64_t>(kYamnetClassCount)) {
      return refusePage(res, {404, "No such class."});
    }
    // Every day of the 30, with none where nothing was heard.
    std::size_t next = 0;
    for (DayRange day = first; day.fromMs < today.toMs; day = dayAfter(day, 1)) {
      DayCount entry{day.text, 0};
      while (next < counted.size() && counted[next].day < day.text) ++next;
      if (next < counted.size() && counted[next].day == day.text) entry.count = counted[next].count;
      info.days.push_back(entry);
    }
    res.set_content(renderClassPage(info, media(info.latest), present), kHtml);
  });

  s.Get("/day", [this](const httplib::Request& req, httplib::Response& res) {
    DayRange day;
    if (const auto refusal = chosenDay(req, day)) return refusePage(res, *refusal);
    std::vector<ClassHours> classes;
    std::string error;
    if (!reader_.dayHours(day.fromMs, day.toMs, classes, error)) {
      logFailure("day", error);
      return refusePage(res, {503, "The database cannot be read now: " + error});
    }
    res.set_content(renderDayPage(day, classes, nowMs()), kHtml);
  });

  s.Get("/api/now", [this](const httplib::Request&, httplib::Response& res) {
    std::optional<NowRow> now;
    std::string error;
    if (!reader_.now(now, error)) return refuseJson(res, {503, error});
    res.set_content(nowJson(now, nowMs()), kJson);
  });
  s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    EventQuery query;
    query.limit = kDefaultApiEvents;
    std::optional<DayRange> day;
    if (const auto refusal = eventQuery(req, reader_, settings_.classNames, query, day))
      return refuseJson(res, *refusal);
    std::vector<EventRow> events;
    std::string error;
    if (!reader_.events(query, events, error)) return refuseJson(res, {503, error});
    res.set_content(eventsJson(events, media(events)), kJson);
  });
  s.Get("/api/day", [this](const httplib::Request& req, httplib::Response& res) {
    DayRange day;
    if (const auto refusal = chosenDay(req, day)) return refuseJson(res, *refusal);
    std::vector<ClassHours> classes;
    std::string error;
    if (!reader_.dayHours(day.fromMs, day.toMs, classes, error)) {
      return refuseJson(res, {503, error});
    }
    res.set_content(dayJson(day, classes), kJson);
  });
  s.Get("/api/classes", [this](const httplib::Request&, httplib::Response& res) {
    std::vector<ClassCount> classes;
    std::string error;
    if (!reader_.classCounts(classes, error)) return refuseJson(res, {503, error});
    res.set_content(classesJson(classes), kJson);
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    std::vector<ClassCount> classes;
    std::optional<NowRow> now;
    std::string error;
    if (!reader_.classCounts(classes, error, true) || !reader_.now(now, error)) {
      res.status = 503;
      res.set_content(error + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(metricsText(classes, now, nowMs()), "text/plain; version=0.0.4; charset=utf-8");
  });

  // A clip, or its picture, by its event's id: the file name comes from the
  // database, never from the URL, and is served only when it names a file
  // directly inside the clips directory.
  s.Get(R"(/clips/(\d{1,16})(\.png)?)",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::optional<std::int64_t> id = parsePositive(req.matches[1].str(), kMaxEventId);
          const bool picture = req.matches[2].matched;
          if (settings_.clipsDir.empty())
            return refusePage(res, {404, "No clips directory given."});
          if (!id) return refusePage(res, {404, "No such event."});
          std::optional<EventRow> event;
          std::string error;
          if (!reader_.event(*id, event, error)) {
            return refusePage(res, {503, "The database cannot be read now: " + error});
          }
          if (!event || event->clip.empty())
            return refusePage(res, {404, "The event has no clip."});
          if (!isPlainFileName(event->clip)) {
            logFailure("clip of event " + std::to_string(*id),
                       "refused: the name is not a plain file name");
            return refusePage(res, {404, "The event's clip is not served."});
          }
          const std::string name = picture ? pictureName(event->clip) : event->clip;
          struct stat status {};
          const int fd = name.empty() ? -1 : openPlainFile(settings_.clipsDir, name, status);
          if (fd < 0) {
            return refusePage(
                res, {404, picture ? "The clip has no picture." : "The clip's file is gone."});
          }
          serveFile(res, fd, status, picture ? "image/png" : clipType(event->clip));
        });
}

EventMedia WebServer::media(const std::vector<EventRow>& events) const {
  EventMedia media;
  media.clips = !settings_.clipsDir.empty();
  if (!media.clips) return media;
  for (const EventRow& e : events) {
    const std::string name = e.clip.empty() ? std::string() : pictureName(e.clip);
    if (name.empty()) continue;
    struct stat status {};
    const std::string path = settings_.clipsDir + "/" + name;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) media.pictures.insert(e.id);
  }
  return media;
}
