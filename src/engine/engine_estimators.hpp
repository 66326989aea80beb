// The engine's Python-side estimators: the module's wrapper of an estimator plus every
// constructor argument as given (get_params, and the settings a saved model carries), and the
// construction from those arguments with the options QuorvexTrees does not have.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bindings/quorvex_tree_py.hpp"
#include "common/estimator_options.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx::engine {

namespace py = pybind11;

// Every constructor argument once pybind11 has converted it, in signature order. The Python
// objects (criterion text, num_classes, max_features) are kept exactly as the caller gave them.
struct EngineSettings {
  std::string criterion;
  py::object numClasses = py::none();  // classifier only
  std::uint32_t numPartitions = 2;
  GrowthLimits outerLimits;  // partitionPenalty stays 0: no argument sets it
  GrowthLimits innerLimits;
  CoordinateDescentSettings coordinateDescent;
  std::uint64_t randomState = 42;
  py::object maxFeatures = py::none();
  std::uint32_t pairwiseCandidates = 0;
  double pairwisePenalty = 0.0;
  std::string leafPriority = "gain";
  bool maeRefine = false;
  std::string maeBackend = "merge";
  bool zeroWeightAbsent = false;
  // inner_min_bin_fraction, inner_small_node_fraction and sandwich_penalty: the node-relative
  // limits. Saved with the settings only when not 0.
  NodeRelativeLimits nodeRelative;
  // n_jobs as given; not part of the saved settings: the model is the same for every value.
  py::object nJobs = py::int_(1);
  // max_bins as given: None (exact mode) or an int in 2..255. Saved with the settings only when set.
  py::object maxBins = py::none();
  // Classifier only: leaf_smoothing, the m of the m-estimate of the class probabilities (0: raw
  // frequencies). Saved with the settings only when positive.
  double leafSmoothing = 0.0;
  // EstimatorOptions::missingValueSplit and zeroGainSplits. Saved with the settings only when set.
  bool missingValueSplit = false;
  bool zeroGainSplits = false;
  // min_samples_split, min_weight_fraction_leaf and min_impurity_decrease (scikit-learn's meanings,
  // common/estimator_options.hpp). Saved with the settings only when one requires something.
  SplitRequirements splitRequirements;
};

// The threads that train a node's candidates for n_jobs: a positive count as given; -1 or None
// all cores, -2 all but one and so on (at least 1). TypeError / ValueError naming n_jobs.
std::uint32_t threadsForNJobs(const py::object& nJobs);

// The bin count of histogram mode for max_bins: 0 for None, else the int in 2..255. TypeError /
// ValueError naming max_bins.
std::uint32_t binsForMaxBins(const py::object& maxBins);

// The arguments as a dict keyed by their Python names, in signature order (get_params).
py::dict settingsToParams(const EngineSettings& settings, bool classifier);

// Adds inner_min_bin_fraction, inner_small_node_fraction and sandwich_penalty to `params`; with
// onlySet, only those that are not 0 (the saved settings of a fit without them stay as they were).
void addNodeRelativeParams(py::dict& params, const NodeRelativeLimits& limits, bool onlySet);
// Whether the split requirements differ from the defaults (which require nothing).
bool requiresSomething(const SplitRequirements& required);
// Adds min_samples_split, min_weight_fraction_leaf and min_impurity_decrease to `params`.
void addSplitRequirements(py::dict& params, const SplitRequirements& required);

// The options beyond QuorvexTrees' arguments; ValueError naming the argument for an unknown name.
EstimatorOptions estimatorOptions(const EngineSettings& settings);

template <typename Estimator>
class EngineEstimatorPy : public bindings::QuorvexTreePy<Estimator> {
 public:
  EngineEstimatorPy(std::unique_ptr<Estimator> estimator, EngineSettings settings)
      : bindings::QuorvexTreePy<Estimator>(std::move(estimator), settings.criterion), settings_(std::move(settings)) {}

  const EngineSettings& settings() const { return settings_; }

 private:
  EngineSettings settings_;
};

class ClassifierPy : public EngineEstimatorPy<ClassificationQuorvexTree> {
 public:
  static constexpr const char* kPythonName = "Classifier";
  using EngineEstimatorPy::EngineEstimatorPy;
};

class RegressorPy : public EngineEstimatorPy<RegressionQuorvexTree> {
 public:
  static constexpr const char* kPythonName = "Regressor";
  using EngineEstimatorPy::EngineEstimatorPy;
};

// Converts and validates the settings (QuorvexTrees' checks and messages, then the options) and
// builds the estimator with its options.
std::unique_ptr<ClassifierPy> makeClassifier(EngineSettings settings);
std::unique_ptr<RegressorPy> makeRegressor(EngineSettings settings);

}  // namespace qvx::engine

namespace pybind11::detail {

// As for QuorvexTrees' classes: an instance whose __init__ never ran is refused with TypeError.
template <>
struct type_caster<qvx::engine::ClassifierPy> : ConstructedWrapperCaster<qvx::engine::ClassifierPy> {};
template <>
struct type_caster<qvx::engine::RegressorPy> : ConstructedWrapperCaster<qvx::engine::RegressorPy> {};

}  // namespace pybind11::detail
