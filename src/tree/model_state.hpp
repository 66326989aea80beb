// A fitted model as plain data and its checked restore: what predictions, probabilities, the
// tree export and the estimators' properties read, and nothing the next fit rebuilds anyway.
#pragma once

#include <cstdint>

#include "common/plain_data.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {

// The layout written by ModelState::describe. A state written by a later layout is refused;
// every earlier one stays readable.
inline constexpr std::int64_t kModelFormatVersion = 1;

// Invalid-argument error for a version this build cannot read.
void checkModelFormatVersion(std::int64_t version);

// The record, version 1. Node 0 is the root; nodes are in the estimator's order. "n" is the
// node count, "k" the number of logical features of the fit. Flat arrays list the entries of
// one node after another in node order; per-bin arrays list the bins of every internal node
// in node order, a bin's outputs in order and an output's classes in order.
//
//   "task"                   "classification" or "regression"
//   "criterion"              the estimator's Criterion value (must match the restoring estimator)
//   "num_outputs"            outputs of the fit
//   "classes_per_output"     classification: class count per output
//   "feature_kinds"          k entries, 0 continuous or 1 categorical
//   "feature_column_counts"  k entries; "feature_columns" their physical columns, flat
//   "feature_importances"    k reals
//   "node_is_leaf", "node_depth", "node_num_partitions", "node_impurity", "node_gain"   n each
//   "node_feature_counts"    n entries: 0 for a leaf, 1, or 2 for a pair; "node_features" flat
//   "node_num_bins"          n entries: 0 for a leaf; "node_bin_to_partition" flat
//   "node_children"          flat, node_num_partitions entries per internal node
//   "bin_weights", "bin_sample_counts"   one entry per bin
//   "bin_class_counts"       classification: per bin, output and class
//   "bin_stats"              regression: per bin and output {sum w*y, sum w*y^2}; empty for AbsoluteError
//   "class_counts"           classification: per node, output and class
//   "predictions"            regression: per node and output
//   "regression_stats"       regression: per node and output {sum w*y, sum w*y^2} (single
//                            precision values); empty for AbsoluteError
//   "num_samples"            regression: per node
//   "discretizers"           one description per internal node (InnerDiscretizer::describe)
//
// Restoring checks the structure completely: the node array must be a tree under node 0 with
// every child after its parent and one parent per node, depths counting from 0, child counts
// equal to the partition counts, maps into the partitions, bin counts equal to what the
// discretizers describe, features and columns in range and routing columns that are the
// features' own; a key the layout does not have is refused too. Statistics (impurities, gains, counts, weights,
// predictions, importances) are taken as they are: they index nothing, and a fit on non-finite data writes non-finite
// ones.
class ModelState {
 public:
  // The estimator must be fitted (logic error otherwise).
  static PlainRecord describe(const ClassificationQuorvexTree& tree);
  static PlainRecord describe(const RegressionQuorvexTree& tree);

  // Replaces the estimator's model by the described one and marks it fitted; the settings
  // stay. A record that does not fit the estimator or is inconsistent in itself is an
  // invalid-argument error naming the entry, and leaves the estimator as it was.
  static void restore(ClassificationQuorvexTree& tree, const PlainReader& model);
  static void restore(RegressionQuorvexTree& tree, const PlainReader& model);

 private:
  // Moves what both estimators keep alike from a checked model into the estimator; never throws.
  template <typename Tree, typename Common>
  static void installCommon(Tree& tree, Common& common);
  template <typename Tree>
  static void finishRestore(Tree& tree);
};

}  // namespace qvx
