// A small pool of persistent worker threads for splitting one kernel's work.
//
// The interpreter makes the pool current on its own thread for the length of
// an Invoke; a kernel that can split its work asks CurrentThreadPool() and
// runs the pieces with ParallelFor. Each piece writes its own part of the
// output and computes it exactly as the whole would be, so results do not
// depend on the thread count.
#ifndef FENWO_ENGINE_THREAD_POOL_H_
#define FENWO_ENGINE_THREAD_POOL_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenwo {

class ThreadPool {
 public:
  // `threads` counts the caller: a pool of 2 has one worker.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(i) for i in [0, size()): task 0 on the calling thread, the
  // others on the workers, and returns when all have finished. Workers flush
  // subnormals to zero while they run a task, as the caller does in Invoke.
  void RunOnAll(const std::function<void(int)>& task);

 private:
  void WorkerLoop(int index);

  std::vector<std::thread> workers_;
  std::mutex mutex_;               // guards sleeping on start_
  std::condition_variable start_;  // wakes workers that stopped spinning
  const std::function<void(int)>* task_ = nullptr;  // published by generation_
  std::atomic<unsigned> generation_{0};             // one more per RunOnAll
  std::atomic<int> pending_{0};                     // workers still running
  std::atomic<bool> stopping_{false};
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
