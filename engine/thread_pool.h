// SPDX-License-Identifier: Apache-2.0
// A small pool of persistent worker threads for splitting one kernel's work.
//
// The interpreter makes the pool current on its own thread for the length of
// an Invoke; a kernel that can split its work asks CurrentThreadPool() and
// runs the pieces with Run. Each piece writes its own part of the output and
// computes it exactly as the whole would be, so results do not depend on the
// thread count or on which thread runs which piece.
//
// One Run is a fork and a join: the caller publishes the task, then it and
// the workers spinning on the task word claim pieces one at a time until
// none is left; the caller returns when every piece has finished. A piece
// is claimed, not assigned, so a worker the system has not scheduled yet
// delays nothing: the caller takes its pieces. Nothing is allocated and no
// lock is taken while the workers are awake; a worker that has waited long
// for work sleeps on a condition variable, and only then does Run take the
// lock to wake it.
#ifndef FENWO_ENGINE_THREAD_POOL_H_
#define FENWO_ENGINE_THREAD_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace fenwo {

class ThreadPool {
 public:
  using TaskFn = void (*)(void* context, int piece);
  // The most pieces one Run may have.
  static constexpr int kMaxPieces = 0xffff;

  // `threads` counts the caller: a pool of 2 has one worker.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs fn(context, i) once for every i in [0, pieces) (at most
  // kMaxPieces), on the calling thread and the workers, and returns when
  // all have finished. Workers flush subnormals to zero while they run
  // pieces, as the caller does in Invoke. Not reentrant: a piece must not
  // call Run.
  void Run(int pieces, TaskFn fn, void* context);

 private:
  void WorkerLoop();
  // Claims and runs pieces of the task published as `word` until none is
  // left or a newer task replaced it.
  void RunPieces(uint64_t word);

  std::vector<std::thread> workers_;
  std::mutex mutex_;               // guards sleeping on start_
  std::condition_variable start_;  // wakes workers that stopped spinning
  // The task word: generation (high 32 bits, one more per Run), piece count
  // (bits 16-31) and the next piece to claim (low 16 bits). A claim is a
  // compare-and-swap of the whole word, so it can only take a piece of the
  // task it read.
  alignas(64) std::atomic<uint64_t> task_{0};
  TaskFn fn_ = nullptr;  // read only after a successful claim
  void* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  // Written as pieces finish.
  alignas(64) std::atomic<int> done_{0};  // pieces of the current task done
  std::atomic<int> sleepers_{0};          // workers asleep or about to be
};

// The pool of the Invoke running on this thread, or null.
ThreadPool* CurrentThreadPool();

class ScopedCurrentThreadPool {
 public:
  explicit ScopedCurrentThreadPool(ThreadPool* pool);
  ~ScopedCurrentThreadPool();
  ScopedCurrentThreadPool(const ScopedCurrentThreadPool&) = delete;
  ScopedCurrentThreadPool& operator=(const ScopedCurrentThreadPool&) = delete;

 private:
  ThreadPool* previous_;
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_THREAD_POOL_H_
