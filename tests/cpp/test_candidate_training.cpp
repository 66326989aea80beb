// Candidates trained by a pool of threads: results and errors handed back in candidate order for
// every pool size, workers stopped through their own pollers (never the fit's stop check), and
// whole fits identical for every thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fit_control.hpp"
#include "common/thread_pool.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/candidate_training.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::continuous;
using testing::routedBins;
using testing::treeFingerprint;
using testing::unitWeights;

std::unique_ptr<InnerDiscretizer> blankDiscretizer() {
  return makeClassificationDiscretizer(Criterion::Gini, DiscretizerInputKind::Numeric);
}

// Candidate i sleeps a pseudo-random time, so that workers finish out of order.
TEST(CandidateTraining, HandsBackEveryCandidateInOrderForEveryPoolSize) {
  constexpr std::size_t kCandidates = 23;
  for (std::uint32_t workers : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    ThreadPool pool(workers);
    std::vector<const InnerDiscretizer*> made(kCandidates, nullptr);
    std::vector<std::atomic<int>> calls(kCandidates);
    std::atomic<int> onWorkers{0};
    const auto callerThread = std::this_thread::get_id();
    StopPoller stop;
    CandidateTraining training(
        &pool, kCandidates,
        [&](std::size_t i) {
          ++calls[i];
          if (std::this_thread::get_id() != callerThread) {
            ++onWorkers;
            EXPECT_NE(workerStopPoller(), nullptr);
          } else {
            EXPECT_EQ(workerStopPoller(), nullptr);
          }
          std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 600));
          auto discretizer = blankDiscretizer();
          made[i] = discretizer.get();
          return discretizer;
        },
        stop, "test");
    for (std::size_t i = 0; i < kCandidates; ++i) {
      const std::unique_ptr<InnerDiscretizer> result = training.take(i);
      EXPECT_EQ(result.get(), made[i]) << "candidate " << i;
    }
    for (std::size_t i = 0; i < kCandidates; ++i) EXPECT_EQ(calls[i].load(), 1) << "candidate " << i;
    if (workers == 0) {
      EXPECT_EQ(onWorkers.load(), 0);
    }
  }
}

// Candidate 3 fails on a worker while later ones succeed: candidates 0..2 come back first, then
// take(3) throws that error; leaving the scope stops and waits for what is still running.
TEST(CandidateTraining, AWorkersErrorReachesTheCallerAtItsCandidate) {
  ThreadPool pool(3);
  StopPoller stop;
  std::atomic<int> started{0};
  {
    CandidateTraining training(
        &pool, 40,
        [&](std::size_t i) -> std::unique_ptr<InnerDiscretizer> {
          ++started;
          if (i == 3) throw std::invalid_argument("candidate 3 failed");
          // The later ones run until stopped through the worker's poller.
          StopPoller* poller = workerStopPoller();
          while (i > 3 && poller != nullptr) poller->advance(StopPoller::kWorkPerClockRead);
          return blankDiscretizer();
        },
        stop, "test");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(training.take(i), nullptr);
    testing::expectError<std::invalid_argument>([&] { training.take(3); }, "candidate 3 failed", "take(3)");
  }
  // The window (two candidates per thread, the caller's included, past the last one taken)
  // bounds what was started.
  EXPECT_LE(started.load(), 4 + 2 * (3 + 1));
}

// The fit's stop check runs only on the calling thread (while it waits for a worker, or inside
// its own share of the training); a stop there cancels the workers, whose own pollers then stop
// them before the scope is left.
TEST(CandidateTraining, AStopOnTheCallingThreadCancelsTheWorkers) {
  ThreadPool pool(2);
  const auto callerThread = std::this_thread::get_id();
  std::atomic<int> checks{0};
  std::atomic<int> checksElsewhere{0};
  const std::function<bool()> shouldStop = [&] {
    if (std::this_thread::get_id() != callerThread) ++checksElsewhere;
    return ++checks >= 3;
  };
  StopPoller stop(shouldStop, "Test::fit");
  // Every training runs until its thread's poller stops it.
  auto endless = [&](std::size_t) -> std::unique_ptr<InnerDiscretizer> {
    StopPoller* poller = workerStopPoller();
    StopPoller& mine = poller != nullptr ? *poller : stop;
    while (true) mine.advance(StopPoller::kWorkPerClockRead);
  };
  testing::expectError<FitInterrupted>(
      [&] {
        CandidateTraining training(&pool, 6, endless, stop, "Test::fit");
        for (std::size_t i = 0; i < 6; ++i) training.take(i);
      },
      "Test::fit: interrupted", "stopped fit");
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(checksElsewhere.load(), 0);
}

// Counts where it is freed.
class TracedDiscretizer final : public UnivariateClassificationDiscretizer<GiniSplitter> {
 public:
  TracedDiscretizer(std::atomic<int>& freed, std::atomic<int>& freedOnCaller, std::thread::id caller)
      : freed_(freed), freedOnCaller_(freedOnCaller), caller_(caller) {}
  ~TracedDiscretizer() override {
    ++freed_;
    if (std::this_thread::get_id() == caller_) ++freedOnCaller_;
  }

 private:
  std::atomic<int>& freed_;
  std::atomic<int>& freedOnCaller_;
  std::thread::id caller_;
};

// Discarded results are freed once each (by a worker when one trained them and is still there),
// and only they: the ones kept stay alive after the batch ends.
TEST(CandidateTraining, DiscardedResultsAreFreedOnceAndOnlyThem) {
  constexpr std::size_t kCandidates = 30;
  for (std::uint32_t workers : {0u, 1u, 3u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    ThreadPool pool(workers);
    const auto callerThread = std::this_thread::get_id();
    std::atomic<int> freed{0};
    std::atomic<int> freedOnCaller{0};
    std::vector<std::unique_ptr<InnerDiscretizer>> kept;
    StopPoller stop;
    {
      CandidateTraining training(
          &pool, kCandidates,
          [&](std::size_t i) -> std::unique_ptr<InnerDiscretizer> {
            std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 400));
            return std::make_unique<TracedDiscretizer>(freed, freedOnCaller, callerThread);
          },
          stop, "test");
      for (std::size_t i = 0; i < kCandidates; ++i) {
        std::unique_ptr<InnerDiscretizer> result = training.take(i);
        if (i % 3 == 0) {
          kept.push_back(std::move(result));
        } else {
          training.discard(std::move(result));
        }
      }
    }
    EXPECT_EQ(freed.load(), static_cast<int>(kCandidates - kept.size()));
    if (workers == 0) {
      EXPECT_EQ(freedOnCaller.load(), freed.load());
    }
    const int beforeKept = freedOnCaller.load();
    kept.clear();
    EXPECT_EQ(freed.load(), static_cast<int>(kCandidates));
    EXPECT_EQ(freedOnCaller.load() - beforeKept, static_cast<int>(kCandidates / 3));
  }
}

// Whole fits: every criterion, pairs and max_features, with 1, 2 and 4 threads, and with every
// node below the root copied whole or read one feature's rows at a time (copy limit 0).
struct Case {
  Criterion criterion;
  std::uint32_t pairwiseCandidates;
  bool bagged;
};

TEST(CandidateTraining, FitsAreIdenticalForEveryThreadCountAndNodeCopy) {
  constexpr arma::uword n = 400;
  constexpr std::uint32_t kColumns = 7;
  FloatMatrix X(kColumns, n);
  LabelMatrix labels(1, n);
  FloatMatrix targets(1, n);
  std::uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
  };
  for (arma::uword i = 0; i < n; ++i) {
    for (std::uint32_t c = 0; c < kColumns; ++c) X(c, i) = next();
    const float signal = X(0, i) + 0.5f * X(1, i) - X(2, i) * X(3, i) + 0.3f * next();
    labels(0, i) = signal > 0.6f ? 2u : (signal > 0.2f ? 1u : 0u);
    targets(0, i) = signal;
  }
  std::vector<FeatureInfo> features;
  for (std::uint32_t c = 0; c < kColumns; ++c) features.push_back(continuous(c));
  GrowthLimits inner{};
  inner.maxLeafNodes = 6;
  GrowthLimits outer{};
  outer.maxDepth = 4;

  const Case cases[] = {
      {Criterion::Gini, 0, false},          {Criterion::Entropy, 2, false},      {Criterion::Gini, 3, true},
      {Criterion::SquaredError, 0, true},   {Criterion::SquaredError, 2, false}, {Criterion::AbsoluteError, 0, false},
      {Criterion::AbsoluteError, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("criterion " + std::to_string(static_cast<int>(c.criterion)) + ", pairs " +
                 std::to_string(c.pairwiseCandidates) + (c.bagged ? ", bagged" : ""));
    const FeatureSampler sampler = c.bagged ? makeFeatureBaggingCap(4) : FeatureSampler{};
    std::string reference;
    constexpr std::uint64_t kWhole = std::uint64_t{1} << 40;  // every node's X copied whole
    const std::pair<std::uint32_t, std::uint64_t> runs[] = {{1, kWhole}, {2, 0}, {4, 0}, {1, 0}, {2, kWhole}};
    for (const auto& [threads, copyLimit] : runs) {
      EstimatorOptions options;
      options.numThreads = threads;
      options.nodeCopyLimitBytes = copyLimit;
      std::string fingerprint;
      if (c.criterion == Criterion::Gini || c.criterion == Criterion::Entropy) {
        ClassificationQuorvexTree tree(c.criterion, {3}, 3, outer, inner, {}, 5, sampler, c.pairwiseCandidates, 0.0);
        tree.setOptions(options);
        tree.fit(X, labels, unitWeights(n), features);
        fingerprint = treeFingerprint(tree) + routedBins(tree, X);
      } else {
        RegressionQuorvexTree tree(c.criterion, 3, outer, inner, {}, 5, sampler, c.pairwiseCandidates, 0.0);
        tree.setOptions(options);
        tree.fit(X, targets, unitWeights(n), features);
        fingerprint = treeFingerprint(tree) + routedBins(tree, X);
      }
      if (reference.empty()) {
        reference = fingerprint;
      } else {
        EXPECT_EQ(fingerprint, reference) << threads << " threads, copy limit " << copyLimit;
      }
    }
  }
}

}  // namespace
}  // namespace qvx
