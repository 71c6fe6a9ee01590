// SPDX-License-Identifier: Apache-2.0
// Timeouts of httplib's servers and clients. httplib takes them as time_t,
// and a 32-bit board's httplib may have been built with a 32-bit time_t
// while this program uses a 64-bit one (Debian 12's armhf): the build
// compiles this one file the library's way where they differ, and nothing
// else calls httplib's functions that take a time_t.
#ifndef FENWO_AC_03_SRC_WEB_HTTPLIB_TIMEOUTS_H_
#define FENWO_AC_03_SRC_WEB_HTTPLIB_TIMEOUTS_H_

namespace httplib {
class Client;
class Server;
}  // namespace httplib

void setServerTimeouts(httplib::Server& server, int readSeconds, int keepAliveSeconds);

// Connecting, reading and writing each give up after `milliseconds`.
void setClientTimeouts(httplib::Client& client, int milliseconds);

#endif  // FENWO_AC_03_SRC_WEB_HTTPLIB_TIMEOUTS_H_
