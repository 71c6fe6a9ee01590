// SPDX-License-Identifier: Apache-2.0
#include "web/web_options.h"

#include <optional>

#include "base/class_names.h"
#include "web/password.h"
#include "web/request_params.h"

// Checks the options in order and copies them into the server's settings: the listen address and
// the pairing of the TLS options first, then the need for a password, and last the files, so a
// wrong command line is reported before a file is read. The first failure returns with `error`
// filled in. By then `settings` may already hold some values, so it is complete only on kOk.
WebOptionsStatus webSettingsFrom(const WebOptions& options, WebSettings& settings,
                                 const std::function<void(const std::string&)>& note,
                                 std::string& error) {
  std::string why;
  const std::optional<ListenAddress> address = parseListenAddress(options.listen, why);
  if (!address) {
    error = "--listen: " + why;
    return WebOptionsStatus::kUsageError;
  }
  // Comparing the two emptiness tests finds the case where just one is given; both empty passes
  // and leaves the TLS paths empty.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    error = "--tls-cert/--tls-key: give both or neither";
    return WebOptionsStatus::kUsageError;
  }
  settings.listen = *address;
  settings.clipsDir = options.clips;
  settings.tlsCert = options.tlsCert;
  settings.tlsKey = options.tlsKey;
  // Anyone on the network could read the station: beyond loopback a password
  // is required.
  if (!address->loopback && options.passwordFile.empty()) {
    error = "--listen " + options.listen +
            ": listening beyond this machine needs --password-file (HTTP Basic "
            "authentication); loopback addresses (127.0.0.1, ::1) need none";
    return WebOptionsStatus::kUsageError;
  }
  if (!options.passwordFile.empty()) {
    std::string password, warning;
    if (!readPasswordFile(options.passwordFile, password, why, warning)) {
      error = options.passwordFile + ": " + why;
      return WebOptionsStatus::kFailed;
    }
    if (!warning.empty()) note(options.passwordFile + ": " + warning);
    settings.password = password;
  }

  if (!options.classMap.empty() &&
      !readClassMapFile(options.classMap, settings.classNames, error)) {
    return WebOptionsStatus::kFailed;
  }
  return WebOptionsStatus::kOk;
}
