// SPDX-License-Identifier: Apache-2.0
// The web command's options, checked and turned into the server's settings.
#ifndef FENWO_AC_03_SRC_WEB_WEB_OPTIONS_H_
#define FENWO_AC_03_SRC_WEB_WEB_OPTIONS_H_

#include <functional>
#include <string>

#include "web/web_server.h"

struct WebOptions {
  std::string clips;
  std::string listen = "127.0.0.1:8080";
  std::string passwordFile;
  std::string tlsCert;
  std::string tlsKey;
  std::string classMap;
};

// What came of the options: an `error` to print, and whether the command
// line is wrong rather than a file named in it.
enum class WebOptionsStatus { kOk, kUsageError, kFailed };

// The address, TLS files, password (required beyond loopback) and class
// names. `note` hears of a password file that others may read; `error` reads
// "what: why".
WebOptionsStatus webSettingsFrom(const WebOptions& options, WebSettings& settings,
                                 const std::function<void(const std::string&)>& note,
                                 std::string& error);

#endif  // FENWO_AC_03_SRC_WEB_WEB_OPTIONS_H_
