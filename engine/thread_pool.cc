#include "thread_pool.h"

#include <chrono>

#include "fp_env.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace fenwo {
namespace {

thread_local ThreadPool* current_pool = nullptr;

// Between the pieces of one Invoke a worker waits only microseconds for the
// next task; spinning that long is far cheaper than sleeping and being woken.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(300);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { WorkerLoop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::RunOnAll(const std::function<void(int)>& task) {
  if (workers_.empty()) {
    task(0);
    return;
  }
  task_ = &task;
  pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  {
    // Under the lock, so that a worker about to sleep sees the new task.
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  start_.notify_all();
  task(0);
  while (pending_.load(std::memory_order_acquire) != 0) CpuRelax();
}

void ThreadPool::WorkerLoop(int index) {
  unsigned seen = 0;
  for (;;) {
    unsigned now = generation_.load(std::memory_order_acquire);
    const auto give_up = std::chrono::steady_clock::now() + kSpinBeforeSleeping;
    for (int spins = 0; now == seen && !stopping_.load(std::memory_order_relaxed); ++spins) {
      CpuRelax();
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() > give_up) {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] {
          return stopping_.load() || generation_.load(std::memory_order_acquire) != seen;
        });
      }
      now = generation_.load(std::memory_order_acquire);
    }
    if (stopping_.load()) return;
    seen = now;
    {
      ScopedFlushDenormals flush;
      (*task_)(index);
    }
    pending_.fetch_sub(1, std::memory_order_release);
  }
}

ThreadPool* CurrentThreadPool() { return current_pool; }

ScopedCurrentThreadPool::ScopedCurrentThreadPool(ThreadPool* pool) : previous_(current_pool) {
  current_pool = pool;
}

ScopedCurrentThreadPool::~ScopedCurrentThreadPool() { current_pool = previous_; }

}  // namespace fenwo
