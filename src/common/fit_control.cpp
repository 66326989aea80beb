// StopPoller: the clock check between two calls of shouldStop.
#include "common/fit_control.hpp"

#include <string>

namespace qvx {

StopPoller::StopPoller(const std::function<bool()>& shouldStop, const char* context)
    : shouldStop_(shouldStop ? &shouldStop : nullptr), context_(context) {}

void StopPoller::poll() {
  if (shouldStop_ == nullptr) return;
  pending_ = 0;
  if (Clock::now() < nextAsk_) return;
  // Timed from the end of the call: a slow callable (one that waits for a lock) is not asked
  // again at once.
  const bool stop = (*shouldStop_)();
  nextAsk_ = Clock::now() + kPollInterval;
  if (stop) throw FitInterrupted(std::string(context_) + ": interrupted");
}

}  // namespace qvx
