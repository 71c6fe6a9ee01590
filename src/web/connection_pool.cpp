// SPDX-License-Identifier: Apache-2.0
#include "web/connection_pool.h"

#include <chrono>
#include <utility>

namespace {

// A worker runs one connection: httplib's buffers are small, and a smaller
// stack than the default 8 MiB keeps hundreds of workers within a 32-bit
// address space.
constexpr std::size_t kWorkerStack = 512 * 1024;

}  // namespace

ConnectionPool::ConnectionPool(std::size_t maxWorkers, std::size_t keptWorkers, int idleSeconds)
    : maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers),
      keptWorkers_(keptWorkers),
      idleSeconds_(idleSeconds) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void* ConnectionPool::start(void* self) {
  static_cast<ConnectionPool*>(self)->work();
  return nullptr;
}

void ConnectionPool::enqueue(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(fn));
  if (idle_ >= tasks_.size() || workers_ >= maxWorkers_) {
    wake_.notify_one();
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, &ConnectionPool::start, this) == 0) {
    ++workers_;
  } else {
    // No thread to be had: the connection waits for a worker that ends its
    // own.
    wake_.notify_one();
  }
  pthread_attr_destroy(&attributes);
}

void ConnectionPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, std::chrono::seconds(idleSeconds_),
                                      [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woken && workers_ > keptWorkers_) break;
  }
  --workers_;
  ended_.notify_all();
}

void ConnectionPool::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

std::size_t ConnectionPool::workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_;
}
