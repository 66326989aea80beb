// A fixed set of worker threads that run submitted tasks in submission order: created once per
// fit by the learner that trains a node's candidates in parallel, joined by its destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvx {

class ThreadPool {
 public:
  // Starts `numWorkers` threads (0: a pool that never runs anything).
  explicit ThreadPool(std::uint32_t numWorkers);
  // Runs the tasks still queued, then joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::uint32_t numWorkers() const { return static_cast<std::uint32_t>(threads_.size()); }

  // Queues `task` for the first free worker. A task must not throw: it reports its own errors.
  void submit(std::function<void()> task);

 private:
  void work();
  void stop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool closing_ = false;                      // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace qvx
