// Stopping and watching a fit from outside: the StopPoller's rate, fits stopped at the start and
// in the middle of an endless coordinate descent, long discretizer trainings and predictions
// stopped, progress reports, and the estimator left unfitted and usable after every stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/fit_control.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::categorical;
using testing::continuous;
using testing::treeFingerprint;
using testing::unitWeights;

// Drives pollers, whole fits, predictions and single trainings with callbacks that count their
// calls, say stop or throw. A FitControl carries the stop check first and the progress callback
// second, and it stays on a tree until replaced, so tests set an empty one before using a stopped
// estimator again. The typed tests reach both estimators through a make factory, and overloads of
// fit and expectLikeNew let one test body serve the two. The data comes from a fixed starting
// state, so separate fits can be compared exactly.
constexpr std::uint32_t kEndless = std::numeric_limits<std::uint32_t>::max();

// A shouldStop that counts its calls and says stop from call `stopAt` on (0: never).
struct CountingStop {
  // Shared because std::function copies its target: each copy of the check counts into this one
  // integer, which the test reads afterwards.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  int stopAt = 0;

  std::function<bool()> check() const {
    // The increment comes first, so calls are counted even when stopAt is 0 and the answer is
    // always no. With stopAt 3, calls one and two answer no, and call three and later ones answer
    // yes. Capturing copies lets the check outlive this object.
    return [calls = calls, stopAt = stopAt] { return ++*calls >= stopAt && stopAt > 0; };
  }
};

// Two informative columns and a noisy label: a tree of several splits.
struct Data {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
  std::vector<FeatureInfo> features{continuous(0), continuous(1)};
};

Data makeData(arma::uword n) {
  Data data;
  data.X.set_size(2, n);
  data.labels.set_size(1, n);
  data.targets.set_size(1, n);
  std::uint64_t state = 12345;
  // A linear congruential step modulo 2^64. The shift keeps the top 24 bits, which a float holds
  // exactly, so dividing by 2^24 gives a value from 0 up to but not including 1.
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
  };
  for (arma::uword i = 0; i < n; ++i) {
    data.X(0, i) = next();
    data.X(1, i) = next();
    // The three terms average 0.5 + 0.25 + 0.15 = 0.9, so the threshold below splits the labels
    // roughly in half. For example 0.6, 0.4 and a noise draw of 0.5 give 0.95 and label 1.
    const float signal = data.X(0, i) + 0.5f * data.X(1, i) + 0.3f * next();
    data.labels(0, i) = signal > 0.9f ? 1u : 0u;
    data.targets(0, i) = signal;
  }
  return data;
}

// Give a fit with these settings a stop check, since the test counts on the check to end it.
CoordinateDescentSettings endlessDescent() { return {kEndless, kEndless, true}; }

// Two trees made with the same descent settings get identical arguments, which the comparison of a
// refitted tree with a new one relies on. The class count {2} matches the labels 0 and 1 from
// makeData.
ClassificationQuorvexTree makeClassifier(CoordinateDescentSettings descent = {}) {
  // Three partitions over inner trees of up to eight bins: the map search runs coordinate descent.
  GrowthLimits inner{};
  inner.maxLeafNodes = 8;
  return ClassificationQuorvexTree(Criterion::Gini, {2}, 3, GrowthLimits{}, inner, descent, 7, {}, 0, 0.0);
}

RegressionQuorvexTree makeRegressor(CoordinateDescentSettings descent = {}) {
  GrowthLimits inner{};
  inner.maxLeafNodes = 8;
  return RegressionQuorvexTree(Criterion::SquaredError, 3, GrowthLimits{}, inner, descent, 7, {}, 0, 0.0);
}

// Samples are columns, so the weights are sized by n_cols. The overload is picked by the tree's
// static type, which lets typed tests write fit(tree, data) for labels and targets alike.
void fit(ClassificationQuorvexTree& tree, const Data& data) {
  tree.fit(data.X, data.labels, unitWeights(data.X.n_cols), data.features);
}
void fit(RegressionQuorvexTree& tree, const Data& data) {
  tree.fit(data.X, data.targets, unitWeights(data.X.n_cols), data.features);
}

void expectLikeNew(const ClassificationQuorvexTree& tree) {
  EXPECT_FALSE(tree.isFitted());
  EXPECT_EQ(tree.numNodes(), 0u);
  EXPECT_EQ(tree.numOutputs(), 1u);
  EXPECT_TRUE(tree.classesPerOutput().empty());
  EXPECT_TRUE(tree.classCounts().empty());
}
void expectLikeNew(const RegressionQuorvexTree& tree) {
  EXPECT_FALSE(tree.isFitted());
  EXPECT_EQ(tree.numNodes(), 0u);
  EXPECT_EQ(tree.numOutputs(), 1u);
  EXPECT_TRUE(tree.leafPredictions().empty());
  EXPECT_TRUE(tree.leafNumSamples().empty());
}

TEST(StopPoller, WithoutACheckNeverStops) {
  StopPoller none;
  // A std::function without a target is the second way to have no check. Calling it would throw
  // std::bad_function_call, so the poller has to test for it.
  const std::function<bool()> empty;
  StopPoller emptyCheck(empty, "fit");
  for (int i = 0; i < 1000; ++i) {
    // Each round hands over the full work of one clock read, so a poller that had a check would
    // get to the point of asking.
    none.advance(StopPoller::kWorkPerClockRead);
    none.poll();
    emptyCheck.advance(StopPoller::kWorkPerClockRead);
    emptyCheck.poll();
  }
}

TEST(StopPoller, FirstClockReadAsksAndAStopThrowsNamingTheCall) {
  CountingStop stop{.stopAt = 1};
  const std::function<bool()> check = stop.check();
  StopPoller poller(check, "RegressionQuorvexTree::predict");
  // Work adds up across calls: this stops one unit short, and the advance(1) below completes the
  // amount and triggers the first question.
  poller.advance(StopPoller::kWorkPerClockRead - 1);
  EXPECT_EQ(*stop.calls, 0) << "work below one clock read must not ask";
  qvx::testing::expectError<FitInterrupted>([&] { poller.advance(1); }, "RegressionQuorvexTree::predict: interrupted",
                                            "poller.advance");
  EXPECT_EQ(*stop.calls, 1);
}

TEST(StopPoller, AsksAtMostOncePerInterval) {
  CountingStop stop;
  const std::function<bool()> check = stop.check();
  StopPoller poller(check, "fit");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200000; ++i) poller.poll();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(*stop.calls, 1);
  // The measured time encloses all the polls, so the bound also holds on a slow machine: one call
  // at the start and one per interval passed. If the loop lasts three intervals, four calls are
  // allowed.
  EXPECT_LE(*stop.calls, 1 + elapsed / StopPoller::kPollInterval);
}

// The type parameter is one of the factory structs below, not a tree, because the two estimators
// take different constructor arguments.
template <typename Tree>
class StoppedFit : public ::testing::Test {};

struct Classifier {
  static ClassificationQuorvexTree make(CoordinateDescentSettings descent = {}) { return makeClassifier(descent); }
};
struct Regressor {
  static RegressionQuorvexTree make(CoordinateDescentSettings descent = {}) { return makeRegressor(descent); }
};
using Estimators = ::testing::Types<Classifier, Regressor>;
TYPED_TEST_SUITE(StoppedFit, Estimators);

// A stop at the very first check, and one in the middle of a coordinate descent that would
// otherwise run for 2^32 passes: both leave an estimator like a new one, which then fits
// exactly as a new one does.
TYPED_TEST(StoppedFit, LeavesTheEstimatorUnfittedAndUsable) {
  const Data data = makeData(40);
  auto reference = TypeParam::make();
  fit(reference, data);
  // A tree of a single leaf would make the fingerprint comparison at the end nearly meaningless.
  ASSERT_GT(reference.numNodes(), 1u);

  {
    SCOPED_TRACE("endless descent stopped at the third check");
    auto tree = TypeParam::make(endlessDescent());
    // Two checks answer no before the third says stop, so the fit gets past its start. The exact
    // count afterwards also shows that nothing asks again once a stop was given.
    CountingStop stop{.stopAt = 3};
    tree.setFitControl(FitControl{stop.check(), {}});
    EXPECT_THROW(fit(tree, data), FitInterrupted);
    EXPECT_EQ(*stop.calls, 3);
    expectLikeNew(tree);
  }

  auto tree = TypeParam::make();
  fit(tree, data);  // a fitted model first: the stopped fit must not leave it behind either
  CountingStop stop{.stopAt = 1};
  tree.setFitControl(FitControl{stop.check(), {}});
  EXPECT_THROW(fit(tree, data), FitInterrupted);
  EXPECT_EQ(*stop.calls, 1);
  expectLikeNew(tree);
  // Removes the stop check. Its counter already stands at 1, so another question would again be
  // answered with a stop.
  tree.setFitControl(FitControl{});
  fit(tree, data);
  // Anything carried over from the earlier full fit or from the stopped one would show as a
  // difference from the tree fitted once.
  EXPECT_EQ(treeFingerprint(tree), treeFingerprint(reference));
}

TYPED_TEST(StoppedFit, ProgressCountsNodesAndLeavesAfterEverySplitAndAtTheEnd) {
  const Data data = makeData(200);
  auto tree = TypeParam::make();
  std::vector<FitProgress> reports;
  // The empty first member means no stop check. The callback stores into a local by reference, so
  // the vector has to live as long as the control is in use.
  tree.setFitControl(FitControl{{}, [&reports](const FitProgress& p) { reports.push_back(p); }});
  fit(tree, data);
  ASSERT_GE(reports.size(), 2u);
  // One report follows each split and one more closes the fit, hence the minus one.
  const std::size_t splits = reports.size() - 1;
  EXPECT_EQ(tree.numNodes() - tree.numLeaves(), splits);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // With 3 splits there are 4 reports, and the expected counts are 1, 2, 3 and 3: the closing
    // report adds no split. Nodes minus leaves is the number of split nodes.
    const std::size_t splitsSoFar = std::min(i + 1, splits);
    EXPECT_EQ(reports[i].nodesGrown - reports[i].leaves, splitsSoFar) << "report " << i;
    EXPECT_GE(reports[i].elapsedSeconds, i == 0 ? 0.0 : reports[i - 1].elapsedSeconds) << "report " << i;
    // The closing report is left out because it may repeat the node count of the last split.
    if (i > 0 && i < splits) {
      EXPECT_GT(reports[i].nodesGrown, reports[i - 1].nodesGrown) << "report " << i;
    }
  }
  EXPECT_EQ(reports.back().nodesGrown, tree.numNodes());
  EXPECT_EQ(reports.back().leaves, tree.numLeaves());
}

TYPED_TEST(StoppedFit, AnExceptionFromProgressStopsTheFitLikeAStop) {
  const Data data = makeData(200);
  auto tree = TypeParam::make();
  // A type unrelated to FitInterrupted shows that the callback's own exception reaches the caller
  // unchanged.
  struct Cancelled {};
  tree.setFitControl(FitControl{{}, [](const FitProgress&) { throw Cancelled{}; }});
  EXPECT_THROW(fit(tree, data), Cancelled);
  expectLikeNew(tree);
}

TEST(StoppedPredict, ALongPredictionStopsAndTheModelStaysFitted) {
  const Data data = makeData(200);
  ClassificationQuorvexTree classifier = makeClassifier();
  RegressionQuorvexTree regressor = makeRegressor();
  fit(classifier, data);
  fit(regressor, data);
  // Enough samples for the work of one clock read, which asks at once.
  const FloatMatrix X(2, StopPoller::kWorkPerClockRead + 10, arma::fill::value(0.5f));

  // The pointer to the common base lets one loop set the control on either estimator, while the
  // lambda keeps the concrete predict call. The message also serves as the failure label.
  const struct {
    std::function<void()> predict;
    QuorvexTree* tree;
    const char* message;
  } cases[] = {
      {[&] { (void)classifier.predict(X); }, &classifier, "ClassificationQuorvexTree::predict: interrupted"},
      {[&] { (void)classifier.predictProba(X); }, &classifier, "ClassificationQuorvexTree::predictProba: interrupted"},
      {[&] { (void)regressor.predict(X); }, &regressor, "RegressionQuorvexTree::predict: interrupted"},
  };
  for (const auto& c : cases) {
    // Set after fitting, so the stop meets the prediction and not the training.
    c.tree->setFitControl(FitControl{[] { return true; }, {}});
    qvx::testing::expectError<FitInterrupted>(c.predict, c.message, c.message);
    // Without this reset the repeated prediction below would be stopped too, as would the next
    // case that uses the same tree.
    c.tree->setFitControl(FitControl{});
    EXPECT_TRUE(c.tree->isFitted()) << c.message;
    EXPECT_NO_THROW(c.predict()) << c.message;
  }
}

// Every inner discretizer reports its training work, so one training over many samples can be
// stopped on its own (the absolute-error pair scan is quadratic in the node's size); the
// discretizer is then left untrained.
TEST(StoppedTraining, EveryDiscretizerKindStopsAndStaysUntrained) {
  const arma::uword n = StopPoller::kWorkPerClockRead + 100;
  Data data = makeData(n);
  // Column 1 as a one-hot pair of categories for the categorical and pair discretizers.
  FloatMatrix X(3, n);
  X.row(0) = data.X.row(0);
  for (arma::uword i = 0; i < n; ++i) {
    // Exactly one of rows 1 and 2 is 1 for each sample: 0.3 becomes (1, 0) and 0.7 becomes (0, 1).
    X(1, i) = data.X(1, i) < 0.5f ? 1.0f : 0.0f;
    X(2, i) = 1.0f - X(1, i);
  }
  const WeightRow weights = unitWeights(n);
  const FeatureInfo numeric = continuous(0);
  const FeatureInfo category = categorical({1, 2});

  struct Case {
    const char* name;
    std::function<std::unique_ptr<InnerDiscretizer>()> make;
    std::function<void(InnerDiscretizer&)> train;
  };
  // The inner lambda copies the columns because some callers pass a temporary; X, the data and the
  // weights are locals that outlive the cases and stay references. The cast to a reference throws
  // std::bad_cast if a case pairs the wrong training with a discretizer.
  auto classify = [&](const IndexColumn& columns) {
    return [&, columns](InnerDiscretizer& d) {
      dynamic_cast<ClassificationDiscretizer&>(d).train(X, columns, data.labels, {2}, 1, 0.0, 0, 0, weights);
    };
  };
  auto regress = [&](const IndexColumn& columns) {
    return [&, columns](InnerDiscretizer& d) {
      dynamic_cast<RegressionDiscretizer&>(d).train(X, columns, data.targets, 1, 0.0, 0, 0, weights);
    };
  };
  // The pair cases get all three rows, the numeric one and both category rows, while the
  // single-feature cases get just the columns of their own feature.
  const Case cases[] = {
      {"univariate gini", [] { return makeClassificationDiscretizer(Criterion::Gini, DiscretizerInputKind::Numeric); },
       classify(numeric.columns)},
      {"categorical absolute error",
       [] { return makeRegressionDiscretizer(Criterion::AbsoluteError, DiscretizerInputKind::Categorical); },
       regress(category.columns)},
      {"pair entropy",
       [&] { return std::make_unique<PairClassificationDiscretizer>(Criterion::Entropy, numeric, category); },
       classify(IndexColumn{0, 1, 2})},
      {"pair absolute error",
       [&] { return std::make_unique<PairRegressionDiscretizer>(Criterion::AbsoluteError, numeric, category); },
       regress(IndexColumn{0, 1, 2})},
  };
  const std::function<bool()> alwaysStop = [] { return true; };
  for (const Case& c : cases) {
    std::unique_ptr<InnerDiscretizer> discretizer = c.make();
    // A new poller for each case starts with no work counted. The discretizer is given its
    // address, so it has to stay alive through the training.
    StopPoller poller(alwaysStop, "fit");
    discretizer->setStopPoller(&poller);
    EXPECT_THROW(c.train(*discretizer), FitInterrupted) << c.name;
    EXPECT_FALSE(discretizer->isTrained()) << c.name;
  }
}

}  // namespace
}  // namespace qvx
