// CandidateTraining: slots claimed in candidate order under one lock by the workers and the
// fit's thread; results and errors handed back in that order.
#include "tree/candidate_training.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qvx {
namespace {

thread_local StopPoller* tWorkerPoller = nullptr;

// How long the fit's thread waits for a worker between two polls of the fit's stop check.
constexpr std::chrono::milliseconds kWaitSlice{5};

// Makes `poller` the calling thread's worker poller for the scope (nullptr: the fit's own).
class WorkerPollerScope {
 public:
  explicit WorkerPollerScope(StopPoller* poller) : outer_(tWorkerPoller) { tWorkerPoller = poller; }
  ~WorkerPollerScope() { tWorkerPoller = outer_; }
  WorkerPollerScope(const WorkerPollerScope&) = delete;
  WorkerPollerScope& operator=(const WorkerPollerScope&) = delete;

 private:
  StopPoller* outer_;
};

}  // namespace

StopPoller* workerStopPoller() { return tWorkerPoller; }

CandidateTraining::CandidateTraining(ThreadPool* pool, std::size_t numCandidates, Train train, StopPoller& stop,
                                     const char* context)
    : train_(std::move(train)),
      stop_(stop),
      context_(context),
      slots_(numCandidates),
      cancelledCheck_([this] { return cancelled_.load(std::memory_order_relaxed); }) {
  if (pool == nullptr || numCandidates < 2) return;
  // The fit's thread trains ahead too while it waits, so the window spans every thread, twice:
  // a thread finishing early finds work without waiting for the search to move on.
  window_ = 2 * (pool->numWorkers() + 1);
  const std::size_t helpers = std::min<std::size_t>(pool->numWorkers(), numCandidates);
  try {
    for (std::size_t h = 0; h < helpers; ++h) {
      {
        const std::lock_guard lock(mutex_);
        ++activeHelpers_;
      }
      try {
        pool->submit([this] { help(); });
      } catch (...) {
        const std::lock_guard lock(mutex_);
        --activeHelpers_;
        throw;
      }
    }
  } catch (...) {
    cancelAndWait();
    throw;
  }
}

CandidateTraining::~CandidateTraining() { cancelAndWait(); }

void CandidateTraining::cancelAndWait() {
  std::unique_lock lock(mutex_);
  cancelled_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  changed_.wait(lock, [this] { return activeHelpers_ == 0; });
}

// Trains the claimed `candidate` with the lock released and files its result or error in its slot;
// called with the lock held. A worker's training polls only the cancellation flag; the fit's
// thread, training while it waits, polls the fit's own check, and a stop from it unwinds at once.
void CandidateTraining::trainClaimed(std::size_t candidate, std::unique_lock<std::mutex>& lock, bool onFitThread) {
  slots_[candidate].state = SlotState::Running;
  lock.unlock();
  std::unique_ptr<InnerDiscretizer> result;
  std::exception_ptr error;
  bool stopped = false;
  {
    StopPoller poller(cancelledCheck_, context_);
    const WorkerPollerScope scope(onFitThread ? nullptr : &poller);
    try {
      result = train_(candidate);
    } catch (const FitInterrupted&) {
      error = std::current_exception();
      stopped = onFitThread;
    } catch (...) {
      error = std::current_exception();
    }
  }
  lock.lock();
  slots_[candidate].result = std::move(result);
  slots_[candidate].error = error;
  slots_[candidate].onWorker = !onFitThread;
  slots_[candidate].state = SlotState::Done;
  changed_.notify_all();
  if (stopped) std::rethrow_exception(error);
}

// A worker's loop: train the next unstarted candidate inside the window until none is left or
// the batch is cancelled.
void CandidateTraining::help() {
  std::unique_lock lock(mutex_);
  while (!cancelled_.load(std::memory_order_relaxed) && claimed_ < slots_.size()) {
    if (claimed_ >= taken_ + window_) {
      changed_.wait(lock);
      continue;
    }
    trainClaimed(claimed_++, lock, /*onFitThread=*/false);
    freeDiscarded(lock);
  }
  freeDiscarded(lock);
  --activeHelpers_;
  changed_.notify_all();
}

// Frees the discarded discretizers with the lock released; called by a worker with the lock held.
void CandidateTraining::freeDiscarded(std::unique_lock<std::mutex>& lock) {
  if (discarded_.empty()) return;
  std::vector<std::unique_ptr<InnerDiscretizer>> garbage;
  garbage.swap(discarded_);
  lock.unlock();
  garbage.clear();
  lock.lock();
}

void CandidateTraining::discard(std::unique_ptr<InnerDiscretizer> discretizer) {
  if (!discretizer || !lastTakenOnWorker_) return;  // trained here: freed here
  const std::lock_guard lock(mutex_);
  // No helper left to free it: it is freed here, on return.
  if (activeHelpers_ == 0 || cancelled_.load(std::memory_order_relaxed)) return;
  discarded_.push_back(std::move(discretizer));
}

std::unique_ptr<InnerDiscretizer> CandidateTraining::take(std::size_t candidate) {
  std::unique_lock lock(mutex_);
  taken_ = candidate + 1;
  lastTakenOnWorker_ = false;
  if (candidate >= claimed_) {
    // No worker has started it: train it here, with the fit's own poller.
    claimed_ = candidate + 1;
    changed_.notify_all();
    lock.unlock();
    return train_(candidate);
  }
  changed_.notify_all();  // the window moved
  Slot& slot = slots_[candidate];
  while (slot.state != SlotState::Done) {
    if (!cancelled_.load(std::memory_order_relaxed) && claimed_ < slots_.size() && claimed_ < taken_ + window_) {
      // Train a later candidate rather than wait: a waiting fit thread leaves its core idle
      // whenever searching is cheaper than training.
      trainClaimed(claimed_++, lock, /*onFitThread=*/true);
      continue;
    }
    if (changed_.wait_for(lock, kWaitSlice, [&slot] { return slot.state == SlotState::Done; })) break;
    // Only this thread may run the fit's stop check; a stop unwinds through the destructor.
    lock.unlock();
    stop_.poll();
    lock.lock();
  }
  std::unique_ptr<InnerDiscretizer> result = std::move(slot.result);
  const std::exception_ptr error = std::move(slot.error);
  lastTakenOnWorker_ = slot.onWorker;
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace qvx
