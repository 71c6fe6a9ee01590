// SPDX-License-Identifier: Apache-2.0
#include "base/stop_signal.h"

#include <pthread.h>

#include <csignal>
#include <cstring>

namespace {

// A type a signal handler may write; volatile makes each stopRequested() call read it afresh.
volatile std::sig_atomic_t gStopRequested = 0;

extern "C" void recordStopRequest(int) { gStopRequested = 1; }

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void installStopHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = recordStopRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read must return
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return gStopRequested != 0; }

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t blocked = stopSignals();
  // Keeps the thread's previous mask, which the destructor puts back instead of simply unblocking,
  // so signals blocked earlier stay blocked. The guard must therefore end on the thread that
  // created it.
  pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
