// Fitted models as plain data: seeded fits of every discretizer kind, both tasks and all four
// criteria round-trip bit for bit and refit the same tree; targeted edits fail with messages that
// name the entry; thousands of random edits are refused with invalid-argument errors or give a
// model that routes any data safely.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/random.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/model_state.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::categorical;
using testing::continuous;
using testing::treeFingerprint;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// With a 64-bit draw, the shift keeps the top 53 bits, which a double holds exactly, and the
// factor scales them by 2^-53. The result lies in [0, 1): the largest is 1 - 2^-53.
double uniform01(Rng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Columns 0-2 continuous (a few NaN), 3-6 one category-hot (some rows hot nowhere). The first
// target depends on an interaction of columns 0 and 1 (which pairs route best) and on the
// category; the second on column 2.
struct Data {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
  // Columns 3 to 6 form one categorical feature, so the seven rows of X make four features, not
  // seven. The indices must match the rows that randomSamples fills.
  std::vector<FeatureInfo> features{continuous(0), continuous(1), continuous(2), categorical(IndexColumn{3, 4, 5, 6})};
};

// Samples are columns and features are rows. A missing value uses up one random number and a
// present one two, so an added or removed draw changes every sample after it and with it all the
// fitted trees.
FloatMatrix randomSamples(std::uint32_t n, Rng& rng) {
  FloatMatrix X(7, n, arma::fill::zeros);
  for (std::uint32_t j = 0; j < n; ++j) {
    // The first draw decides whether the value is missing, about one in twenty; the second gives
    // the value and is made only when it is not.
    for (std::uint32_t r = 0; r < 3; ++r) X(r, j) = uniform01(rng) < 0.05 ? kNaN : static_cast<float>(uniform01(rng));
    // The draw is 0 to 4 over four category columns. A 4 leaves rows 3 to 6 at zero, so about one
    // sample in five has no category.
    const auto category = static_cast<std::uint32_t>(uniformBelow(rng, 5));
    if (category < 4) X(3 + category, j) = 1.0f;
  }
  return X;
}

// One generator feeds first the samples, then the noise, so equal n and seed give equal data.
Data makeData(std::uint32_t n, std::uint64_t seed) {
  Rng rng(seed);
  Data data;
  data.X = randomSamples(n, rng);
  data.labels.set_size(2, n);
  data.targets.set_size(2, n);
  for (std::uint32_t j = 0; j < n; ++j) {
    // A comparison with NaN is false, so a missing value in column 0 or 1 counts as not above 0.5.
    const bool a = data.X(0, j) > 0.5f;
    const bool b = data.X(1, j) > 0.5f;
    const bool hot = data.X(5, j) == 1.0f;
    const bool noisy = uniform01(rng) < 0.1;
    // The exclusive-or gives 0 or 1 and the hot category adds 0 or 1, so labels stay within 0 to
    // 2, as numClasses declares. For example, 0.7 in column 0, 0.2 in column 1 and a hot column 5
    // give 1 + 1 = 2.
    data.labels(0, j) = (a != b ? 1u : 0u) + (hot ? 1u : 0u);
    // The replacement is drawn from all three classes and may equal the old label, so fewer than
    // the one in ten noisy samples really change.
    if (noisy) data.labels(0, j) = static_cast<std::uint32_t>(uniformBelow(rng, 3));
    data.labels(1, j) = data.X(2, j) > 0.3f ? 1u : 0u;
    data.targets(0, j) = static_cast<float>((a != b ? 2.0 : 0.0) + (hot ? 1.5 : 0.0) + 0.3 * uniform01(rng));
    // The NaN test keeps missing inputs out of the targets: such a sample gets 0 instead of a NaN.
    data.targets(1, j) = static_cast<float>(std::isnan(data.X(2, j)) ? 0.0 : 4.0 * data.X(2, j));
  }
  return data;
}

// One seeded fit; `make` builds an estimator with its settings, unfitted.
struct FitSetup {
  std::string name;
  Criterion criterion;
  std::uint32_t outputs;
  std::uint32_t pairwiseCandidates;
  bool sqrtSampler;

  bool classifies() const { return criterion == Criterion::Gini || criterion == Criterion::Entropy; }
  GrowthLimits outer() const {
    GrowthLimits limits;
    limits.maxDepth = 4;
    limits.minLeafSize = 3;
    return limits;
  }
  GrowthLimits inner() const {
    GrowthLimits limits;
    limits.minGainSplit = 0.0;  // lets the pair trees make the gainless first cut of an interaction
    limits.maxLeafNodes = 6;
    return limits;
  }
  FeatureSampler sampler() const { return sqrtSampler ? makeFeatureBaggingSqrt() : FeatureSampler{}; }
  // These counts must cover the labels of makeData: 0 to 2 in the first row, 0 or 1 in the second.
  std::vector<std::uint32_t> numClasses() const {
    return outputs == 1 ? std::vector<std::uint32_t>{3} : std::vector<std::uint32_t>{3, 2};
  }
  // Each call builds a new estimator from the same arguments. The round trip relies on this: it
  // fits one instance and restores into another that has to agree on criterion and class counts.
  ClassificationQuorvexTree classifier() const {
    return ClassificationQuorvexTree(criterion, numClasses(), 3, outer(), inner(), {}, 7, sampler(), pairwiseCandidates,
                                     0.0);
  }
  RegressionQuorvexTree regressor() const {
    return RegressionQuorvexTree(criterion, 3, outer(), inner(), {}, 7, sampler(), pairwiseCandidates, 0.0);
  }
};

// Tests also pick entries by position: 0 and 1 as classifiers, 3 and 5 as regressors. A new entry
// belongs at the end, or those indices must move with it.
const FitSetup kSetups[] = {
    {"gini, one output", Criterion::Gini, 1, 0, false},
    {"gini, pairs, two outputs", Criterion::Gini, 2, 2, false},
    {"entropy, pairs, sqrt sampler", Criterion::Entropy, 1, 3, true},
    {"squared error, pairs", Criterion::SquaredError, 1, 2, false},
    {"squared error, two outputs, sqrt sampler", Criterion::SquaredError, 2, 0, true},
    {"absolute error, pairs, two outputs", Criterion::AbsoluteError, 2, 2, false},
    {"absolute error, one output", Criterion::AbsoluteError, 1, 0, false},
};

// The row range includes both ends, so one output takes row 0 and two outputs take rows 0 and 1.
// With zero outputs the unsigned subtraction would wrap around, so a setup needs at least one.
LabelMatrix labelsFor(const Data& data, const FitSetup& setup) { return data.labels.rows(0, setup.outputs - 1); }
FloatMatrix targetsFor(const Data& data, const FitSetup& setup) { return data.targets.rows(0, setup.outputs - 1); }

// The two overloads choose labels or targets by the tree's type, which lets the templated round
// trip call fit without knowing the task.
void fit(ClassificationQuorvexTree& tree, const Data& data, const FitSetup& setup) {
  tree.fit(data.X, labelsFor(data, setup), testing::unitWeights(data.X.n_cols), data.features);
}
void fit(RegressionQuorvexTree& tree, const Data& data, const FitSetup& setup) {
  tree.fit(data.X, targetsFor(data, setup), testing::unitWeights(data.X.n_cols), data.features);
}

// Everything prediction reads, compared bit for bit (the probe has NaN and no-category rows).
void expectSamePredictions(const ClassificationQuorvexTree& a, const ClassificationQuorvexTree& b,
                           const FloatMatrix& probe, const std::string& name) {
  EXPECT_TRUE(arma::all(arma::vectorise(a.predict(probe)) == arma::vectorise(b.predict(probe)))) << name;
  const auto pa = a.predictProba(probe);
  const auto pb = b.predictProba(probe);
  // An ASSERT leaves just this helper, not the test that called it; here it keeps the loop from
  // indexing past the shorter list.
  ASSERT_EQ(pa.size(), pb.size()) << name;
  for (std::size_t k = 0; k < pa.size(); ++k) {
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same bits
    // count as equal.
    EXPECT_EQ(0, std::memcmp(pa[k].memptr(), pb[k].memptr(), pa[k].n_elem * sizeof(float))) << name;
  }
  EXPECT_EQ(a.classesPerOutput(), b.classesPerOutput()) << name;
}
void expectSamePredictions(const RegressionQuorvexTree& a, const RegressionQuorvexTree& b, const FloatMatrix& probe,
                           const std::string& name) {
  const arma::mat ya = a.predict(probe);
  const arma::mat yb = b.predict(probe);
  // The byte comparison below reads ya.n_elem doubles from both results, so a difference in size
  // has to stop the helper first.
  ASSERT_EQ(ya.n_elem, yb.n_elem) << name;
  EXPECT_EQ(0, std::memcmp(ya.memptr(), yb.memptr(), ya.n_elem * sizeof(double))) << name;
  EXPECT_EQ(a.leafRegressionStats(), b.leafRegressionStats()) << name;
  EXPECT_EQ(a.leafNumSamples(), b.leafNumSamples()) << name;
}

// Which discretizer kinds the internal nodes use: univariate, categorical, pair.
struct KindsSeen {
  bool univariate = false, categorical = false, pair = false;
};

// The flags are only ever set, never cleared, so one KindsSeen gathers the kinds over several fits
// and the caller checks it once at the end.
void noteKinds(const QuorvexTree& tree, KindsSeen& seen) {
  for (const ShapeFunctionNode& node : tree.nodes()) {
    if (node.isLeaf) continue;
    const InnerDiscretizer* d = node.innerDiscretizer.get();
    seen.univariate |= dynamic_cast<const UnivariateThresholds*>(d) != nullptr;
    // Each task has its own categorical class, and either one counts as the same kind.
    seen.categorical |= dynamic_cast<const CategoricalClassificationDiscretizer*>(d) != nullptr ||
                        dynamic_cast<const CategoricalRegressionDiscretizer*>(d) != nullptr;
    seen.pair |= dynamic_cast<const PairDiscretizerCore*>(d) != nullptr;
  }
}

// Both trees come by value, unfitted and with the same settings. The original is fitted and
// described, the restored one is filled from that description, and the two are then compared from
// the outside in: state, predictions, totals, single nodes.
template <typename Tree>
void checkRoundTrip(const FitSetup& setup, Tree original, Tree restored, const Data& data, const FloatMatrix& probe,
                    KindsSeen& seen) {
  fit(original, data, setup);
  // This one description is the reference twice: for the state read back from the restored tree
  // and for the state after its refit.
  const PlainRecord state = ModelState::describe(original);
  ModelState::restore(restored, PlainReader(state, "model"));
  noteKinds(original, seen);

  // Describing the restored tree again also catches described values that were lost but do not
  // show in the probe's predictions.
  EXPECT_EQ(ModelState::describe(restored), state) << setup.name;
  expectSamePredictions(original, restored, probe, setup.name);
  EXPECT_EQ(treeFingerprint(restored), treeFingerprint(original)) << setup.name;
  EXPECT_EQ(restored.numLeaves(), original.numLeaves()) << setup.name;
  EXPECT_EQ(restored.hasPairNodes(), original.hasPairNodes()) << setup.name;
  EXPECT_EQ(restored.numOutputs(), original.numOutputs()) << setup.name;
  EXPECT_EQ(0, std::memcmp(restored.featureImportance().memptr(), original.featureImportance().memptr(),
                           original.featureImportance().n_elem * sizeof(double)))
      << setup.name;
  for (std::size_t i = 0; i < original.nodes().size(); ++i) {
    const ShapeFunctionNode& a = original.nodes()[i];
    const ShapeFunctionNode& b = restored.nodes()[i];
    // Leaves are skipped because the checks below read routing features and an inner discretizer,
    // which belong to internal nodes.
    if (a.isLeaf) continue;
    // The export tells the kinds apart by their concrete types.
    EXPECT_EQ(typeid(*a.innerDiscretizer), typeid(*b.innerDiscretizer)) << setup.name << ", node " << i;
    EXPECT_TRUE(arma::all(a.routingFeatures == b.routingFeatures)) << setup.name << ", node " << i;
    EXPECT_EQ(a.innerDiscretizer->leafWeights(), b.innerDiscretizer->leafWeights()) << setup.name;
    EXPECT_EQ(a.innerDiscretizer->leafSampleCounts(), b.innerDiscretizer->leafSampleCounts()) << setup.name;
  }

  // A refit of the restored estimator grows the same tree.
  fit(restored, data, setup);
  // Equality here means that the fit left nothing of the restored model behind and that restoring
  // did not disturb the settings that steer growth.
  EXPECT_EQ(ModelState::describe(restored), state) << setup.name << ", refit";
}

TEST(ModelState, RestoredModelsPredictBitForBitAndRefitTheSameTree) {
  const Data data = makeData(160, 11);
  Rng rng(5);
  // The probe comes from its own seed, so it is not the training data. With 200 samples, about 10
  // values per continuous column are missing and about 40 samples have no category.
  const FloatMatrix probe = randomSamples(200, rng);
  KindsSeen classification, regression;
  for (const FitSetup& setup : kSetups) {
    if (setup.classifies()) {
      checkRoundTrip(setup, setup.classifier(), setup.classifier(), data, probe, classification);
    } else {
      checkRoundTrip(setup, setup.regressor(), setup.regressor(), data, probe, regression);
    }
  }
  // The check waits until all setups have run because no single fit has to use every kind; the
  // three classification fits and the four regression fits must each cover all kinds together.
  for (const KindsSeen* seen : {&classification, &regression}) {
    EXPECT_TRUE(seen->univariate && seen->categorical && seen->pair) << "the fits must use every discretizer kind";
  }
}

TEST(ModelState, DescribingAnUnfittedEstimatorIsALogicError) {
  const FitSetup& setup = kSetups[0];
  // The temporaries have never been fitted, so there is no tree to describe. Both tasks are
  // checked because describe is called on different tree types.
  EXPECT_THROW(ModelState::describe(setup.classifier()), std::logic_error);
  EXPECT_THROW(ModelState::describe(kSetups[3].regressor()), std::logic_error);
}

TEST(ModelState, FormatVersionsAfterThisOneAreRefused) {
  EXPECT_NO_THROW(checkModelFormatVersion(kModelFormatVersion));
  // The expected text spells out 2 and 1, so it has to be updated whenever kModelFormatVersion is
  // raised.
  qvx::testing::expectError<std::invalid_argument>(
      [&] { checkModelFormatVersion(kModelFormatVersion + 1); },
      "format_version 2 is newer than this build can read (it reads up to 1)", "checkModelFormatVersion");
  EXPECT_THROW(checkModelFormatVersion(0), std::invalid_argument);
}

// ---- Targeted edits -----------------------------------------------------------------------

// The state of the "gini, pairs, two outputs" fit.
struct FittedState {
  // Changing this index changes which discretizers exist: the edits below need a univariate, a
  // categorical and a pair description.
  FitSetup setup = kSetups[1];
  PlainRecord state;
  FittedState() {
    ClassificationQuorvexTree tree = setup.classifier();
    fit(tree, makeData(160, 11), setup);
    // The tree ends with the constructor and only its description stays. Tests edit copies of it,
    // so one fit serves all cases.
    state = ModelState::describe(tree);
  }
  // The position in "discretizers" of the first description of `kind`.
  std::size_t discretizerOf(const std::string& kind) const {
    const auto& records = state.find("discretizers")->records;
    for (std::size_t d = 0; d < records.size(); ++d) {
      if (records[d].find("kind")->text == kind) return d;
    }
    // ADD_FAILURE marks the test as failed but does not stop it; the 0 returned after it only lets
    // the caller go on.
    ADD_FAILURE() << "no " << kind << " discretizer";
    return 0;
  }
};

PlainRecord& discretizerRecord(PlainRecord& state, std::size_t d) { return state.find("discretizers")->records[d]; }
const PlainRecord& discretizerRecord(const PlainRecord& state, std::size_t d) {
  return state.find("discretizers")->records[d];
}
std::size_t nodeCount(const PlainRecord& state) { return state.find("node_is_leaf")->integers.size(); }
// Entries of `key` in description `d`.
std::size_t entries(const PlainRecord& state, std::size_t d, const char* key) {
  // An array value keeps its entries in the vector that matches its kind, so the size has to come
  // from that one: thresholds are reals, while "next" and "left" are integers.
  const PlainValue& value = *discretizerRecord(state, d).find(key);
  return value.kind == PlainValue::Kind::Reals ? value.reals.size() : value.integers.size();
}
// The pair tree's leaves, in node order.
std::vector<std::size_t> pairLeaves(const PlainRecord& state, std::size_t d) {
  std::vector<std::size_t> leaves;
  const auto& isLeaf = discretizerRecord(state, d).find("is_leaf")->integers;
  for (std::size_t i = 0; i < isLeaf.size(); ++i) {
    if (isLeaf[i] == 1) leaves.push_back(i);
  }
  return leaves;
}

// An accepted state returns the marker "<restored>" instead of an error, so an edit that wrongly
// passes shows up as a readable mismatch in the caller's comparison.
std::string restoreMessage(const FitSetup& setup, const PlainRecord& state) {
  ClassificationQuorvexTree tree = setup.classifier();
  const std::optional<std::string> error = qvx::testing::caughtError<std::invalid_argument>(
      [&] { ModelState::restore(tree, PlainReader(state, "model")); }, "restore");
  if (!error) return "<restored>";
  // Restoring is all or nothing: the entries read before the faulty one must not leave a
  // half-filled tree behind.
  EXPECT_FALSE(tree.isFitted()) << "a refused restore must leave the estimator as it was";
  return *error;
}

// Every case breaks one rule in a copy of a valid state and compares the whole message. The paths
// are built from the positions found in this fit, since the order of the descriptions depends on
// the tree that was grown.
TEST(ModelState, EditedStatesFailWithTheEntryThatIsWrong) {
  const FittedState fitted;
  const std::size_t univariate = fitted.discretizerOf("univariate");
  const std::size_t categorical = fitted.discretizerOf("categorical");
  const std::size_t pair = fitted.discretizerOf("pair");
  const std::string uni = "model['discretizers'][" + std::to_string(univariate) + "]";
  const std::string cat = "model['discretizers'][" + std::to_string(categorical) + "]";
  const std::string pr = "model['discretizers'][" + std::to_string(pair) + "]";
  // The last case captures these positions and uses the first two, so the pair tree needs at least
  // two leaves.
  const std::vector<std::size_t> leaves = pairLeaves(fitted.state, pair);

  struct Case {
    std::string name;
    std::function<void(PlainRecord&)> edit;
    std::string message;
  } cases[] = {
      {"missing key", [](PlainRecord& s) { s.erase("node_depth"); }, "model: missing 'node_depth'"},
      {"unknown key", [](PlainRecord& s) { s.set("node_colour", PlainValue::ofInteger(1)); },
       "model: unknown 'node_colour'"},
      {"unknown description key",
       [&](PlainRecord& s) { discretizerRecord(s, pair).set("depth", PlainValue::ofInteger(1)); },
       pr + ": unknown 'depth'"},
      {"wrong value kind", [](PlainRecord& s) { s.set("node_gain", PlainValue::ofText("x")); },
       "model['node_gain']: expected a real array, got a text"},
      {"other task", [](PlainRecord& s) { s.set("task", PlainValue::ofText("regression")); },
       "model['task']: must be 'classification'"},
      {"other criterion", [](PlainRecord& s) { s.set("criterion", PlainValue::ofInteger(0)); },
       "model['criterion']: does not match the estimator's criterion"},
      {"other class counts", [](PlainRecord& s) { s.find("classes_per_output")->integers[1] = 3; },
       "model['classes_per_output']: does not match the estimator's num_classes"},
      {"child before its parent", [](PlainRecord& s) { s.find("node_children")->integers[1] = 0; },
       "model['node_children']: node 0 has a child that does not come after it"},
      {"child out of range", [](PlainRecord& s) { s.find("node_children")->integers[0] = 100000; },
       "model['node_children']: entry 0 (100000) is outside 0 .. " + std::to_string(nodeCount(fitted.state) - 1)},
      {"shared child",
       [](PlainRecord& s) {
         // Entries 0 and 1 are the children of node 0, and the first child is node 1. After the
         // copy both point to node 1, which is still in range and after its parent, so only the
         // rule of a single parent is broken.
         auto& children = s.find("node_children")->integers;
         children[1] = children[0];
       },
       "model['node_children']: node 1 has two parents"},
      {"map past the partitions", [](PlainRecord& s) { s.find("node_bin_to_partition")->integers[0] = 7; },
       "model['node_bin_to_partition']: node 0 maps a bin past its partitions"},
      {"short per-node array", [](PlainRecord& s) { s.find("node_impurity")->reals.pop_back(); },
       "model['node_impurity']: has " + std::to_string(nodeCount(fitted.state) - 1) + " entries, expected " +
           std::to_string(nodeCount(fitted.state))},
      {"unknown kind",
       [&](PlainRecord& s) { discretizerRecord(s, univariate).set("kind", PlainValue::ofText("spline")); },
       uni + "['kind']: unknown discretizer kind 'spline'"},
      {"univariate on a categorical node",
       [&](PlainRecord& s) { discretizerRecord(s, categorical) = discretizerRecord(s, univariate); },
       cat + ": a univariate discretizer needs one continuous feature"},
      {"swapped thresholds",
       [&](PlainRecord& s) {
         // Thresholds must strictly ascend. If they begin 0.3, 0.5, the swap gives 0.5, 0.3, and
         // the fault is reported at entry 1, the first one that is not above its predecessor.
         auto& t = discretizerRecord(s, univariate).find("thresholds")->reals;
         std::swap(t[0], t[1]);
       },
       uni + "['thresholds']: entry 1 does not ascend"},
      {"NaN threshold",
       [&](PlainRecord& s) { discretizerRecord(s, univariate).find("thresholds")->reals[0] = std::nan(""); },
       uni + "['thresholds']: entry 0 is not finite"},
      {"threshold dropped",
       [&](PlainRecord& s) {
         // Thresholds separate bins, so n of them make n + 1 bins. With four, the node maps five
         // bins; dropping one leaves three thresholds and four bins, hence "describes 4 bins, the
         // node maps 5". The rest still ascend, so only the count is wrong.
         auto& t = discretizerRecord(s, univariate).find("thresholds")->reals;
         t.erase(t.begin());
       },
       uni + ": describes " + std::to_string(entries(fitted.state, univariate, "thresholds")) +
           " bins, the node maps " + std::to_string(entries(fitted.state, univariate, "thresholds") + 1)},
      {"chain loops back", [&](PlainRecord& s) { discretizerRecord(s, categorical).find("next")->integers[0] = 0; },
       cat + "['next']: entry 0 must point forward to a node below " +
           std::to_string(entries(fitted.state, categorical, "next"))},
      {"chain tests a foreign column",
       [&](PlainRecord& s) { discretizerRecord(s, categorical).find("column")->integers[0] = 0; },
       cat + "['column']: entry 0 is not one of the feature's columns"},
      {"pair missing branch points back",
       [&](PlainRecord& s) { discretizerRecord(s, pair).find("missing")->integers[0] = 0; },
       pr + "['missing']: node 0 needs children after it and below " +
           std::to_string(entries(fitted.state, pair, "left"))},
      {"pair bin given twice",
       [&](PlainRecord& s) {
         // Bins are numbered below the leaf count and no two leaves may share one, so four leaves
         // use 0 to 3 once each. Leaves are listed in node order, so the later of the two is the
         // one reported.
         auto& bins = discretizerRecord(s, pair).find("bin")->integers;
         bins[leaves[1]] = bins[leaves[0]];
       },
       pr + "['bin']: node " + std::to_string(leaves[1]) + " needs a fresh bin below " + std::to_string(leaves.size())},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the edits from piling up, so a message can only come from
    // the case's own edit.
    PlainRecord state = fitted.state;
    c.edit(state);
    EXPECT_EQ(restoreMessage(fitted.setup, state), c.message) << c.name;
  }
}

// ---- Random edits -------------------------------------------------------------------------

// Random edits of plain data: dropped keys, shortened or lengthened arrays, entries set to
// boundary values (negative, the array length, past 32 bits, NaN, infinities), swapped entries,
// values of another kind, and dropped, repeated or swapped records.
class Editor {
 public:
  // The generator runs on across calls, so an edit depends on all those before it: a failing
  // iteration can be repeated only by running the sequence from its start with the same seed.
  explicit Editor(std::uint64_t seed) : rng_(seed) {}

  void edit(PlainRecord& state) {
    // Half of the edits go into a discretizer description, which the top level reaches rarely.
    PlainValue* discretizers = state.find("discretizers");
    // Several edits may hit the same state, and an earlier one can have erased "discretizers",
    // changed its kind or emptied it. The coin is tossed last, so it uses up a random number only
    // when the list is usable.
    if (discretizers != nullptr && discretizers->kind == PlainValue::Kind::Records && !discretizers->records.empty() &&
        below(2) == 0) {
      editRecord(discretizers->records[below(discretizers->records.size())]);
    } else {
      editRecord(state);
    }
  }

 private:
  // Callers rule out empty containers first, so n is at least 1.
  std::uint64_t below(std::uint64_t n) { return uniformBelow(rng_, n); }

  std::int64_t integerNear(std::int64_t current, std::size_t length) {
    const auto n = static_cast<std::int64_t>(length);
    // Neighbours wrap around at the ends of the range instead of overflowing.
    const auto step = [current](std::uint64_t delta) {
      // Adding ~0ull, which is 2^64 - 1, subtracts one modulo 2^64: 5 becomes 4, and the smallest
      // value becomes the largest.
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + delta);
    };
    // For an array of length n, n - 1 is its last index and n the first one past it. 0x100000000
    // turns into 0 if cut to 32 bits, so it exposes a range check made after narrowing. Some
    // choices can equal the current value and change nothing.
    const std::int64_t choices[] = {-1,
                                    0,
                                    1,
                                    2,
                                    4,
                                    step(~0ull),
                                    step(1),
                                    n - 1,
                                    n,
                                    n + 1,
                                    0xFFFFFFFFll,
                                    0x100000000ll,
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};
    return choices[below(std::size(choices))];
  }

  double realNear(double current) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e39 is finite as a double but beyond the range of float, so it becomes a problem only once
    // narrowed. The nextafter entry moves the value by the smallest possible step, which tests
    // exact comparisons.
    const double choices[] = {
        std::nan(""), inf, -inf, 0.0, 0.5, -1.0, 1e300, -current, current + 1.0, 1e39, std::nextafter(current, inf)};
    return choices[below(std::size(choices))];
  }

  void editRecord(PlainRecord& record) {
    if (record.size() == 0) return;
    const std::size_t i = below(record.size());
    if (below(8) == 0) {
      // One edit in eight removes a key. Copying it into a string first means that erase does not
      // work from text held by the entry it removes.
      record.erase(std::string(record.keyAt(i)));
    } else {
      editValue(record.valueAt(i));
    }
  }

  template <typename T>
  void swapTwo(std::vector<T>& values) {
    // The two positions are drawn independently and may be the same, in which case nothing
    // changes.
    if (values.size() >= 2) std::swap(values[below(values.size())], values[below(values.size())]);
  }

  void editValue(PlainValue& value) {
    switch (value.kind) {
      case PlainValue::Kind::Integer:
        if (below(6) == 0) {
          value = PlainValue::ofText("1");
        } else {
          // A single integer has no array to be measured against, so length 0 is passed and the
          // choices near the length become -1, 0 and 1.
          value.integer = integerNear(value.integer, 0);
        }
        return;
      case PlainValue::Kind::Real:
        value.real = realNear(value.real);
        return;
      case PlainValue::Kind::Text: {
        const char* choices[] = {"univariate", "categorical", "pair", "classification", "regression", ""};
        // Most choices are words the format itself uses, so an edit can also name a real kind or
        // task that does not fit the rest of the record, not just an unknown one.
        value.text = choices[below(std::size(choices))];
        return;
      }
      case PlainValue::Kind::Integers: {
        std::vector<std::int64_t>& values = value.integers;
        // Draws 5 and 6 both reach the default, so changing a single entry is twice as likely as
        // each of the other edits.
        switch (below(7)) {
          case 0:
            if (!values.empty()) values.pop_back();
            return;
          case 1:
            values.push_back(integerNear(values.empty() ? 0 : values.back(), values.size()));
            return;
          case 2:
            swapTwo(values);
            return;
          case 3:
            values.clear();
            return;
          case 4: {
            // The integers become an array of reals with one entry off by a half, so 3 may turn
            // into 3.5: the wrong kind, and not a whole number either.
            std::vector<double> reals(values.begin(), values.end());
            if (!reals.empty()) reals[below(reals.size())] += 0.5;
            // The reference "values" points into the value replaced here. The reals are a separate
            // copy, so the assignment is sound, but "values" must not be used after it.
            value = PlainValue::ofReals(std::move(reals));
            return;
          }
          default:
            if (!values.empty()) {
              std::int64_t& entry = values[below(values.size())];
              entry = integerNear(entry, values.size());
            }
            return;
        }
      }
      case PlainValue::Kind::Reals: {
        std::vector<double>& values = value.reals;
        switch (below(6)) {
          case 0:
            if (!values.empty()) values.pop_back();
            return;
          case 1:
            values.push_back(realNear(values.empty() ? 0.0 : values.back()));
            return;
          case 2:
            swapTwo(values);
            return;
          case 3:
            // As with the integers, this replaces what "values" refers to, so the case returns at
            // once.
            value = PlainValue::ofText("reals");
            return;
          default:
            if (!values.empty()) {
              double& entry = values[below(values.size())];
              entry = realNear(entry);
            }
            return;
        }
      }
      case PlainValue::Kind::Records: {
        std::vector<PlainRecord>& records = value.records;
        if (records.empty()) return;
        switch (below(5)) {
          case 0:
            records.pop_back();
            return;
          case 1:
            // The argument is an element of the same vector; push_back has to handle that even
            // when it reallocates.
            records.push_back(records[below(records.size())]);
            return;
          case 2:
            swapTwo(records);
            return;
          default:
            // The recursion goes down one level of nesting per call, so it ends with the depth of
            // the data. This also reaches descriptions when the edit started at the top level.
            editRecord(records[below(records.size())]);
            return;
        }
      }
    }
  }

  Rng rng_;
};

// Any fault of an accepted model shows here: every prediction, and a second round trip.
template <typename Tree>
void useAcceptedModel(const Tree& tree, const Tree& fresh, const FloatMatrix& probe, std::size_t iteration) {
  // The context names the iteration, the only handle for finding a failure among thousands of
  // edits.
  const std::string context = "iteration " + std::to_string(iteration) + ": an accepted model's prediction";
  const std::optional<std::string> error = qvx::testing::caughtError<std::invalid_argument>(
      [&] {
        (void)tree.predict(probe);
        // The branch is compiled only for the classification tree, so the regression tree needs no
        // predictProba.
        if constexpr (std::is_same_v<Tree, ClassificationQuorvexTree>) (void)tree.predictProba(probe);
      },
      context);
  // Edited feature columns may lie beyond the probe's rows: a fault of the data, reported as such.
  if (error) {
    // This is the one error tolerated from an accepted model. Any other invalid-argument text
    // fails the test.
    EXPECT_EQ(*error, "gatherRoutingFeatureValues: routing feature index out of range for X") << context;
  }
  // Working on a copy keeps the caller's estimator unfitted for the iterations that follow.
  Tree again = fresh;
  // The reference is the accepted tree's own description, not the edited record: describing,
  // restoring and describing again must give the same state.
  const PlainRecord state = ModelState::describe(tree);
  ModelState::restore(again, PlainReader(state, "model"));
  EXPECT_EQ(ModelState::describe(again), state) << "iteration " << iteration;
}

template <typename Tree>
void editAndRestore(const FitSetup& setup, const Tree& fresh, const PlainRecord& valid, Editor& editor,
                    const FloatMatrix& probe, std::size_t iteration, std::size_t& accepted, std::size_t& refused,
                    std::uint64_t edits) {
  // Each call starts from the valid state, so edits add up within one iteration but never across
  // iterations.
  PlainRecord state = valid;
  for (std::uint64_t e = 0; e < edits; ++e) editor.edit(state);
  Tree tree = fresh;
  const std::string context = setup.name + ", iteration " + std::to_string(iteration);
  // A returned message means the restore was refused. Every call raises exactly one of the two
  // counters, so together they equal the number of iterations.
  if (qvx::testing::caughtError<std::invalid_argument>([&] { ModelState::restore(tree, PlainReader(state, "model")); },
                                                       context)) {
    ++refused;
    EXPECT_FALSE(tree.isFitted()) << context;
    return;
  }
  ++accepted;
  useAcceptedModel(tree, fresh, probe, iteration);
}

TEST(ModelState, RandomlyEditedStatesAreRefusedOrGiveModelsThatRouteSafely) {
  const Data data = makeData(100, 3);
  Rng probeRng(9);
  const FloatMatrix probe = randomSamples(40, probeRng);
  const FitSetup& classification = kSetups[1];  // gini, pairs, two outputs
  const FitSetup& squared = kSetups[3];         // squared error, pairs
  const FitSetup& absolute = kSetups[5];        // absolute error, pairs, two outputs
  ClassificationQuorvexTree classifier = classification.classifier();
  RegressionQuorvexTree squaredTree = squared.regressor();
  RegressionQuorvexTree absoluteTree = absolute.regressor();
  fit(classifier, data, classification);
  fit(squaredTree, data, squared);
  fit(absoluteTree, data, absolute);
  // The order must match the switch below: each description has to be restored into an estimator
  // of its own setup, or every state would be refused for the wrong reason.
  const PlainRecord states[] = {ModelState::describe(classifier), ModelState::describe(squaredTree),
                                ModelState::describe(absoluteTree)};
  // These are never fitted, only copied, which is what gives the isFitted check after a refusal
  // its meaning.
  const ClassificationQuorvexTree freshClassifier = classification.classifier();
  const RegressionQuorvexTree freshSquared = squared.regressor();
  const RegressionQuorvexTree freshAbsolute = absolute.regressor();

  Editor editor(20240611);
  // The number of edits comes from its own generator, so drawing it does not disturb the editor's
  // sequence.
  Rng counts(1);
  std::size_t accepted = 0, refused = 0;
  constexpr std::size_t kIterations = 2000;
  for (std::size_t i = 0; i < kIterations; ++i) {
    // One to three edits: uniformBelow gives 0 to 2.
    const std::uint64_t edits = 1 + uniformBelow(counts, 3);
    // The setups take turns, so 2000 iterations give the first two 667 states each and the last
    // one 666.
    switch (i % 3) {
      case 0:
        editAndRestore(classification, freshClassifier, states[0], editor, probe, i, accepted, refused, edits);
        break;
      case 1:
        editAndRestore(squared, freshSquared, states[1], editor, probe, i, accepted, refused, edits);
        break;
      default:
        editAndRestore(absolute, freshAbsolute, states[2], editor, probe, i, accepted, refused, edits);
        break;
    }
  }
  // Both outcomes must be common, or the edits test nothing.
  EXPECT_GT(accepted, kIterations / 50);
  // With 2000 iterations, more than 40 states must be accepted and more than 1000 refused. A
  // stricter or looser restore, or a changed mix of edits, can move the counts past these limits.
  EXPECT_GT(refused, kIterations / 2);
  std::cout << "edited states: " << refused << " refused, " << accepted << " accepted\n";
}

}  // namespace
}  // namespace qvx
