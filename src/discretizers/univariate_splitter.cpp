// The shared cut scan of the univariate splitters and the classification criteria (the sums
// criteria are the header's SumsSplitter).
#include "discretizers/univariate_splitter.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/univariate_splitter_impl.hpp"

namespace qvx {

// Provides the Gini and entropy criteria of the inner tree, plus the explicit instantiations that
// the headers declare extern. makeRoot sums the class weights of all sorted samples and stores
// them under the root's range, where later impurity and leaf queries look them up. findBestSplit
// hands the concrete splitter to the shared scan, which calls back its moveSample, impurity and
// cannotReach.
template class Splitter<ClassWeights, std::vector<std::uint32_t>>;
template class Splitter<SquaredErrorSums, std::vector<float>>;
template class SumsSplitter<SquaredErrorSums>;
template class Splitter<PoissonSums, std::vector<float>>;
template class SumsSplitter<PoissonSums>;
template bool RegressionSplitterBase::scanBestSplit<SquaredErrorSplitter>(const SquaredErrorSplitter&,
                                                                          UnivariateSplitCandidate&, std::uint32_t);
// The absolute-error splitter falls back to this scan when its range holds non-finite values.
template bool RegressionSplitterBase::scanBestSplit<AbsoluteErrorSplitter>(const AbsoluteErrorSplitter&,
                                                                           UnivariateSplitCandidate&, std::uint32_t);

// Needs n >= 1, because end is inclusive: n = 5 gives the range 0..4. Gain and the child fields
// keep their zero defaults until a split is recorded.
UnivariateSplitCandidate rootCandidate(std::uint32_t n, double weight, double impurity) {
  UnivariateSplitCandidate root;
  root.end = n - 1;
  root.count = n;
  root.weight = weight;
  root.impurity = impurity;
  root.upperBound = std::numeric_limits<double>::infinity();
  return root;
}

// ---- Classification ------------------------------------------------------------------------

namespace {

// Feeds boundMargin: class counts {2, 3} give 5, so with two outputs a weight of 100 allows 1e-10
// * 100 * 7 = 7e-8.
std::uint32_t sumOf(const std::vector<std::uint32_t>& counts) {
  std::uint32_t total = 0;
  for (std::uint32_t c : counts) total += c;
  return total;
}

}  // namespace

// The base is built first and reads the class counts before they are moved into the member;
// totalClasses_ then sums the member, so it must stay declared after nClassesPerOutput_.
ClassificationSplitter::ClassificationSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                               const LabelMatrix& y, std::vector<std::uint32_t> nClassesPerOutput)
    : ClassificationSplitterBase(values, weights, static_cast<std::uint32_t>(nClassesPerOutput.size()),
                                 ClassWeights(nClassesPerOutput)),
      y_(y),
      nClassesPerOutput_(std::move(nClassesPerOutput)),
      totalClasses_(sumOf(nClassesPerOutput_)) {}

ClassificationSplitter::Statistics ClassificationSplitter::emptyStats() const {
  return ClassWeights(nClassesPerOutput_);
}

// Column k of y_ must belong to sorted position k, as weights_[k] does. Overwrites the scan
// scratch scanRight_, so it must not run in the middle of a scan.
UnivariateSplitCandidate ClassificationSplitter::makeRoot() {
  const auto n = static_cast<std::uint32_t>(y_.n_cols);
  Statistics& stats = scanRight_;
  stats.reset();
  for (std::uint32_t k = 0; k < n; ++k) stats.add(y_, k, weights_[k]);
  const double rootImpurity = impurity(stats, 0, n - 1);
  storePartitionStats(0, n - 1, stats);
  return rootCandidate(n, rangeWeight(0, n - 1), rootImpurity);
}

// Class weights {2, 5, 5} predict class 1, the lower of the tied two.
std::vector<std::uint32_t> ClassificationSplitter::leafValue(const UnivariateSplitCandidate& candidate) const {
  const Statistics& stats = splitPartitionStats(candidate);
  std::vector<std::uint32_t> classes(numOutputs_, 0);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) classes[o] = stats.argmax(o);
  return classes;
}

double ClassificationSplitter::impurity(const UnivariateSplitCandidate& candidate) const {
  return impurity(splitPartitionStats(candidate), candidate.start, candidate.end);
}

// The range goes unused because the class weights alone determine the impurity.
double GiniSplitter::impurity(const Statistics& stats, std::uint32_t, std::uint32_t) const { return stats.gini(); }

bool GiniSplitter::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return scanBestSplit(*this, candidate, minLeafSize);
}

double EntropySplitter::impurity(const Statistics& stats, std::uint32_t, std::uint32_t) const {
  return stats.entropy();
}

// The skip bound here rests on Gini / ln 2: an even two-class node has Gini 0.5, hence a bound of
// about 0.72, below its entropy of 1.
bool EntropySplitter::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return scanBestSplit(*this, candidate, minLeafSize);
}

}  // namespace qvx
