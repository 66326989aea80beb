// A discretizer with hand-set cut points on its first routing value, for building trees by
// hand in tests: bin i holds values up to thresholds[i], the last bin non-finite values.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "discretizers/inner_discretizer.hpp"

namespace qvx::testing {

class FixedDiscretizer final : public InnerDiscretizer {
 public:
  explicit FixedDiscretizer(std::vector<float> thresholds, std::uint32_t column = 0)
      : thresholds_(std::move(thresholds)), column_(column) {
    numLeaves_ = static_cast<std::uint32_t>(thresholds_.size() + 1);
    const std::size_t bins = thresholds_.size() + 2;
    leafSamples_.assign(bins, {});
    leafSampleCounts_.assign(bins, 0);
    leafWeights_.assign(bins, 0.0);
    leafStats_.assign(bins, {});
    markTrained();
  }

  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override {
    out.set_size(X.n_cols);
    for (arma::uword i = 0; i < X.n_cols; ++i) out[i] = binOf(X(column_, i));
  }

  std::uint32_t binForValues(std::span<const float> featureValues) const override {
    if (featureValues.empty()) throw std::runtime_error("FixedDiscretizer: no values");
    return binOf(featureValues[0]);
  }

  // A test-only kind: no restore function knows it.
  PlainRecord describe() const override {
    PlainRecord record;
    record.set("kind", PlainValue::ofText("fixed"));
    return record;
  }

 private:
  std::uint32_t binOf(float value) const {
    if (!std::isfinite(value)) return static_cast<std::uint32_t>(thresholds_.size() + 1);
    std::uint32_t bin = 0;
    while (bin < thresholds_.size() && value > thresholds_[bin]) ++bin;
    return bin;
  }

  std::vector<float> thresholds_;
  std::uint32_t column_;
};

inline std::shared_ptr<InnerDiscretizer> fixedDiscretizer(std::vector<float> thresholds) {
  return std::make_shared<FixedDiscretizer>(std::move(thresholds));
}

}  // namespace qvx::testing
