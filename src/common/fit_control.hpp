// Stopping and watching long work from outside: the FitControl an estimator is given, the
// exception a stopped call throws, and the StopPoller through which the core's loops ask.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace qvx {

struct FitProgress {
  std::uint64_t nodesGrown;  // nodes of the outer tree so far, the root included
  std::uint64_t leaves;      // of those, the ones not split (yet)
  double elapsedSeconds;     // since the fit started
};

struct FitControl {
  // May be empty. Asked by fit and predict every few milliseconds of work (never per sample);
  // true stops the call with FitInterrupted. Called on the thread running the call.
  std::function<bool()> shouldStop;
  // May be empty. Called by fit after every split of the outer tree and once when growth ends;
  // rate-limiting is the callee's business. An exception it throws stops the fit.
  std::function<void(const FitProgress&)> onProgress;
};

class FitInterrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks a shouldStop callable at the first clock read, then at most once per kPollInterval,
// however often it is polled. One poller serves one fit or predict call on one thread; the
// callable must outlive it.
class StopPoller {
 public:
  // Work units (about one per sample visited or per objective evaluated) between two reads of
  // the clock: a read every few microseconds to a millisecond of work, too rare to cost time.
  static constexpr std::uint64_t kWorkPerClockRead = std::uint64_t{1} << 14;
  static constexpr std::chrono::milliseconds kPollInterval{10};

  // A poller that never stops.
  StopPoller() = default;
  // `shouldStop` may be empty (never stops); `context` ("ClassName::fit") starts the message.
  StopPoller(const std::function<bool()>& shouldStop, const char* context);

  // Reports `work` units done; reads the clock once enough have gathered.
  void advance(std::uint64_t work) {
    if (shouldStop_ == nullptr) return;
    pending_ += work;
    if (pending_ >= kWorkPerClockRead) poll();
  }
  // Reads the clock now: for steps that are long by themselves (a node's split test).
  void poll();

 private:
  using Clock = std::chrono::steady_clock;

  const std::function<bool()>* shouldStop_ = nullptr;  // null when there is nothing to ask
  const char* context_ = "";
  std::uint64_t pending_ = 0;
  Clock::time_point nextAsk_{};  // the clock's epoch: the first read asks
};

}  // namespace qvx
