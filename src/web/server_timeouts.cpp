// SPDX-License-Identifier: Apache-2.0
#include "web/server_timeouts.h"

#include <httplib.h>

// Hands both durations to httplib in whole seconds; the 0 is the microseconds part.
void setServerTimeouts(httplib::Server& server, int readSeconds, int keepAliveSeconds) {
  server.set_read_timeout(readSeconds, 0);
  server.set_keep_alive_timeout(keepAliveSeconds);
}
