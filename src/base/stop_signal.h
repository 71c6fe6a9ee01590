// SPDX-License-Identifier: Apache-2.0
// SIGINT and SIGTERM as a request to finish cleanly rather than a kill.
#ifndef FENWO_AC_03_SRC_BASE_STOP_SIGNAL_H_
#define FENWO_AC_03_SRC_BASE_STOP_SIGNAL_H_

#include <signal.h>

// Installs handlers that only record the request. They are installed without
// SA_RESTART, so a read blocked on a pipe returns EINTR and the reader can
// look at stopRequested().
void installStopHandlers();

bool stopRequested();

// Blocks SIGINT and SIGTERM in the calling thread for its lifetime, and in
// threads it starts, so that the signals reach the thread that reads input.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

#endif  // FENWO_AC_03_SRC_BASE_STOP_SIGNAL_H_
