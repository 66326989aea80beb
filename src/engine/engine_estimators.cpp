// Construction of the engine's estimators from their settings, the options beyond QuorvexTrees
// and the settings as get_params returns them.
#include "engine/engine_estimators.hpp"

#include <stdexcept>
#include <vector>

#include "bindings/conversion.hpp"

namespace qvx::engine {

namespace {

LeafPriority parseLeafPriority(const std::string& text) {
  const std::string name = bindings::normalizeToken(text);
  if (name == "gain") return LeafPriority::Gain;
  if (name == "weighted_gain") return LeafPriority::WeightedGain;
  throw std::invalid_argument("leaf_priority must be 'gain' or 'weighted_gain'; got '" + text + "'");
}

MaeBackend parseMaeBackend(const std::string& text) {
  const std::string name = bindings::normalizeToken(text);
  if (name == "merge") return MaeBackend::MergedLists;
  if (name == "sort") return MaeBackend::Sort;
  if (name == "bst") return MaeBackend::Bst;
  throw std::invalid_argument("mae_backend must be 'merge', 'sort' or 'bst'; got '" + text + "'");
}

}  // namespace

EstimatorOptions estimatorOptions(const EngineSettings& settings) {
  EstimatorOptions options;
  options.leafPriority = parseLeafPriority(settings.leafPriority);
  options.absoluteError = {settings.maeRefine, parseMaeBackend(settings.maeBackend)};
  options.zeroWeightAbsent = settings.zeroWeightAbsent;
  return options;
}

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
  params["max_features"] = settings.maxFeatures;
  params["pairwise_candidates"] = py::int_(settings.pairwiseCandidates);
  params["pairwise_penalty"] = py::float_(settings.pairwisePenalty);
  params["leaf_priority"] = py::str(settings.leafPriority);
  params["mae_refine"] = py::bool_(settings.maeRefine);
  params["mae_backend"] = py::str(settings.maeBackend);
  params["zero_weight_absent"] = py::bool_(settings.zeroWeightAbsent);
  return params;
}

std::unique_ptr<ClassifierPy> makeClassifier(EngineSettings settings) {
  const Criterion code = bindings::parseClassificationCriterion(settings.criterion);
  FeatureSampler sampler = bindings::makeFeatureSampler(settings.maxFeatures);
  std::vector<std::uint32_t> classCounts = bindings::parseNumClasses(settings.numClasses);
  const EstimatorOptions options = estimatorOptions(settings);
  auto estimator = std::make_unique<ClassificationQuorvexTree>(
      code, std::move(classCounts), settings.numPartitions, settings.outerLimits, settings.innerLimits,
      settings.coordinateDescent, settings.randomState, std::move(sampler), settings.pairwiseCandidates,
      settings.pairwisePenalty);
  estimator->setOptions(options);
  return std::make_unique<ClassifierPy>(std::move(estimator), std::move(settings));
}

std::unique_ptr<RegressorPy> makeRegressor(EngineSettings settings) {
  const Criterion code = bindings::parseRegressionCriterion(settings.criterion);
  FeatureSampler sampler = bindings::makeFeatureSampler(settings.maxFeatures);
  const EstimatorOptions options = estimatorOptions(settings);
  auto estimator = std::make_unique<RegressionQuorvexTree>(
      code, settings.numPartitions, settings.outerLimits, settings.innerLimits, settings.coordinateDescent,
      settings.randomState, std::move(sampler), settings.pairwiseCandidates, settings.pairwisePenalty);
  estimator->setOptions(options);
  return std::make_unique<RegressorPy>(std::move(estimator), std::move(settings));
}

}  // namespace qvx::engine
