// The categorical split search (one category against the rest) and the classification and
// regression statistics it scores with.
#include "discretizers/categorical_splitter.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "common/errors.hpp"

namespace qvx {

namespace {

[[noreturn]] void throwClassificationCriterion() {
  throwInvalid("CategoricalClassificationSplitter requires Gini or Entropy");
}

}  // namespace

template <typename LeafStats, typename LeafValue>
CategoricalSplitter<LeafStats, LeafValue>::CategoricalSplitter(const FloatMatrix& X, std::span<const float> weights,
                                                               const std::vector<std::uint32_t>& featureIndices)
    : X_(X), weights_(weights), featureIndices_(featureIndices) {}

// Sample numbers index the weights directly. The float weights are summed in double to limit
// rounding over long lists.
template <typename LeafStats, typename LeafValue>
double CategoricalSplitter<LeafStats, LeafValue>::weightOf(SampleList samples) const {
  double total = 0.0;
  for (std::uint32_t s : samples) total += weights_[s];
  return total;
}

// The root lists every sample in ascending order, and later partitions keep that order. Its
// categories copy the order of featureIndices_, which settles ties in the search.
template <typename LeafStats, typename LeafValue>
CategoricalSplitCandidate CategoricalSplitter<LeafStats, LeafValue>::makeRoot() const {
  CategoricalSplitCandidate root;
  root.samples.resize(X_.n_cols);
  std::iota(root.samples.begin(), root.samples.end(), std::uint32_t{0});
  root.categories = featureIndices_;
  root.count = static_cast<std::uint32_t>(root.samples.size());
  root.weight = weightOf(root.samples);
  root.impurity = impurity(root.samples);
  return root;
}

// Tries each remaining category against all others and stores the winner's category, sample lists
// and gain in the candidate for makeChildren. True means only that a valid split exists; its gain
// may be zero, and judging that is left to the caller.
template <typename LeafStats, typename LeafValue>
bool CategoricalSplitter<LeafStats, LeafValue>::findBestSplit(CategoricalSplitCandidate& candidate,
                                                              std::uint32_t minLeafSize) {
  if (candidate.terminal) return false;
  const double parentImpurity = impurity(candidate.samples);
  const double W = weightOf(candidate.samples);
  // Also protects the score below, which divides by W.
  if (W <= 0.0 || candidate.categories.empty()) {
    candidate.gain = 0.0;
    return false;
  }

  // The first valid category is always kept; later ones only on a strictly better score,
  // so ties go to the category listed first.
  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  std::uint32_t bestCategory = 0;
  for (std::uint32_t column : candidate.categories) {
    if (stopPoller_ != nullptr) stopPoller_->advance(candidate.samples.size());
    hot_.clear();
    cold_.clear();
    for (std::uint32_t s : candidate.samples) {
      // column < X.n_rows is checked by train, s < X.n_cols by construction.
      if (isActiveCategory(X_.at(column, s))) {
        hot_.push_back(s);
      } else {
        cold_.push_back(s);
      }
    }
    // The limit counts samples, not weight, and applies to both sides: with minLeafSize 5, a
    // category holding 4 of 100 samples is skipped, and so is one holding 96.
    if (hot_.size() < minLeafSize || cold_.size() < minLeafSize) continue;
    if (minLeafWeight_ > 0.0 && (weightOf(hot_) < minLeafWeight_ || weightOf(cold_) < minLeafWeight_)) continue;
    // The gain is the parent impurity minus the weighted mean of the children's. With parent
    // impurity 0.5 and W 10, a hot side of weight 4 and impurity 0 and a cold side of weight 6 and
    // impurity 0.25 give 0.5 - 1.5 / 10 = 0.35.
    const double score = parentImpurity - (impurity(cold_) * weightOf(cold_) + impurity(hot_) * weightOf(hot_)) / W;
    if (score > best) {
      best = score;
      found = true;
      bestCategory = column;
      // Swapping keeps the winning lists without copying them. What lands in hot_ and cold_ is
      // outdated, but both are cleared at the start of the next pass.
      hot_.swap(bestHot_);
      cold_.swap(bestCold_);
    }
  }
  if (!found) {
    candidate.gain = 0.0;
    return false;
  }
  candidate.splitCategory = bestCategory;
  candidate.hotSamples.assign(bestHot_.begin(), bestHot_.end());
  candidate.coldSamples.assign(bestCold_.begin(), bestCold_.end());
  candidate.gain = best;
  return true;
}

// Child 0 must be the rest and child 1 the hot side, as attachChildren reads them by index. The
// sample lists are moved out, so a candidate needs a new search before it could be split again.
template <typename LeafStats, typename LeafValue>
std::vector<CategoricalSplitCandidate> CategoricalSplitter<LeafStats, LeafValue>::makeChildren(
    CategoricalSplitCandidate& candidate) const {
  std::vector<CategoricalSplitCandidate> children(2);
  CategoricalSplitCandidate& rest = children[0];
  CategoricalSplitCandidate& hot = children[1];

  rest.depth = candidate.depth + 1;
  rest.samples = std::move(candidate.coldSamples);
  rest.categories.reserve(candidate.categories.size());
  for (std::uint32_t column : candidate.categories) {
    // No sample in the rest has the split category, so testing it again would separate nothing.
    // Categories {4, 7, 9} split on 7 leave {4, 9}, so the chain runs out of categories in the
    // end.
    if (column != candidate.splitCategory) rest.categories.push_back(column);
  }
  rest.count = static_cast<std::uint32_t>(rest.samples.size());
  rest.weight = weightOf(rest.samples);
  rest.impurity = impurity(rest.samples);

  hot.depth = candidate.depth + 1;
  hot.samples = std::move(candidate.hotSamples);
  // Makes findBestSplit and the canSplit test refuse this child, so a category's bin is never
  // divided further.
  hot.terminal = true;
  hot.count = static_cast<std::uint32_t>(hot.samples.size());
  hot.weight = weightOf(hot.samples);
  hot.impurity = impurity(hot.samples);

  // A moved-from vector is valid but its content is unspecified; clearing makes both lists
  // certainly empty.
  candidate.coldSamples.clear();
  candidate.hotSamples.clear();
  return children;
}

template class CategoricalSplitter<OutputStats, std::vector<std::uint32_t>>;
template class CategoricalSplitter<OutputStats, std::vector<float>>;

// ---------------------------------------------------------------------------------------------
// Classification

CategoricalClassificationSplitter::CategoricalClassificationSplitter(const FloatMatrix& X,
                                                                     std::span<const float> weights,
                                                                     const std::vector<std::uint32_t>& featureIndices,
                                                                     const LabelMatrix& y,
                                                                     std::vector<std::uint32_t> nClassesPerOutput,
                                                                     Criterion criterion)
    : CategoricalSplitter(X, weights, featureIndices),
      y_(y),
      numOutputs_(static_cast<std::uint32_t>(y.n_rows)),
      criterion_(criterion),
      classWeights_(nClassesPerOutput) {}

// Refills one tally shared by stats, impurity and leafValue, so its content lasts only until the
// next call. These methods are const yet change it, so one splitter must not be used from two
// threads at once.
void CategoricalClassificationSplitter::accumulate(SampleList samples) const {
  classWeights_.reset();
  // Labels are validated by the learner.
  for (std::uint32_t s : samples) classWeights_.add(y_, s, weights_[s]);
}

std::vector<OutputStats> CategoricalClassificationSplitter::stats(SampleList samples) const {
  accumulate(samples);
  return classWeights_.toOutputStats();
}

// A side with no samples or no weight counts as pure and adds nothing to the split score.
double CategoricalClassificationSplitter::impurity(SampleList samples) const {
  if (criterion_ != Criterion::Gini && criterion_ != Criterion::Entropy) throwClassificationCriterion();
  if (samples.empty() || weightOf(samples) <= 0.0) return 0.0;
  accumulate(samples);
  return classWeights_.impurity(criterion_);
}

std::vector<std::uint32_t> CategoricalClassificationSplitter::leafValue(SampleList samples) const {
  accumulate(samples);
  std::vector<std::uint32_t> value(numOutputs_, 0);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) value[o] = classWeights_.argmax(o);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Regression

template <typename Stats>
CategoricalRegressionSplitter<Stats>::CategoricalRegressionSplitter(const FloatMatrix& X,
                                                                    std::span<const float> weights,
                                                                    const std::vector<std::uint32_t>& featureIndices,
                                                                    const FloatMatrix& y)
    : CategoricalSplitter(X, weights, featureIndices),
      y_(y),
      numOutputs_(static_cast<std::uint32_t>(y.n_rows)),
      stats_(numOutputs_) {}

// Like its classification counterpart, this overwrites a shared tally, so each caller must
// accumulate its own samples before reading stats_.
template <typename Stats>
void CategoricalRegressionSplitter<Stats>::accumulate(SampleList samples) const {
  stats_.reset();
  for (std::uint32_t s : samples) stats_.add(y_, s, weights_[s]);
}

template <typename Stats>
std::vector<OutputStats> CategoricalRegressionSplitter<Stats>::stats(SampleList samples) const {
  if constexpr (TargetSums<Stats>) {
    accumulate(samples);
    return stats_.toOutputStats();
  } else {
    return std::vector<OutputStats>(numOutputs_);  // the absolute-error search reads the samples, not per-bin sums
  }
}

// The sums need the total weight to turn into an impurity, while the median samples work it out
// without being given W. Zero total weight returns early, before either is asked.
template <typename Stats>
double CategoricalRegressionSplitter<Stats>::impurity(SampleList samples) const {
  const double W = weightOf(samples);
  if (W <= 0.0) return 0.0;
  accumulate(samples);
  if constexpr (TargetSums<Stats>) {
    return stats_.impurity(W);
  } else {
    return stats_.impurity();
  }
}

// Predicts one value per output: the mean where the statistics keep sums, otherwise the median.
// The mean divides by the weight, so a weightless list returns zeros instead.
template <typename Stats>
std::vector<float> CategoricalRegressionSplitter<Stats>::leafValue(SampleList samples) const {
  std::vector<float> value(numOutputs_, 0.0f);
  if constexpr (TargetSums<Stats>) {
    const double W = weightOf(samples);
    if (W <= 0.0) return value;
    accumulate(samples);
    for (std::uint32_t o = 0; o < numOutputs_; ++o) value[o] = static_cast<float>(stats_.mean(o, W));
  } else {
    accumulate(samples);
    for (std::uint32_t o = 0; o < numOutputs_; ++o) value[o] = static_cast<float>(stats_.median(o));
  }
  return value;
}

// The member templates are defined in this source file, so a new statistics type needs its own
// line here before other sources can link against it.
template class CategoricalRegressionSplitter<SquaredErrorSums>;
template class CategoricalRegressionSplitter<PoissonSums>;
template class CategoricalRegressionSplitter<WeightedMedianSamples>;

}  // namespace qvx
