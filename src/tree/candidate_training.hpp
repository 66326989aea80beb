// The training of a node's candidate discretizers by a pool of threads while the fit's own
// thread takes the results in candidate order: it searches and adopts them (and draws from the
// generator) exactly as when it trains them itself, so the tree is the same for every pool size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/fit_control.hpp"
#include "common/thread_pool.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

// The stop poller of the calling thread while it trains for a CandidateTraining; nullptr on any
// other thread (the fit's own thread polls the fit's poller, the only one that may ask Python).
StopPoller* workerStopPoller();

// One batch of candidates (the single features of a node, or its pairs). take(i), called for
// i = 0, 1, ... on the fit's thread, returns candidate i's discretizer: trained by a worker, or
// by the calling thread itself when no worker has started it; while it waits for a worker, the
// calling thread trains later candidates. Candidates are trained at most twice as many threads
// ahead of the one taken last, which bounds the memory held by trained discretizers waiting for
// their search.
class CandidateTraining {
 public:
  using Train = std::function<std::unique_ptr<InnerDiscretizer>(std::size_t candidate)>;

  // `pool` may be null (everything trains on the calling thread); `train` is called once per
  // candidate, concurrently on several threads, and must only read shared data. `stop` is the
  // fit's poller, polled while the calling thread waits; `context` names the fit in the
  // messages of stopped workers.
  CandidateTraining(ThreadPool* pool, std::size_t numCandidates, Train train, StopPoller& stop, const char* context);
  // Stops the workers still training (their results are dropped) and waits for them to return.
  ~CandidateTraining();
  CandidateTraining(const CandidateTraining&) = delete;
  CandidateTraining& operator=(const CandidateTraining&) = delete;

  // Candidate `candidate`'s trained discretizer, or what its training threw, in the order a
  // single thread would meet them. Candidates are taken in increasing order, each once.
  std::unique_ptr<InnerDiscretizer> take(std::size_t candidate);

  // Drops a taken discretizer that lost its search. One a worker trained is handed back to the
  // workers to free while they train: freeing it here would take the lock of the worker's
  // allocator arena against the worker's own allocations.
  void discard(std::unique_ptr<InnerDiscretizer> discretizer);

 private:
  enum class SlotState { Waiting, Running, Done };
  struct Slot {
    SlotState state = SlotState::Waiting;
    std::unique_ptr<InnerDiscretizer> result;
    std::exception_ptr error;
    bool onWorker = false;  // trained by a worker
  };

  void help();
  void trainClaimed(std::size_t candidate, std::unique_lock<std::mutex>& lock, bool onFitThread);
  void cancelAndWait();
  void freeDiscarded(std::unique_lock<std::mutex>& lock);

  Train train_;
  StopPoller& stop_;
  const char* context_;
  std::size_t window_ = 0;  // candidates workers may train ahead of the next one taken

  std::mutex mutex_;
  std::condition_variable changed_;   // a slot finished, the window moved, a helper left or the batch ended
  std::vector<Slot> slots_;           // guarded by mutex_
  std::size_t claimed_ = 0;           // slots below it are started; guarded by mutex_
  std::size_t taken_ = 0;             // slots below it were taken; guarded by mutex_
  std::uint32_t activeHelpers_ = 0;   // helper tasks submitted and not yet returned; guarded by mutex_
  bool lastTakenOnWorker_ = false;    // whether the candidate taken last was trained by a worker
  std::vector<std::unique_ptr<InnerDiscretizer>> discarded_;  // for a worker to free; guarded by mutex_
  std::atomic<bool> cancelled_{false};  // read by the workers' pollers without the lock
  std::function<bool()> cancelledCheck_;  // the workers' shouldStop
};

}  // namespace qvx
