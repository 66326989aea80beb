// What a classification node answers: its class and its class probabilities per output, from its
// weighted class counts, raw or shrunk towards the training class prior (an m-estimate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvx {

// The m-estimate's pseudo-counts. A node of weight W and class weights w_c answers
// (w_c + pseudo_c) / (W + pseudoWeight) with pseudo_c = m * rootWeight_c / rootSamples. In units
// where the mean sample weight (rootWeight / rootSamples) is 1 that is (n p_c + m prior_c) / (n + m):
// n = W / mean weight, p the node's class frequencies, prior the root's weighted class
// distribution. Scaling every weight by one factor (sample or class weights) changes no answer.
struct ClassPrior {
  std::vector<std::vector<double>> pseudoCounts;  // per output, per class; empty: raw frequencies
  std::vector<double> pseudoWeights;              // per output: the sum of its pseudo-counts

  bool raw() const { return pseudoCounts.empty(); }
};

// The prior of a tree whose root holds `rootCounts` (per output, per class) over `rootSamples`
// samples. Raw frequencies for leafSmoothing 0, and for a root without samples (a tree that is
// one leaf, whose answer is the prior whatever the smoothing).
ClassPrior makeClassPrior(double leafSmoothing, const std::vector<std::vector<double>>& rootCounts,
                          std::uint64_t rootSamples);

// Every node's answers, as predict and predict_proba give them for a sample reaching the node.
struct NodeAnswers {
  static constexpr std::uint32_t kNoCounts = 0xFFFFFFFFu;  // class of a node without counts
  std::vector<std::uint32_t> classes;                      // node * numOutputs + output
  std::vector<std::vector<float>> proba;                   // per output: node * numClasses + class
};

struct NodeAnswerInput {
  const std::vector<std::vector<std::vector<double>>>& classCounts;  // per node, per output, per class
  std::size_t numNodes;
  std::uint32_t numOutputs;
  const std::vector<std::uint32_t>& numClassesPerOutput;
  const ClassPrior& prior;
};

// The class is the most probable one, the lowest on ties (0 for a node without weight and raw
// frequencies); a node without weight answers the prior, or uniform probabilities when raw; a
// node without counts answers uniform probabilities and kNoCounts. A class beyond the stored
// counts has count 0: probability 0 when raw, its pseudo-count's share when smoothed.
NodeAnswers computeNodeAnswers(const NodeAnswerInput& input);

}  // namespace qvx
