// SPDX-License-Identifier: Apache-2.0
// The HTTP side of the web command: routes to the pages, the JSON API, the
// metrics and the clips, over a read-only store reader, with HTTP Basic
// authentication when a password is set and HTTPS when a certificate is.
#ifndef FENWO_AC_03_SRC_WEB_WEB_SERVER_H_
#define FENWO_AC_03_SRC_WEB_WEB_SERVER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/request_params.h"
#include "web/store_reader.h"
#include "web/web_pages.h"

namespace httplib {
class Server;
}

struct WebSettings {
  ListenAddress listen;
  std::string clipsDir;                 // empty: no clips served
  std::optional<std::string> password;  // set: every request needs it
  std::string tlsCert;                  // both set: HTTPS
  std::string tlsKey;
  // Element i names class i (the class map); empty: the names of the
  // classes with events, read from the store at each request.
  std::vector<std::string> classNames;
};

class WebServer {
 public:
  // False (and `error`) when TLS is asked for and the certificate or key
  // cannot be loaded, or this build has no TLS.
  static std::unique_ptr<WebServer> create(StoreReader& reader, const WebSettings& settings,
                                           std::string& error);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listen address; `port` is the port bound (the one chosen when
  // the settings asked for port 0).
  bool bind(int& port, std::string& error);
  // Serves until stop(); false when serving failed.
  bool serve();
  // From any thread, a signal watcher's included.
  void stop();

 private:
  WebServer(StoreReader& reader, WebSettings settings, std::unique_ptr<httplib::Server> server);
  void addRoutes();
  // The clips and pictures the events have in the clips directory.
  EventMedia media(const std::vector<EventRow>& events) const;

  StoreReader& reader_;
  WebSettings settings_;
  std::unique_ptr<httplib::Server> server_;
  int listening_ = -1;  // the listening socket, once bound
};

#endif  // FENWO_AC_03_SRC_WEB_WEB_SERVER_H_
