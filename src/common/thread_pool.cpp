// ThreadPool: a task queue under one lock; tasks are coarse (one inner tree each), so one lock costs nothing.
#include "common/thread_pool.hpp"

#include <utility>

namespace qvx {

ThreadPool::ThreadPool(std::uint32_t numWorkers) {
  threads_.reserve(numWorkers);
  try {
    for (std::uint32_t i = 0; i < numWorkers; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    stop();  // the threads that did start
    throw;
  }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closing, nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace qvx
