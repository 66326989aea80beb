// A node's samples as a problem of their own, and the column gathering that builds it.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/constants.hpp"
#include "common/types.hpp"
#include "discretizers/bin_histogram.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace qvx {

// Histogram mode: the statistics of a learner's bin histograms, by its targets, and the univariate
// discretizer that takes and gives them.
template <typename Targets>
struct HistogramTypes;
template <>
struct HistogramTypes<LabelMatrix> {
  using Stats = ClassWeights;
  using Discretizer = UnivariateDiscretizer<ClassWeights, std::vector<std::uint32_t>>;
};
template <>
struct HistogramTypes<FloatMatrix> {
  using Stats = SquaredErrorSums;
  using Discretizer = UnivariateDiscretizer<SquaredErrorSums, std::vector<float>>;
};
// A node's bin histograms, one per row of X (empty: none for that column).
template <typename Targets>
using NodeHistograms = std::vector<BinHistogram<typename HistogramTypes<Targets>::Stats>>;

// The node's samples as a problem of their own: columns in the node's sample order. Read-only
// once built, so the candidates of a node may be trained from it on several threads.
template <typename Targets>
struct NodeProblem {
  FloatMatrix X;  // one column per node sample; empty when read from source (below)
  Targets y;      // the targets, same columns
  WeightRow w;    // the weights, same order
  std::uint32_t numSamples = 0;
  BinCodeMatrix codes;  // histogram mode: the bin codes of X, same columns; else empty
  // When X is empty (never in histogram mode): the fit's X and the node's sample columns in it,
  // from which a feature's rows are copied when its candidate trains (featureColumns), so a
  // large node's X is never copied whole.
  const FloatMatrix* source = nullptr;
  const IndexColumn* samples = nullptr;
  // Histogram mode: the node's histograms made when its parent was split (nullptr: none), which
  // its univariate candidates take instead of summing their own.
  const NodeHistograms<Targets>* histograms = nullptr;
};

// What a candidate trains on: the node's X and the feature's own columns, or a copy of just the
// feature's one row (then row 0, and `copied` is true).
struct FeatureColumns {
  FloatMatrix rows;
  IndexColumn columns;
  bool copied = false;
};

template <typename Targets>
FeatureColumns featureColumns(const NodeProblem<Targets>& problem, const FeatureInfo& feature) {
  FeatureColumns input;
  if (problem.source == nullptr) {
    input.columns = feature.columns;
    return input;
  }
  // Only single-column features are read this way (the learner copies the node whole otherwise).
  const FloatMatrix& source = *problem.source;
  const IndexColumn& samples = *problem.samples;
  const arma::uword row = feature.columns(0);
  input.rows.set_size(1, samples.n_elem);
  for (arma::uword i = 0; i < samples.n_elem; ++i) input.rows[i] = source.at(row, samples[i]);
  input.columns = IndexColumn{0};
  input.copied = true;
  return input;
}

// Columns of `source` listed in `indices`, in that order (indices are valid sample columns).
template <typename Matrix>
void gatherColumns(const Matrix& source, const IndexColumn& indices, Matrix& out) {
  out.set_size(source.n_rows, indices.n_elem);
  if (source.n_rows == 0) return;
  for (arma::uword i = 0; i < indices.n_elem; ++i) {
    std::memcpy(out.colptr(i), source.colptr(indices[i]), source.n_rows * sizeof(typename Matrix::elem_type));
  }
}

// The columns of `source` listed in `indices`, as a new matrix.
template <typename Matrix>
Matrix gathered(const Matrix& source, const IndexColumn& indices) {
  Matrix out;
  gatherColumns(source, indices, out);
  return out;
}

// A read-only view of `source`'s memory, no copy: the caller keeps `source` alive and unchanged
// while the view is in use. Strict, so the view never reallocates onto memory of its own.
template <typename Matrix>
Matrix viewOf(const Matrix& source) {
  auto* memory = const_cast<typename Matrix::elem_type*>(source.memptr());
  if constexpr (Matrix::is_row || Matrix::is_col) {
    return Matrix(memory, source.n_elem, /*copy_aux_mem=*/false, /*strict=*/true);
  } else {
    return Matrix(memory, source.n_rows, source.n_cols, /*copy_aux_mem=*/false, /*strict=*/true);
  }
}

// True when `indices` is 0, 1, ..., numSamples - 1: the node holds every sample in their order.
inline bool holdsAllSamplesInOrder(const IndexColumn& indices, arma::uword numSamples) {
  if (indices.n_elem != numSamples) return false;
  for (arma::uword i = 0; i < numSamples; ++i) {
    if (indices[i] != i) return false;
  }
  return true;
}

inline IndexColumn allSampleIndices(std::uint32_t numSamples) {
  IndexColumn indices(numSamples);
  for (std::uint32_t i = 0; i < numSamples; ++i) indices[i] = i;
  return indices;
}

// The X columns a pair discretizer reads: the first feature's, then the second's.
inline IndexColumn joinColumns(const FeatureInfo& first, const FeatureInfo& second) {
  return arma::join_cols(first.columns, second.columns);
}

inline DiscretizerInputKind discretizerInputKind(const FeatureInfo& feature) {
  return feature.kind == kCategoricalFeature ? DiscretizerInputKind::Categorical : DiscretizerInputKind::Numeric;
}

}  // namespace qvx
