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
#include "criteria/impurity.hpp"
#include "criteria/weighted_mae_summary.hpp"

namespace qvx {

namespace {

[[noreturn]] void throwClassificationCriterion() {
  throwInvalid("CategoricalClassificationSplitter requires Gini or Entropy");
}

[[noreturn]] void throwRegressionCriterion() {
  throwInvalid("CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
}

}  // namespace

template <typename LeafStats, typename LeafValue>
CategoricalSplitter<LeafStats, LeafValue>::CategoricalSplitter(const FloatMatrix& X, std::span<const float> weights,
                                                               const std::vector<std::uint32_t>& featureIndices)
    : X_(X), weights_(weights), featureIndices_(featureIndices) {}

template <typename LeafStats, typename LeafValue>
double CategoricalSplitter<LeafStats, LeafValue>::weightOf(SampleList samples) const {
  double total = 0.0;
  for (std::uint32_t s : samples) total += weights_[s];
  return total;
}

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

template <typename LeafStats, typename LeafValue>
bool CategoricalSplitter<LeafStats, LeafValue>::findBestSplit(CategoricalSplitCandidate& candidate,
                                                              std::uint32_t minLeafSize) {
  if (candidate.terminal) return false;
  const double parentImpurity = impurity(candidate.samples);
  const double W = weightOf(candidate.samples);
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
    if (hot_.size() < minLeafSize || cold_.size() < minLeafSize) continue;
    const double score = parentImpurity - (impurity(cold_) * weightOf(cold_) + impurity(hot_) * weightOf(hot_)) / W;
    if (score > best) {
      best = score;
      found = true;
      bestCategory = column;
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
    if (column != candidate.splitCategory) rest.categories.push_back(column);
  }
  rest.count = static_cast<std::uint32_t>(rest.samples.size());
  rest.weight = weightOf(rest.samples);
  rest.impurity = impurity(rest.samples);

  hot.depth = candidate.depth + 1;
  hot.samples = std::move(candidate.hotSamples);
  hot.terminal = true;
  hot.count = static_cast<std::uint32_t>(hot.samples.size());
  hot.weight = weightOf(hot.samples);
  hot.impurity = impurity(hot.samples);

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
      nClassesPerOutput_(std::move(nClassesPerOutput)),
      numOutputs_(static_cast<std::uint32_t>(y.n_rows)),
      criterion_(criterion) {}

void CategoricalClassificationSplitter::accumulate(SampleList samples, std::vector<OutputStats>& out) const {
  out.resize(numOutputs_);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) out[o].assign(nClassesPerOutput_[o], 0.0);
  for (std::uint32_t s : samples) {
    const double w = weights_[s];
    for (std::uint32_t o = 0; o < numOutputs_; ++o) {
      const std::uint32_t label = y_.at(o, s);
      assert(label < out[o].size());  // labels are validated by the learner
      out[o][label] += w;
    }
  }
}

std::vector<OutputStats> CategoricalClassificationSplitter::stats(SampleList samples) const {
  std::vector<OutputStats> out;
  accumulate(samples, out);
  return out;
}

double CategoricalClassificationSplitter::impurity(SampleList samples) const {
  if (criterion_ != Criterion::Gini && criterion_ != Criterion::Entropy) throwClassificationCriterion();
  if (samples.empty() || weightOf(samples) <= 0.0) return 0.0;
  accumulate(samples, scratchStats_);
  return classificationImpurity(criterion_, scratchStats_);
}

std::vector<std::uint32_t> CategoricalClassificationSplitter::leafValue(SampleList samples) const {
  accumulate(samples, scratchStats_);
  std::vector<std::uint32_t> value(numOutputs_, 0);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    const OutputStats& counts = scratchStats_[o];
    // max_element returns the first maximum: the lowest class among equal weights.
    value[o] = static_cast<std::uint32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Regression

CategoricalRegressionSplitter::CategoricalRegressionSplitter(const FloatMatrix& X, std::span<const float> weights,
                                                             const std::vector<std::uint32_t>& featureIndices,
                                                             const FloatMatrix& y, Criterion criterion)
    : CategoricalSplitter(X, weights, featureIndices),
      y_(y),
      numOutputs_(static_cast<std::uint32_t>(y.n_rows)),
      criterion_(criterion) {}

void CategoricalRegressionSplitter::requireCriterion() const {
  if (criterion_ != Criterion::SquaredError && criterion_ != Criterion::AbsoluteError) throwRegressionCriterion();
}

void CategoricalRegressionSplitter::accumulate(SampleList samples, std::vector<OutputStats>& out) const {
  out.resize(numOutputs_);
  for (OutputStats& s : out) s.assign(2, 0.0);
  for (std::uint32_t s : samples) {
    const double w = weights_[s];
    for (std::uint32_t o = 0; o < numOutputs_; ++o) {
      const double target = y_.at(o, s);
      out[o][0] += w * target;
      out[o][1] += w * target * target;
    }
  }
}

void CategoricalRegressionSplitter::gather(SampleList samples, std::uint32_t output) const {
  scratchValues_.clear();
  scratchWeights_.clear();
  for (std::uint32_t s : samples) {
    scratchValues_.push_back(y_.at(output, s));
    scratchWeights_.push_back(weights_[s]);
  }
}

std::vector<OutputStats> CategoricalRegressionSplitter::stats(SampleList samples) const {
  requireCriterion();
  std::vector<OutputStats> out;
  if (criterion_ == Criterion::AbsoluteError) {
    out.resize(numOutputs_);  // the absolute-error search reads the samples, not per-bin sums
    return out;
  }
  accumulate(samples, out);
  return out;
}

double CategoricalRegressionSplitter::impurity(SampleList samples) const {
  requireCriterion();
  const double W = weightOf(samples);
  if (W <= 0.0) return 0.0;
  if (criterion_ == Criterion::SquaredError) {
    accumulate(samples, scratchStats_);
    return squaredErrorImpurity(scratchStats_, W);
  }
  double total = 0.0;
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    gather(samples, o);
    total += summarizeWeightedMae(scratchValues_, scratchWeights_).deviation;
  }
  return total;
}

std::vector<float> CategoricalRegressionSplitter::leafValue(SampleList samples) const {
  requireCriterion();
  std::vector<float> value(numOutputs_, 0.0f);
  if (criterion_ == Criterion::SquaredError) {
    const double W = weightOf(samples);
    if (W <= 0.0) return value;
    accumulate(samples, scratchStats_);
    for (std::uint32_t o = 0; o < numOutputs_; ++o) value[o] = static_cast<float>(scratchStats_[o][0] / W);
    return value;
  }
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    gather(samples, o);
    value[o] = static_cast<float>(summarizeWeightedMae(scratchValues_, scratchWeights_).median);
  }
  return value;
}

}  // namespace qvx
