// Construction of the engine's estimators from their settings, the options beyond QuorvexTrees
// and the settings as get_params returns them.
#include "engine/engine_estimators.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/conversion.hpp"
#include "common/errors.hpp"
#include "tree/quantiser.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace qvx::engine {

namespace {

// Turns user settings into checked options, builds the classifier or regressor from them, and
// writes settings back out as a Python parameter dict. makeClassifier and makeRegressor parse the
// criterion and feature sampler, then call estimatorOptions, which runs the other parsers and
// range checks. A value that fails a check throws before the tree is constructed. The settings
// themselves are kept beside the estimator in the form the user gave, so the dict shows those and
// not the parsed values. Several functions read or create Python objects, so the caller must hold
// the GIL.
LeafPriority parseLeafPriority(const std::string& text) {
  // The comparison uses the normalised name, while the error message quotes the text as the user
  // wrote it.
  const std::string name = bindings::normalizeToken(text);
  if (name == "gain") return LeafPriority::Gain;
  if (name == "weighted_gain") return LeafPriority::WeightedGain;
  throwInvalid("leaf_priority must be 'gain' or 'weighted_gain'; got '" + text + "'");
}

MaeBackend parseMaeBackend(const std::string& text) {
  const std::string name = bindings::normalizeToken(text);
  if (name == "merge") return MaeBackend::MergedLists;
  if (name == "sort") return MaeBackend::Sort;
  if (name == "bst") return MaeBackend::Bst;
  throwInvalid("mae_backend must be 'merge', 'sort' or 'bst'; got '" + text + "'");
}

// A node-relative limit: a finite number >= 0 below `high` (or up to it when highClosed);
// ValueError naming the argument and its range.
double checkedLimit(double value, const char* name, double high, bool highClosed, const char* range) {
  // The finiteness test comes first, so NaN and infinity fail whatever the bound. With `high` at
  // 0.5 and highClosed false, 0.5 itself is refused; with `high` at 1 and highClosed true, 1 is
  // accepted.
  const bool inside = std::isfinite(value) && value >= 0.0 && (highClosed ? value <= high : value < high);
  if (!inside) {
    std::ostringstream message;
    message << name << " must be " << range << "; got " << value;
    throwInvalid(message.str());
  }
  return value;
}

// The cores this process may run on (its affinity mask where the system has one).
std::uint32_t availableCores() {
#if defined(__linux__)
  cpu_set_t mask;
  // The affinity mask counts the cores this process is allowed to use, which may be fewer than the
  // machine has. If the call fails, for example because the mask is too small for the system, the
  // general count below is used.
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
#endif
  // hardware_concurrency may return 0 when the count is unknown; the result is then 1, so callers
  // can rely on at least one core.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::uint32_t threadsForNJobs(const py::object& nJobs) {
  // None is one thread, as in scikit-learn: parallelism is asked for, never implied.
  if (nJobs.is_none()) return 1;
  // Python's bool is a kind of int, so True would otherwise pass as 1. Testing for __index__ lets
  // integer types such as NumPy's through and refuses floats.
  if (PyBool_Check(nJobs.ptr()) || !PyIndex_Check(nJobs.ptr())) {
    throw py::type_error("n_jobs must be an int or None; got " +
                         std::string(py::str(nJobs.get_type().attr("__name__"))));
  }
  // PyNumber_Index returns a new reference, which the steal takes over; a null result means that a
  // Python exception is already set.
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(nJobs.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a valid value and the error return, so PyErr_Occurred has to tell them apart.
  if (overflow == 0 && value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow == 0 && value == 0) {
    throwInvalid("n_jobs must not be 0: give a thread count, or -1 for all cores");
  }
  constexpr long long kLargest = std::numeric_limits<std::uint32_t>::max();
  // On overflow the converted value is -1, so the overflow flag must be tested as well as the
  // sign. Counts too large for 32 bits are capped at the largest one.
  if (overflow > 0 || value > 0) return static_cast<std::uint32_t>(overflow > 0 ? kLargest : std::min(value, kLargest));
  // -1: every core, -2: all but one, ...; at least one thread.
  const long long cores = availableCores();
  // A number below the long long range also comes back as -1 and would mean all cores without the
  // overflow test. Requests that leave out more cores than there are get one thread.
  if (overflow < 0 || value < -cores) return 1;
  // With 8 cores, -1 gives 8, -2 gives 7 and -8 gives 1.
  return static_cast<std::uint32_t>(std::max(cores + 1 + value, 1LL));
}

// Returns 0 for None, which estimatorOptions reads as no quantisation. The int check and
// conversion follow threadsForNJobs, but a number out of range is refused here instead of capped.
std::uint32_t binsForMaxBins(const py::object& maxBins) {
  if (maxBins.is_none()) return 0;
  if (PyBool_Check(maxBins.ptr()) || !PyIndex_Check(maxBins.ptr())) {
    throw py::type_error("max_bins must be an int or None; got " +
                         std::string(py::str(maxBins.get_type().attr("__name__"))));
  }
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(maxBins.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0 && value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  // The overflow test comes first because the value is then -1 and says nothing about the number
  // given. The message prints the Python int, so even a huge number appears in full.
  if (overflow != 0 || value < 2 || value > static_cast<long long>(kMaxHistogramBins)) {
    throwInvalid("max_bins must be None or an int in 2..255; got " + std::string(py::str(index)));
  }
  return static_cast<std::uint32_t>(value);
}

// Checks the settings one after another and stops at the first bad one, so a caller gets either
// complete options or an exception.
EstimatorOptions estimatorOptions(const EngineSettings& settings) {
  EstimatorOptions options;
  options.leafPriority = parseLeafPriority(settings.leafPriority);
  options.absoluteError = {settings.maeRefine, parseMaeBackend(settings.maeBackend)};
  options.zeroWeightAbsent = settings.zeroWeightAbsent;
  const NodeRelativeLimits& relative = settings.nodeRelative;
  options.nodeRelative.minBinFraction =
      checkedLimit(relative.minBinFraction, "inner_min_bin_fraction", 0.5, false, "a number in [0, 0.5)");
  options.nodeRelative.smallNodeFraction =
      checkedLimit(relative.smallNodeFraction, "inner_small_node_fraction", 1.0, true, "a number in [0, 1]");
  // The largest double as a closed limit leaves finiteness and the sign as the real conditions.
  options.nodeRelative.sandwichPenalty = checkedLimit(relative.sandwichPenalty, "sandwich_penalty",
                                                      std::numeric_limits<double>::max(), true,
                                                      "a finite number >= 0");
  options.missingValueSplit = settings.missingValueSplit;
  options.zeroGainSplits = settings.zeroGainSplits;
  options.numThreads = threadsForNJobs(settings.nJobs);
  options.maxBins = binsForMaxBins(settings.maxBins);
  if (!std::isfinite(settings.leafSmoothing) || settings.leafSmoothing < 0.0) {
    throwInvalid("leaf_smoothing must be a finite float >= 0; got " +
                 std::string(py::str(py::float_(settings.leafSmoothing))));
  }
  options.leafSmoothing = settings.leafSmoothing;
  const SplitRequirements& required = settings.splitRequirements;
  const double fraction = required.minWeightFractionLeaf;
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. Above 0.5 two leaves could not both hold the required share of the weight.
  if (!(fraction >= 0.0 && fraction <= 0.5)) {
    throwInvalid("min_weight_fraction_leaf must be a float in [0, 0.5]; got " + std::string(py::str(py::float_(fraction))));
  }
  if (!std::isfinite(required.minImpurityDecrease) || required.minImpurityDecrease < 0.0) {
    throwInvalid("min_impurity_decrease must be a finite float >= 0; got " +
                 std::string(py::str(py::float_(required.minImpurityDecrease))));
  }
  options.splitRequirements = required;
  // Pair cuts are placed between raw values; on quantised columns they would not route raw X as
  // the training data.
  if (options.maxBins != 0 && settings.pairwiseCandidates != 0) {
    throwInvalid("max_bins does not combine with pairwise_candidates > 0; set one of them");
  }
  return options;
}

// Zero means that a requirement is not set; one nonzero field is enough for true.
bool requiresSomething(const SplitRequirements& required) {
  return required.minSamplesSplit != 0 || required.minWeightFractionLeaf != 0.0 || required.minImpurityDecrease != 0.0;
}

void addSplitRequirements(py::dict& params, const SplitRequirements& required) {
  params["min_samples_split"] = py::int_(required.minSamplesSplit);
  params["min_weight_fraction_leaf"] = py::float_(required.minWeightFractionLeaf);
  params["min_impurity_decrease"] = py::float_(required.minImpurityDecrease);
}

// Builds the dict from the stored settings, with num_classes for classifiers only. Split
// requirements and node-relative limits are not part of it; addSplitRequirements and
// addNodeRelativeParams write those into a dict.
py::dict settingsToParams(const EngineSettings& settings, bool classifier) {
  py::dict params;
  params["criterion"] = py::str(settings.criterion);
  if (classifier) params["num_classes"] = settings.numClasses;
  params["num_partitions"] = py::int_(settings.numPartitions);
  params["outer_min_leaf_size"] = py::int_(settings.outerLimits.minLeafSize);
  params["outer_min_gain_split"] = py::float_(settings.outerLimits.minGainSplit);
  params["outer_max_depth"] = py::int_(settings.outerLimits.maxDepth);
  params["outer_max_leaf_nodes"] = py::int_(settings.outerLimits.maxLeafNodes);
  params["inner_min_leaf_size"] = py::int_(settings.innerLimits.minLeafSize);
  params["inner_min_gain_split"] = py::float_(settings.innerLimits.minGainSplit);
  params["inner_max_depth"] = py::int_(settings.innerLimits.maxDepth);
  params["inner_max_leaf_nodes"] = py::int_(settings.innerLimits.maxLeafNodes);
  params["coordinate_descent_max_iters"] = py::int_(settings.coordinateDescent.maxIters);
  params["coordinate_descent_patience"] = py::int_(settings.coordinateDescent.patience);
  params["coordinate_descent_smart_init"] = py::bool_(settings.coordinateDescent.smartInit);
  params["random_state"] = py::int_(settings.randomState);
  // Passed on as the user gave it, not as the sampler built from it, so the same value can be used
  // to construct another estimator.
  params["max_features"] = settings.maxFeatures;
  params["pairwise_candidates"] = py::int_(settings.pairwiseCandidates);
  params["pairwise_penalty"] = py::float_(settings.pairwisePenalty);
  params["leaf_priority"] = py::str(settings.leafPriority);
  params["mae_refine"] = py::bool_(settings.maeRefine);
  params["mae_backend"] = py::str(settings.maeBackend);
  params["zero_weight_absent"] = py::bool_(settings.zeroWeightAbsent);
  return params;
}

// With onlySet, limits equal to 0 are left out: limits of 0.1, 0 and 0 add just
// inner_min_bin_fraction. Without it the three keys are always written.
void addNodeRelativeParams(py::dict& params, const NodeRelativeLimits& limits, bool onlySet) {
  const std::pair<const char*, double> entries[] = {{"inner_min_bin_fraction", limits.minBinFraction},
                                                    {"inner_small_node_fraction", limits.smallNodeFraction},
                                                    {"sandwich_penalty", limits.sandwichPenalty}};
  for (const auto& [name, value] : entries) {
    if (!onlySet || value != 0.0) params[name] = py::float_(value);
  }
}

// Takes the settings by value because they end up inside the returned object. Parsing and option
// checks come first, so bad input throws before the tree is built.
std::unique_ptr<ClassifierPy> makeClassifier(EngineSettings settings) {
  const Criterion code = bindings::parseClassificationCriterion(settings.criterion);
  FeatureSampler sampler = bindings::makeFeatureSampler(settings.maxFeatures);
  // The parsed counts go to the tree, while settings.numClasses stays as given for
  // settingsToParams.
  std::vector<std::uint32_t> classCounts = bindings::parseNumClasses(settings.numClasses);
  const EstimatorOptions options = estimatorOptions(settings);
  auto estimator = std::make_unique<ClassificationQuorvexTree>(
      code, std::move(classCounts), settings.numPartitions, settings.outerLimits, settings.innerLimits,
      settings.coordinateDescent, settings.randomState, std::move(sampler), settings.pairwiseCandidates,
      settings.pairwisePenalty);
  // The options are set before the estimator is wrapped, so the returned object is already
  // configured.
  estimator->setOptions(options);
  // The settings are moved last, since the steps above still read from them.
  return std::make_unique<ClassifierPy>(std::move(estimator), std::move(settings));
}

// Follows the same order as makeClassifier, without class counts and with one more check: the
// Poisson criterion is refused together with pair candidates before the sampler and options are
// built.
std::unique_ptr<RegressorPy> makeRegressor(EngineSettings settings) {
  const Criterion code = bindings::parseRegressionCriterion(settings.criterion, CriterionScope::Engine);
  // A pair's inner tree cuts by squared error whatever the criterion; the Poisson deviance has no
  // pair tree of its own.
  if (code == Criterion::Poisson && settings.pairwiseCandidates != 0) {
    throwInvalid("criterion 'poisson' does not combine with pairwise_candidates > 0; set one of them");
  }
  FeatureSampler sampler = bindings::makeFeatureSampler(settings.maxFeatures);
  const EstimatorOptions options = estimatorOptions(settings);
  auto estimator = std::make_unique<RegressionQuorvexTree>(
      code, settings.numPartitions, settings.outerLimits, settings.innerLimits, settings.coordinateDescent,
      settings.randomState, std::move(sampler), settings.pairwiseCandidates, settings.pairwisePenalty);
  estimator->setOptions(options);
  return std::make_unique<RegressorPy>(std::move(estimator), std::move(settings));
}

}  // namespace qvx::engine
