// SPDX-License-Identifier: Apache-2.0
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

inline uint32_t Generation(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
inline int Pieces(uint64_t word) { return static_cast<int>((word >> 16) & 0xffff); }
inline int NextPiece(uint64_t word) { return static_cast<int>(word & 0xffff); }

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::RunPieces(uint64_t word) {
  for (;;) {
    if (NextPiece(word) >= Pieces(word)) return;
    // On failure `word` is reloaded: a piece taken by another thread, or a
    // newer task (then this one is finished and its pieces are all taken).
    if (!task_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      continue;
    }
    // The claimed piece keeps the caller in Run, so fn_ and context_ are
    // this task's until it is counted done.
    fn_(context_, NextPiece(word));
    done_.fetch_add(1, std::memory_order_acq_rel);
    ++word;
  }
}

void ThreadPool::Run(int pieces, TaskFn fn, void* context) {
  if (workers_.empty() || pieces <= 1) {
    for (int i = 0; i < pieces; ++i) fn(context, i);
    return;
  }
  fn_ = fn;
  context_ = context;
  done_.store(0, std::memory_order_relaxed);
  const uint64_t generation = Generation(task_.load(std::memory_order_relaxed)) + 1u;
  const uint64_t word = (generation << 32) | (static_cast<uint64_t>(pieces) << 16);
  // Sequentially consistent, with the sleeper's count and check below: either
  // the worker sees the new task before it sleeps, or this sees it counted
  // as a sleeper and wakes it.
  task_.store(word, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    start_.notify_all();
  }
  RunPieces(word);
  while (done_.load(std::memory_order_acquire) != pieces) CpuRelax();
}

void ThreadPool::WorkerLoop() {
  uint32_t seen = 0;
  for (;;) {
    uint64_t word = task_.load(std::memory_order_acquire);
    const auto give_up = std::chrono::steady_clock::now() + kSpinBeforeSleeping;
    for (int spins = 0; Generation(word) == seen && !stopping_.load(std::memory_order_relaxed);
         ++spins) {
      CpuRelax();
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() > give_up) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        start_.wait(lock, [&] {
          return stopping_.load() || Generation(task_.load(std::memory_order_seq_cst)) != seen;
        });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      word = task_.load(std::memory_order_acquire);
    }
    if (stopping_.load()) return;
    seen = Generation(word);
    ScopedFlushDenormals flush;
    RunPieces(word);
  }
}

ThreadPool* CurrentThreadPool() { return current_pool; }

ScopedCurrentThreadPool::ScopedCurrentThreadPool(ThreadPool* pool) : previous_(current_pool) {
  current_pool = pool;
}

ScopedCurrentThreadPool::~ScopedCurrentThreadPool() { current_pool = previous_; }

}  // namespace fenwo
