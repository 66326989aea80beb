// Training and routing of the univariate discretizer: one sort of the column, an inner tree
// grown over contiguous ranges of the sorted order, and bins closed by inclusive thresholds.
#include "discretizers/univariate_discretizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/errors.hpp"
#include "common/radix_sort.hpp"
#include "growth/grow_tree.hpp"

namespace qvx {

namespace {

std::uint32_t checkedFeatureIndex(const FloatMatrix& X, const IndexColumn& features) {
  const std::uint32_t feature = features(0);
  if (feature >= X.n_rows) throwInvalid("features(0) must be < X.n_rows");
  return feature;
}

// Samples are columns in both matrices, while the rows of y are outputs; a mismatch would pair
// samples with the wrong targets or read past the end.
template <typename Matrix>
void checkColumns(const FloatMatrix& X, const Matrix& y) {
  if (y.n_cols != X.n_cols) throwInvalid("y columns must equal X.n_cols");
}

// The bin scan pays per bin about what the per-sample scan pays per sample, plus one pass that
// sums the bins (and their allocation): it wins once the node's bins hold a few samples each.
constexpr std::size_t kMinSamplesPerScannedBin = 4;

// Whether a node's sorted bin codes (ascending) are worth scanning by bin.
bool worthScanningBins(const std::vector<std::uint8_t>& codes) {
  // Codes are empty when the column was sorted by exact value, which leaves the splitter on its
  // per-sample scan.
  if (codes.empty()) return false;
  std::size_t bins = 1;
  // Since the codes ascend, each change of code starts a new bin, so counting changes from one
  // gives the number of distinct bins.
  for (std::size_t k = 1; k < codes.size(); ++k) bins += codes[k] != codes[k - 1] ? 1 : 0;
  return codes.size() >= kMinSamplesPerScannedBin * bins;
}

// The columns of y in the given order.
template <typename Matrix>
Matrix columnsInOrder(const Matrix& y, const IndexColumn& order) {
  Matrix sorted(y.n_rows, order.n_elem);
  for (arma::uword k = 0; k < order.n_elem; ++k) {
    for (arma::uword o = 0; o < y.n_rows; ++o) sorted.at(o, k) = y.at(o, order[k]);
  }
  return sorted;
}

}  // namespace

template <typename StatsT, typename LeafValue>
UnivariateDiscretizer<StatsT, LeafValue>::UnivariateDiscretizer() = default;

template <typename StatsT, typename LeafValue>
UnivariateDiscretizer<StatsT, LeafValue>::~UnivariateDiscretizer() = default;

template <typename StatsT, typename LeafValue>
std::uint32_t UnivariateDiscretizer<StatsT, LeafValue>::numLeaves() const {
  return numLeaves_;
}

template <typename StatsT, typename LeafValue>
const std::vector<double>& UnivariateDiscretizer<StatsT, LeafValue>::thresholds() const {
  return thresholds_;
}

// Splits the column's samples in two: the finite ones are returned in sorted order for the
// splitter, while the non-finite ones are tallied into the nan members, which processLeaves later
// appends as the last bin. The zero statistics come from the caller because their size depends on
// the classes or outputs of the task.
template <typename StatsT, typename LeafValue>
template <typename Targets>
typename UnivariateDiscretizer<StatsT, LeafValue>::SortedSamples
UnivariateDiscretizer<StatsT, LeafValue>::prepareSamples(const FloatMatrix& X, std::uint32_t featureIndex,
                                                         const WeightRow& sampleWeights, const Targets& y,
                                                         Statistics nanStatsZero) {
  featureIndex_ = featureIndex;
  // Bins kept by an earlier training must not outlive it, since this call may end before new ones
  // are made.
  keptBins_ = {};
  const arma::uword n = X.n_cols;

  // The one sort: values ascending, equal values in column order; non-finite samples stay in
  // column order. Entries are built in column order, as the sorter needs.
  SortedSamples sorted;
  std::vector<std::uint32_t> finiteColumns;  // histogram mode's order
  std::vector<std::uint64_t> finite;         // the exact mode's (value, column) keys
  std::vector<std::uint32_t> nonFinite;
  // When sortByCode declines, it has not touched its output vectors, so the exact path below
  // starts from empty lists and sorted.codes stays empty.
  const bool byCode = this->binCodes_ != nullptr && sortByCode(X, featureIndex, finiteColumns, sorted.codes, nonFinite);
  if (!byCode) {
    finite.reserve(n);
    for (arma::uword i = 0; i < n; ++i) {
      const float value = X.at(featureIndex, i);
      if (std::isfinite(value)) {
        // The key carries the column next to the value, so sorting the keys alone also yields the
        // sample order; indexOf gets the column back below.
        finite.push_back(KeyIndexSorter::pack(value, static_cast<std::uint32_t>(i)));
      } else {
        nonFinite.push_back(static_cast<std::uint32_t>(i));
      }
    }
    KeyIndexSorter().sortIndexOrdered(finite);
  }

  // The tallies restart here because the discretizer can be trained again, and add() accumulates.
  nanStats_ = std::move(nanStatsZero);
  nanCount_ = 0;
  nanWeight_ = 0.0;
  nanSamples_.clear();
  for (const std::uint32_t column : nonFinite) {
    // An empty weight row means weight 1 for every sample, here and in the finite loop below.
    const double w = sampleWeights.is_empty() ? 1.0 : static_cast<double>(sampleWeights(column));
    nanStats_.add(y, column, w);
    nanWeight_ += w;
    ++nanCount_;
    nanSamples_.push_back(column);
  }

  const auto f = static_cast<arma::uword>(byCode ? finiteColumns.size() : finite.size());
  // With no finite value only the missing tallies are filled; train sees the empty finiteOrder and
  // returns without growing a tree.
  if (f == 0) return sorted;
  sorted.finiteOrder.set_size(f);
  sorted.values.set_size(f);
  sorted.weights.set_size(f);
  for (arma::uword k = 0; k < f; ++k) {
    const std::uint32_t column = byCode ? finiteColumns[k] : KeyIndexSorter::indexOf(finite[k]);
    sorted.finiteOrder[k] = column;
    sorted.values[k] = X.at(featureIndex, column);
    if (sampleWeights.is_empty()) {
      // The bound is tested by hand because Armadillo's operator[] does not check its index.
      sorted.weights[k] = 1.0f;
    } else if (column < sampleWeights.n_elem) {
      sorted.weights[k] = sampleWeights[column];
    } else {
      throwInvalid("sample_weights index out of range for training sample order");
    }
  }
  return sorted;
}

// Orders the samples by their precomputed bin code in two linear passes instead of comparing
// values; samples that share a code stay in column order. It returns false, before writing any
// output, if the column has no usable codes, and the caller then sorts by value.
template <typename StatsT, typename LeafValue>
bool UnivariateDiscretizer<StatsT, LeafValue>::sortByCode(const FloatMatrix& X, std::uint32_t featureIndex,
                                                          std::vector<std::uint32_t>& finiteColumns,
                                                          std::vector<std::uint8_t>& codes,
                                                          std::vector<std::uint32_t>& nonFinite) const {
  const BinCodeMatrix& allCodes = *this->binCodes_;
  if (allCodes.n_rows != X.n_rows || allCodes.n_cols != X.n_cols) throwInternal("bin codes must have the shape of X");
  const arma::uword n = X.n_cols;
  // Stable counting sort: offsets[c] is where code c's samples start, kNoBinCode's last.
  std::array<std::uint32_t, 257> offsets{};
  for (arma::uword i = 0; i < n; ++i) {
    const std::uint8_t code = allCodes.at(featureIndex, i);
    // kNoBinCode normally marks a missing value. On a finite value it means the code says nothing
    // about the sample, which would otherwise land in the missing bin.
    if (code == kNoBinCode && std::isfinite(X.at(featureIndex, i))) return false;  // a column left unbinned
    ++offsets[static_cast<std::size_t>(code) + 1];
  }
  for (std::size_t c = 1; c < offsets.size(); ++c) offsets[c] += offsets[c - 1];
  const std::uint32_t numFinite = offsets[kNoBinCode];
  finiteColumns.resize(numFinite);
  codes.resize(numFinite);
  nonFinite.clear();
  nonFinite.reserve(n - numFinite);
  for (arma::uword i = 0; i < n; ++i) {
    const std::uint8_t code = allCodes.at(featureIndex, i);
    if (code == kNoBinCode) {
      nonFinite.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    // The increment moves the start to the next free slot of this code; with columns visited in
    // ascending order, that makes the sort stable.
    const std::uint32_t position = offsets[code]++;
    finiteColumns[position] = static_cast<std::uint32_t>(i);
    codes[position] = code;
  }
  return true;
}

// The two steps depend on this order: buildTree leaves grown_, leafAtStart_ and buildState_ 1
// behind, and processLeaves consumes them. An exception from either one is passed on after the
// reset.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::growAndProcess(SplitterType& splitter, const IndexColumn& finiteOrder,
                                                              std::uint32_t minLeafSize, double minGainSplit,
                                                              std::uint32_t maxDepth, std::uint32_t maxLeafNodes) {
  try {
    buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    processLeaves(splitter, finiteOrder);
  } catch (...) {
    // Growth may already have counted leaves; a failed training must not look half-trained.
    resetTrainedState();
    throw;
  }
}

// Points the trained thresholds at another row of X without changing them; binSamples reads the
// new row from then on.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::rebindColumns(const IndexColumn& columns) {
  if (columns.n_elem != 1) throwInvalid("a univariate discretizer reads exactly one column");
  featureIndex_ = columns(0);
}

// Moves each finite cut down onto a training value. With ascending values 1, 2, 5 and a cut at
// 3.5, upper_bound stops at 5 and the cut becomes 2. As bounds are inclusive, 1 and 2 stay left
// and 5 stays right, but an unseen 3 now goes right.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::placeThresholdsOnValues(const arma::Row<float>& sortedValues) {
  for (double& threshold : thresholds_) {
    // The last bound is +inf and must stay so, or large values would have no bin.
    if (!std::isfinite(threshold)) continue;
    // Every cut lies at or above the value left of it, so a value at or below it exists.
    const auto above = std::upper_bound(sortedValues.begin(), sortedValues.end(), threshold,
                                        [](double t, float v) { return t < static_cast<double>(v); });
    if (above != sortedValues.begin()) threshold = static_cast<double>(*(above - 1));
  }
}

// Grows the tree while leafAtStart_ maps the first sorted position of each live leaf to its entry
// in grown_. When a leaf over positions 0 to 9 is split after position 3, slot 0 is cleared, then
// slots 0 and 4 receive the two children. Reading the slots in order gives the leaves by position,
// whatever order growth made them in.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::buildTree(SplitterType& splitter, std::uint32_t minLeafSize,
                                                         double minGainSplit, std::uint32_t maxDepth,
                                                         std::uint32_t maxLeafNodes) {
  const UnivariateSplitCandidate root = splitter.makeRoot();
  grown_.assign(1, root);
  // The end position is inclusive, so one more slot is needed for a leaf that starts at the last
  // sample.
  leafAtStart_.assign(static_cast<std::size_t>(root.end) + 1, kNoLeaf);
  leafAtStart_[root.start] = 0;
  std::uint32_t liveLeaves = 1;

  GrowthConfig config{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kEpsilon};
  config.rootAtAnyGain = this->firstCutAtAnyGain_;
  growTree(
      config, root,
      [this, &splitter](UnivariateSplitCandidate& candidate, std::uint32_t minLeaf) {
        this->reportWork(candidate.count);  // the cut scan visits every sample of the range
        return splitter.findBestSplit(candidate, minLeaf);
      },
      [&splitter](UnivariateSplitCandidate& candidate) { return splitter.makeChildren(candidate); },
      [this, &liveLeaves](UnivariateSplitCandidate& parent, std::vector<UnivariateSplitCandidate>& children) {
        // The parent's slot is cleared before the children are entered, because the child that
        // starts where the parent did reuses it; the reverse order would erase that child.
        leafAtStart_[parent.start] = kNoLeaf;
        --liveLeaves;
        for (const UnivariateSplitCandidate& child : children) {
          // The size is read before push_back, so it is the index the child is about to get.
          leafAtStart_[child.start] = static_cast<std::uint32_t>(grown_.size());
          grown_.push_back(child);
          ++liveLeaves;
        }
      });

  // State 1 tells processLeaves that a grown tree is waiting; state 2 means the leaves have been
  // turned into bins.
  buildState_ = 1;
  numLeaves_ = liveLeaves;
}

// Numbers the leaves by their start position and fills parallel vectors, so entry b of each
// describes bin b. That numbering has to match binOf, which derives the bin from the rank of the
// threshold.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::processLeaves(SplitterType& splitter, const IndexColumn& finiteOrder) {
  if (buildState_ != 1) throwInternal("tree must be fit before leaves are processed");
  leafSamples_.clear();
  leafValues_.clear();
  thresholds_.clear();
  leafStats_.clear();
  leafSampleCounts_.clear();
  leafWeights_.clear();

  for (const std::uint32_t index : leafAtStart_) {
    if (index == kNoLeaf) continue;
    const UnivariateSplitCandidate& leaf = grown_[index];
    // subvec includes both ends, as leaf.end does. The copied entries are column indices of X, not
    // positions in the sorted order.
    const arma::subview_col<std::uint32_t> samples = finiteOrder.subvec(leaf.start, leaf.end);
    leafSamples_.emplace_back(samples.colmem, samples.colmem + samples.n_elem);
    leafValues_.push_back(splitter.leafValue(leaf));
    leafStats_.push_back(splitter.partitionOutputStats(leaf));
    leafSampleCounts_.push_back(leaf.count);
    leafWeights_.push_back(leaf.weight);
    // Leaves come in ascending order, so these bounds ascend too, which the binary search in binOf
    // relies on.
    thresholds_.push_back(leaf.upperBound);
  }
  // Swapped, not assigned `{}`: only a swap gives the memory back.
  std::vector<UnivariateSplitCandidate>().swap(grown_);
  std::vector<std::uint32_t>().swap(leafAtStart_);
  buildState_ = 2;

  // The NaN bin exists whether or not a training value was missing.
  leafSamples_.push_back(nanSamples_);
  leafStats_.push_back(nanStats_.toOutputStats());
  leafSampleCounts_.push_back(nanCount_);
  leafWeights_.push_back(nanWeight_);
  markTrained();
}

// Non-finite values go to the last bin; a finite value to the first bin whose inclusive upper
// bound is not below it (the last bound is +inf).
template <typename StatsT, typename LeafValue>
std::uint32_t UnivariateDiscretizer<StatsT, LeafValue>::binOf(float value) const {
  if (!std::isfinite(value)) return numBins_ - 1;
  // Widening a float to double is exact, so comparing in double cannot move a value across a
  // bound.
  const double key = value;
  const double* const begin = thresholds_.data();
  std::size_t length = thresholds_.size();
  if (length == 0) return 0;
  // The lower bound as a binary search without a data-dependent branch: inner trees can hold
  // thousands of bounds, and routing outcomes are unpredictable, so the halving step is a
  // conditional move. `first` is always the start of the remaining range.
  const double* first = begin;
  // Each round keeps the upper part only if its first bound is still below the key. With bounds 1,
  // 4, 9, +inf and key 4, neither 9 nor 4 is below 4, so the search ends at bound 1; that one is
  // below the key, which makes the result bin 1, as 4 is an inclusive bound.
  while (length > 1) {
    const std::size_t half = length / 2;
    first = first[half] < key ? first + half : first;
    length -= half;
  }
  // One bound remains, and the bin is the one after it if that bound is below the key. The final
  // +inf is never below a finite key, so the result stays within the thresholds.
  return static_cast<std::uint32_t>((first - begin) + (*first < key ? 1 : 0));
}

template <typename StatsT, typename LeafValue>
std::uint32_t UnivariateDiscretizer<StatsT, LeafValue>::binForValues(std::span<const float> featureValues) const {
  if (status_ != 1) throwUntrained();
  if (featureValues.empty()) throwInternal("featureValues is empty");
  // A single column is read, so further entries in the span are ignored.
  return binOf(featureValues[0]);
}

template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const {
  if (status_ != 1) throwUntrained();
  // Checked once for the matrix, because at() in the loop does no bounds check. X may have any
  // number of samples, but its rows must be laid out as in training.
  if (featureIndex_ >= X.n_rows) throwInvalid("Trained feature must be an index < X.n_rows");
  out.set_size(X.n_cols);
  for (arma::uword i = 0; i < X.n_cols; ++i) out[i] = binOf(X.at(featureIndex_, i));
}

// Frees what only training and its follow-up steps use. The thresholds and the feature index are
// left alone here, as binOf, binSamples and describe still read them.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::releaseTrainingData() {
  InnerDiscretizer::releaseTrainingData();
  std::vector<LeafValue>().swap(leafValues_);
  std::vector<UnivariateSplitCandidate>().swap(grown_);
  std::vector<std::uint32_t>().swap(leafAtStart_);
  nanStats_ = Statistics();
  std::vector<std::uint32_t>().swap(nanSamples_);
  keptBins_ = BinHistogram<StatsT>();
}

// Counts the entries of the containers that releaseTrainingData empties; a new training container
// has to be added to both methods.
template <typename StatsT, typename LeafValue>
std::size_t UnivariateDiscretizer<StatsT, LeafValue>::retainedTrainingEntries() const {
  return InnerDiscretizer::retainedTrainingEntries() + leafValues_.size() + grown_.size() + leafAtStart_.size() +
         nanSamples_.size() + keptBins_.numBins();
}

// Only the bounds are recorded. The feature is left out, so restore takes it, together with the
// bins, from its DiscretizerUse argument.
template <typename StatsT, typename LeafValue>
PlainRecord UnivariateDiscretizer<StatsT, LeafValue>::describe() const {
  if (status_ != 1) throwUntrained();
  PlainRecord record;
  record.set("kind", PlainValue::ofText("univariate"));
  record.set("thresholds", PlainValue::ofReals(thresholds_));
  return record;
}

// Rebuilds a trained state from bounds alone. The checks come before resetTrainedState, so a
// description they reject leaves the present state as it was.
template <typename StatsT, typename LeafValue>
void UnivariateDiscretizer<StatsT, LeafValue>::restore(const PlainReader& description, DiscretizerUse use) {
  if (use.features.size() != 1 || use.features[0].kind != 0 || use.routingColumns.is_empty()) {
    throwInvalid(description.path() + ": a univariate discretizer needs one continuous feature");
  }
  std::vector<double> thresholds = description.reals("thresholds");
  if (thresholds.empty()) description.fail("thresholds", "must not be empty");
  // The last entry is left out because it must be +inf, while the ones before it must be finite
  // and strictly ascending; two equal bounds would make a bin that no value can reach.
  for (std::size_t i = 0; i + 1 < thresholds.size(); ++i) {
    if (!std::isfinite(thresholds[i])) description.fail("thresholds", "entry " + std::to_string(i) + " is not finite");
    if (i > 0 && !(thresholds[i - 1] < thresholds[i])) {
      description.fail("thresholds", "entry " + std::to_string(i) + " does not ascend");
    }
  }
  const double last = thresholds.back();
  // Written as a negated equality so that NaN is refused as well as -inf and finite values.
  if (!(last == std::numeric_limits<double>::infinity())) description.fail("thresholds", "must end with +inf");
  if (thresholds.size() >= 2 && !(thresholds[thresholds.size() - 2] < last)) {
    description.fail("thresholds", "entry " + std::to_string(thresholds.size() - 1) + " does not ascend");
  }
  const auto numLeaves = static_cast<std::uint32_t>(thresholds.size());
  // The extra bin is the one for missing values: bounds 2, 5, +inf mean three leaves and need a
  // node that maps four bins.
  if (use.numBins != numLeaves + 1) {
    throwInvalid(description.path() + ": describes " + std::to_string(numLeaves + 1) + " bins, the node maps " +
                 std::to_string(use.numBins));
  }

  resetTrainedState();
  featureIndex_ = use.routingColumns(0);
  // The vector is empty after this move, which is why numLeaves was taken from it earlier.
  thresholds_ = std::move(thresholds);
  leafValues_.clear();
  nanSamples_.clear();
  // The same state that processLeaves ends in, although no tree was grown here.
  buildState_ = 2;
  adoptRestoredBins(numLeaves, std::move(use.bins));
}

// The member definitions live in this source file, so each combination used elsewhere must be
// instantiated here or it will not link.
template class UnivariateDiscretizer<ClassWeights, std::vector<std::uint32_t>>;
template class UnivariateDiscretizer<SquaredErrorSums, std::vector<float>>;
template class UnivariateDiscretizer<PoissonSums, std::vector<float>>;

// ---- Classification ------------------------------------------------------------------------

template <typename SplitterT>
UnivariateClassificationDiscretizer<SplitterT>::UnivariateClassificationDiscretizer() = default;

template <typename SplitterT>
UnivariateClassificationDiscretizer<SplitterT>::~UnivariateClassificationDiscretizer() = default;

// Checks the shapes, sorts once, brings the labels into sorted order, then lets the splitter work
// on ranges of positions. The sorted data are locals that live until the end of the call, longer
// than the splitter built on them.
template <typename SplitterT>
void UnivariateClassificationDiscretizer<SplitterT>::train(const FloatMatrix& X, const IndexColumn& features,
                                                           const LabelMatrix& y,
                                                           const std::vector<std::uint32_t>& nClassesPerOutput,
                                                           std::uint32_t minLeafSize, double minGainSplit,
                                                           std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
                                                           const WeightRow& sampleWeights) {
  checkColumns(X, y);
  const std::uint32_t feature = checkedFeatureIndex(X, features);
  if (nClassesPerOutput.size() != y.n_rows) {
    throwInvalid("nClassesPerOutput length must equal y.n_rows");
  }

  // The class counts size the zero statistics, so the missing bin has one weight slot per class of
  // each output even when no value is missing.
  const auto sorted = this->prepareSamples(X, feature, sampleWeights, y, ClassWeights(nClassesPerOutput));
  if (sorted.finiteOrder.is_empty()) return;

  const LabelMatrix ySorted = columnsInOrder(y, sorted.finiteOrder);
  SplitterT splitter(sorted.values, sorted.weights, ySorted, nClassesPerOutput);
  splitter.setMinLeafWeight(this->minLeafWeight_);
  if (worthScanningBins(sorted.codes)) splitter.useBins(splitter, sorted.codes, this->givenBins_);
  this->growAndProcess(splitter, sorted.finiteOrder, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  if (this->keepBins_) this->keptBins_ = splitter.binHistogram(sorted.codes);
  // Must follow growAndProcess, because processLeaves clears and refills thresholds_ and would
  // undo the move.
  if (this->thresholdsOnValues_) this->placeThresholdsOnValues(sorted.values);
}

// ---- Regression ----------------------------------------------------------------------------

template <typename SplitterT>
UnivariateRegressionDiscretizer<SplitterT>::UnivariateRegressionDiscretizer() = default;

template <typename SplitterT>
UnivariateRegressionDiscretizer<SplitterT>::~UnivariateRegressionDiscretizer() = default;

// Follows the same steps as the classification training, with one zero sum set per output in place
// of class weights.
template <typename SplitterT>
void UnivariateRegressionDiscretizer<SplitterT>::train(const FloatMatrix& X, const IndexColumn& features,
                                                       const FloatMatrix& y, std::uint32_t minLeafSize,
                                                       double minGainSplit, std::uint32_t maxDepth,
                                                       std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) {
  checkColumns(X, y);
  const std::uint32_t feature = checkedFeatureIndex(X, features);

  const auto sorted = this->prepareSamples(X, feature, sampleWeights, y,
                                           typename SplitterT::Statistics(static_cast<std::uint32_t>(y.n_rows)));
  if (sorted.finiteOrder.is_empty()) return;

  const FloatMatrix ySorted = columnsInOrder(y, sorted.finiteOrder);
  SplitterT splitter(sorted.values, sorted.weights, ySorted);
  splitter.setMinLeafWeight(this->minLeafWeight_);
  // The absolute-error splitter keeps its own scan (weighted medians do not add up per bin).
  if constexpr (!std::is_same_v<SplitterT, AbsoluteErrorSplitter>) {
    if (worthScanningBins(sorted.codes)) splitter.useBins(splitter, sorted.codes, this->givenBins_);
  }
  this->growAndProcess(splitter, sorted.finiteOrder, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  if (this->keepBins_) this->keptBins_ = splitter.binHistogram(sorted.codes);
  if (this->thresholdsOnValues_) this->placeThresholdsOnValues(sorted.values);
}

// A new splitter needs a line here, and its statistics and leaf value types must be among the base
// class instantiations above.
template class UnivariateClassificationDiscretizer<GiniSplitter>;
template class UnivariateClassificationDiscretizer<EntropySplitter>;
template class UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
template class UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
template class UnivariateRegressionDiscretizer<PoissonSplitter>;

}  // namespace qvx
