// SPDX-License-Identifier: Apache-2.0
// The server's read and keep-alive timeouts. httplib takes them as time_t,
// and a 32-bit board's httplib may have been built with a 32-bit time_t
// while this program uses a 64-bit one: the build compiles this one file the
// library's way where they differ (see CMakeLists.txt).
#ifndef FENWO_AC_03_SRC_WEB_SERVER_TIMEOUTS_H_
#define FENWO_AC_03_SRC_WEB_SERVER_TIMEOUTS_H_

namespace httplib {
class Server;
}

void setServerTimeouts(httplib::Server& server, int readSeconds, int keepAliveSeconds);

#endif  // FENWO_AC_03_SRC_WEB_SERVER_TIMEOUTS_H_
