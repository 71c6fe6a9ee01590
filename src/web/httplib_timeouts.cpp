// SPDX-License-Identifier: Apache-2.0
#include "web/httplib_timeouts.h"

#include <httplib.h>

// Sets httplib's timeouts for both ends, the server's in whole seconds and the client's in
// milliseconds.
void setServerTimeouts(httplib::Server& server, int readSeconds, int keepAliveSeconds) {
  server.set_read_timeout(readSeconds, 0);
  server.set_keep_alive_timeout(keepAliveSeconds);
}

void setClientTimeouts(httplib::Client& client, int milliseconds) {
  // httplib takes seconds plus microseconds: 2500 ms becomes 2 and 500000.
  const int seconds = milliseconds / 1000;
  const int micro = milliseconds % 1000 * 1000;
  client.set_connection_timeout(seconds, micro);
  client.set_read_timeout(seconds, micro);
  client.set_write_timeout(seconds, micro);
}
