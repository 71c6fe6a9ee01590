// SPDX-License-Identifier: Apache-2.0
// The server's workers: one thread per open connection, started when a
// connection comes and no worker is idle, up to a cap, and ended after a
// while without work. httplib gives a connection its thread for as long as
// it stays open (reading a request, or waiting for the next one on a kept
// connection): with a fixed pool of a few threads, a few clients that open
// a request and never finish it leave nobody to answer anyone else.
#ifndef FENWO_AC_03_SRC_WEB_CONNECTION_POOL_H_
#define FENWO_AC_03_SRC_WEB_CONNECTION_POOL_H_

#include <httplib.h>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class ConnectionPool : public httplib::TaskQueue {
 public:
  // `maxWorkers`: the connections served at once; more wait their turn.
  // `keptWorkers` idle workers stay; others end after `idleSeconds`.
  ConnectionPool(std::size_t maxWorkers, std::size_t keptWorkers, int idleSeconds);
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then waits for every worker to end.
  void shutdown() override;

  // For tests: workers alive now.
  std::size_t workers();

 private:
  static void* start(void* self);
  void work();

  const std::size_t maxWorkers_;
  const std::size_t keptWorkers_;
  const int idleSeconds_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

#endif  // FENWO_AC_03_SRC_WEB_CONNECTION_POOL_H_
