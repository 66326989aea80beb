// The classification nodes' answers: the m-estimate's pseudo-counts from the root, and every
// node's class and probabilities from its counts.
#include "tree/class_node_answers.hpp"

#include <algorithm>

namespace qvx {
namespace {

// A node's class weight of class c (0 beyond its stored counts) plus its pseudo-count (none
// beyond the prior's classes).
double smoothedCount(const std::vector<double>& counts, const std::vector<double>* pseudo, std::size_t c) {
  const double count = c < counts.size() ? counts[c] : 0.0;
  if (pseudo == nullptr || c >= pseudo->size()) return count;
  return count + (*pseudo)[c];
}

void writeProbabilities(const std::vector<double>& counts, std::size_t numClasses, const std::vector<double>* pseudo,
                        double pseudoWeight, float* column) {
  const std::size_t stored = std::min<std::size_t>(numClasses, counts.size());
  double sum = 0.0;
  for (std::size_t c = 0; c < stored; ++c) sum += counts[c];
  // Raw frequencies add nothing, so their sums are those of the counts alone.
  if (pseudo != nullptr) sum += pseudoWeight;
  if (sum > 0.0) {
    const std::size_t written = pseudo == nullptr ? stored : numClasses;
    for (std::size_t c = 0; c < written; ++c) column[c] = static_cast<float>(smoothedCount(counts, pseudo, c) / sum);
  } else {
    const auto uniform = static_cast<float>(1.0 / static_cast<double>(numClasses));
    for (std::size_t c = 0; c < numClasses; ++c) column[c] = uniform;
  }
}

std::uint32_t bestClass(const std::vector<double>& counts, const std::vector<double>* pseudo) {
  // Strictly greater: the lowest class wins ties. The smoothed counts share one denominator, so
  // comparing them compares the probabilities before their rounding to float.
  std::size_t best = 0;
  for (std::size_t c = 1; c < counts.size(); ++c) {
    if (smoothedCount(counts, pseudo, c) > smoothedCount(counts, pseudo, best)) best = c;
  }
  return static_cast<std::uint32_t>(best);
}

}  // namespace

ClassPrior makeClassPrior(double leafSmoothing, const std::vector<std::vector<double>>& rootCounts,
                          std::uint64_t rootSamples) {
  ClassPrior prior;
  if (!(leafSmoothing > 0.0) || rootSamples == 0) return prior;
  const double perSample = leafSmoothing / static_cast<double>(rootSamples);
  for (const std::vector<double>& counts : rootCounts) {
    std::vector<double> pseudo(counts.size());
    double weight = 0.0;
    for (std::size_t c = 0; c < counts.size(); ++c) {
      pseudo[c] = perSample * counts[c];
      weight += pseudo[c];
    }
    prior.pseudoCounts.push_back(std::move(pseudo));
    prior.pseudoWeights.push_back(weight);
  }
  return prior;
}

NodeAnswers computeNodeAnswers(const NodeAnswerInput& input) {
  static const std::vector<double> kEmpty;
  static const std::vector<std::vector<double>> kNoTable;
  const std::uint32_t numOutputs = input.numOutputs;
  NodeAnswers answers;
  answers.classes.assign(input.numNodes * numOutputs, NodeAnswers::kNoCounts);
  answers.proba.assign(numOutputs, {});
  for (std::uint32_t k = 0; k < numOutputs; ++k) {
    const std::uint32_t numClasses = k < input.numClassesPerOutput.size() ? input.numClassesPerOutput[k] : 0;
    answers.proba[k].assign(input.numNodes * numClasses, 0.0f);
  }
  for (std::size_t node = 0; node < input.numNodes; ++node) {
    const auto& table = node < input.classCounts.size() ? input.classCounts[node] : kNoTable;
    for (std::uint32_t k = 0; k < numOutputs; ++k) {
      const std::vector<double>& counts = k < table.size() ? table[k] : kEmpty;
      const bool smoothed = !input.prior.raw() && k < input.prior.pseudoCounts.size();
      const std::vector<double>* pseudo = smoothed ? &input.prior.pseudoCounts[k] : nullptr;
      const double pseudoWeight = smoothed ? input.prior.pseudoWeights[k] : 0.0;
      if (!counts.empty()) answers.classes[node * numOutputs + k] = bestClass(counts, pseudo);
      const std::size_t numClasses = k < input.numClassesPerOutput.size() ? input.numClassesPerOutput[k] : 0;
      // A node without counts has no weight to shrink: uniform, as without smoothing.
      writeProbabilities(counts, numClasses, counts.empty() ? nullptr : pseudo, pseudoWeight,
                         answers.proba[k].data() + node * numClasses);
    }
  }
  return answers;
}

}  // namespace qvx
