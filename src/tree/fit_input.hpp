// The data a fit grows on, prepared the same way by both learners.
#pragma once

#include <vector>

#include "common/estimator_options.hpp"
#include "common/types.hpp"
#include "tree/quantiser.hpp"

namespace qvx {

// The fit's X, targets and weights: the samples of nonzero weight when the options drop the
// others, and in histogram mode X quantised once, with its bin codes (empty in exact mode).
// Holds what it made; the caller keeps the given data alive.
template <typename Targets>
class FitInput {
 public:
  // drop(X, y, weights, keptX, keptY, keptWeights): fills the kept columns and returns true when
  // some sample has weight 0 (the learners' dropZeroWeightSamples).
  template <typename DropZeroWeights>
  FitInput(const FloatMatrix& X, const Targets& y, const WeightRow& weights, const std::vector<FeatureInfo>& features,
           const EstimatorOptions& options, DropZeroWeights drop)
      : dropped_(options.zeroWeightAbsent && drop(X, y, weights, presentX_, presentY_, presentWeights_)),
        X_(dropped_ ? &presentX_ : &X),
        y_(dropped_ ? &presentY_ : &y),
        weights_(dropped_ ? &presentWeights_ : &weights) {
    if (options.maxBins == 0) return;
    // The model routes raw X as the fit routed the quantised columns.
    binned_ = quantiseContinuousColumns(*X_, features, options.maxBins);
    X_ = &binned_.X;
    presentX_.reset();  // only the quantised copy is read from here on
  }
  FitInput(const FitInput&) = delete;
  FitInput& operator=(const FitInput&) = delete;

  const FloatMatrix& X() const { return *X_; }
  const Targets& y() const { return *y_; }
  const WeightRow& weights() const { return *weights_; }
  const BinCodeMatrix& codes() const { return binned_.codes; }

 private:
  FloatMatrix presentX_;
  Targets presentY_;
  WeightRow presentWeights_;
  QuantisedColumns binned_;
  bool dropped_;
  const FloatMatrix* X_;
  const Targets* y_;
  const WeightRow* weights_;
};

}  // namespace qvx
