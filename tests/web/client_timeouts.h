// SPDX-License-Identifier: Apache-2.0
// A test client's timeouts, set in a file of their own for the same reason
// as the server's (web/server_timeouts.h): httplib takes them as time_t.
#ifndef FENWO_AC_03_TESTS_WEB_CLIENT_TIMEOUTS_H_
#define FENWO_AC_03_TESTS_WEB_CLIENT_TIMEOUTS_H_

namespace httplib {
class Client;
}

// Connecting, reading and writing each give up after `milliseconds`.
void setClientTimeouts(httplib::Client& client, int milliseconds);

#endif  // FENWO_AC_03_TESTS_WEB_CLIENT_TIMEOUTS_H_
