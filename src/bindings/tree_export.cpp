// The tree export of both estimators: top-level settings, then one dict per node with its
// statistics and, for internal nodes, the routing columns, the inner discretizer and the children.
#include "bindings/tree_export.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/conversion.hpp"
#include "common/constants.hpp"
#include "common/errors.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/routing_description.hpp"

namespace qvx::bindings {

namespace {

// Per bin, per output, the list of the output's values.
py::list binStatsToList(const FlatBinStats& perBin) {
  // The nesting is result[bin][output][value]. Two bins with one output of three values become two
  // lists, each holding one list of three floats.
  py::list bins;
  for (std::size_t b = 0; b < perBin.size(); ++b) {
    py::list outputs;
    for (std::size_t o = 0; o < perBin.numOutputs(); ++o) {
      py::list values;
      for (const double value : perBin.output(b, o)) values.append(py::float_(value));
      outputs.append(std::move(values));
    }
    bins.append(std::move(outputs));
  }
  return bins;
}

// A weighted count rounded half away from zero, as a Python int of any size: a total beyond the
// 64-bit range stays exact instead of wrapping, and one that rounding left below zero is 0.
py::int_ roundedCount(double total) {
  // The negated comparison also catches NaN, for which every comparison is false;
  // PyLong_FromDouble would raise on it. So -0.001 and NaN both give 0, while 2.5 gives 3.
  if (!(total > 0.0)) return py::int_(0);
  PyObject* rounded = PyLong_FromDouble(std::round(total));
  // An infinite total ends here: the conversion returns null with a Python OverflowError set,
  // which is passed on as a C++ exception.
  if (rounded == nullptr) throw py::error_already_set();
  // PyLong_FromDouble returns a new reference, so it is taken over as it is; borrowing it would
  // add a second count and leak the object.
  return py::reinterpret_steal<py::int_>(rounded);
}

// A bin without entries still gets its own empty list, so positions remain bin numbers: {{3}, {},
// {5, 6}} becomes [[3], [], [5, 6]].
template <typename Nested>
py::list nestedIndexList(const Nested& perBin) {
  py::list bins;
  for (const auto& columns : perBin) {
    py::list entries;
    for (const std::uint32_t column : columns) entries.append(py::int_(column));
    bins.append(std::move(entries));
  }
  return bins;
}

// Both kinds of axis get the same keys, so a reader can access them without testing for presence.
// For a categorical feature each column stands for one category, hence the same list under
// "columns" and "categories"; a continuous one has no categories and None as its catchall.
py::dict pairAxis(std::uint32_t logicalFeature, const FeatureInfo& info) {
  const bool categorical = info.kind == kCategoricalFeature;
  py::dict axis;
  axis["logical_feature"] = py::int_(logicalFeature);
  axis["kind"] = py::str(categorical ? "categorical" : "continuous");
  axis["columns"] = toList(info.columns);
  axis["categories"] = categorical ? toList(info.columns) : py::list();
  axis["catchall"] = categorical ? py::object(py::str("missing")) : py::object(py::none());
  return axis;
}

// node.features holds logical feature numbers, which index `features`: {4, 1} describes
// features[4] first and features[1] second, the same order as in pair_features. The at() calls
// throw if the node has fewer than two features or names one out of range.
void addPairKeys(py::dict& out, const ShapeFunctionNode& node, const RoutingDescription& routing,
                 const std::vector<FeatureInfo>& features) {
  out["routing_kind"] = py::str("pair");
  out["pair_features"] = toList(node.features);
  py::list axes;
  axes.append(pairAxis(node.features.at(0), features.at(node.features.at(0))));
  axes.append(pairAxis(node.features.at(1), features.at(node.features.at(1))));
  out["pair_axes"] = std::move(axes);

  py::list innerTree;
  py::list leafBins;
  const std::vector<PairTreeNode>& treeNodes = routing.pairTree;
  // A node's id is its position in the stored vector, so the exported list must keep that order
  // and leave no node out.
  for (std::size_t id = 0; id < treeNodes.size(); ++id) {
    const PairTreeNode& inner = treeNodes[id];
    py::dict entry;
    entry["id"] = py::int_(id);
    entry["is_leaf"] = py::bool_(inner.isLeaf);
    // A leaf entry carries just its id, flag and bin, so readers must check is_leaf before asking
    // for a split key. The leaf bins are also gathered in storage order for pair_leaf_bins.
    if (inner.isLeaf) {
      entry["bin"] = py::int_(inner.bin);
      leafBins.append(py::int_(inner.bin));
    } else {
      // Exactly one of "threshold" and "category" is set. A category split on column 7 gives
      // feature 7, category 7 and threshold None; a continuous split on column 7 at 0.5 gives
      // feature 7, threshold 0.5 and category None.
      const bool categorySplit = inner.kind == kCategorySplit;
      entry["feature"] = py::int_(inner.column);
      entry["axis"] = py::int_(inner.axis);
      entry["kind"] = py::str(categorySplit ? "categorical" : "continuous");
      entry["threshold"] = categorySplit ? py::object(py::none()) : py::object(py::float_(inner.threshold));
      entry["category"] = categorySplit ? py::object(py::int_(inner.column)) : py::object(py::none());
      entry["left"] = py::int_(inner.left);
      entry["right"] = py::int_(inner.right);
      entry["missing"] = py::int_(inner.missing);
    }
    innerTree.append(std::move(entry));
  }
  out["pair_inner_tree"] = std::move(innerTree);
  out["pair_leaf_bins"] = std::move(leafBins);
}

// Gives a leaf empty values for the keys it shares with internal nodes. Others, such as
// is_categorical, bin_weights and nan_prediction_partition, exist on internal nodes only, so
// readers must look at is_leaf before using those.
void addLeafTail(py::dict& out) {
  out["feature"] = py::none();
  out["features"] = py::list();
  out["thresholds"] = py::list();
  out["bin_to_partition"] = py::list();
  out["bin_counts"] = py::list();
  out["bin_sample_counts"] = py::list();
  out["children"] = py::list();
}

// `binCounts` is splitClassCounts for classification, splitLeafStats for regression. The routing
// keys come from the discretizer's plain description, whatever its class.
void addInternalTail(py::dict& out, std::size_t position, const ShapeFunctionNode& node, const FlatBinStats& binCounts,
                     const std::vector<std::vector<std::uint32_t>>& childIndices,
                     const std::vector<FeatureInfo>& features) {
  // The single number is a shortcut for nodes that route on one column: {3} gives 3, while {3, 4}
  // gives None and must be read from "features".
  out["feature"] = node.routingFeatures.n_elem == 1 ? py::object(py::int_(node.routingFeatures(0))) : py::none();
  out["features"] = toList(node.routingFeatures);

  const InnerDiscretizer* discretizer = node.innerDiscretizer.get();
  // The description below dereferences the pointer, so an internal node without a discretizer has
  // to be stopped here.
  if (discretizer == nullptr) throwInternal("tree export: internal node missing innerDiscretizer");
  const RoutingDescription routing = describeRouting(*discretizer);
  using Shape = RoutingDescription::Shape;
  // A routing has one shape, so for a pair node is_categorical is False and thresholds is empty.
  // Only pair nodes have the routing_kind key, and its presence is what tells them apart from
  // threshold nodes.
  const bool pair = routing.shape == Shape::PairTree;
  if (pair) addPairKeys(out, node, routing, features);

  const bool categorical = routing.shape == Shape::CategoryChain;
  out["is_categorical"] = py::bool_(categorical);
  out["thresholds"] = routing.shape == Shape::Thresholds ? toList(routing.thresholds) : py::list();
  if (categorical) {
    const std::vector<std::uint32_t> columns(node.routingFeatures.begin(), node.routingFeatures.end());
    out["bin_categories"] = nestedIndexList(chainBinCategories(routing, columns, discretizer->numBins()));
  }
  out["bin_to_partition"] = toList(node.binToPartition);
  out["bin_counts"] = binStatsToList(binCounts);
  out["bin_weights"] = toList(node.splitBinWeights);
  out["bin_sample_counts"] = toList(node.splitBinSampleCounts);
  if (!pair) {
    // The last bin's partition is reported as the one for NaN: {0, 1, 1} gives 1, and an empty map
    // gives 0. Pair nodes leave the key out because each split of their inner tree names its own
    // "missing" target.
    out["nan_prediction_partition"] = py::int_(node.binToPartition.empty() ? 0u : node.binToPartition.back());
  }
  // The child lists are indexed by the node's position in nodes(); a position past their end
  // yields an empty list instead of an invalid read.
  out["children"] = position < childIndices.size() ? toList(childIndices[position]) : py::list();
}

// "id" comes from the node's own field, whereas the callers look up counts, predictions and
// children by position in nodes().
py::dict nodeHead(const ShapeFunctionNode& node) {
  py::dict out;
  out["id"] = py::int_(node.id);
  out["depth"] = py::int_(node.depth);
  out["is_leaf"] = py::bool_(node.isLeaf);
  out["impurity"] = py::float_(node.impurity);
  return out;
}

// tree_export calls this inside its read guard, so no fit can begin between this check and the end
// of the walk over the nodes.
void requireFitted(const QuorvexTree& tree) {
  if (!tree.isFitted()) throwLogic("tree_export: model is not fitted");
}

}  // namespace

// Python objects are created throughout, so the interpreter lock must be held for the whole call.
py::dict exportTree(const ClassificationQuorvexTree& tree, const std::string& criterion) {
  requireFitted(tree);
  py::dict out;
  out["num_partitions"] = py::int_(tree.numPartitions());
  out["num_nodes"] = py::int_(tree.numNodes());
  out["root_index"] = py::int_(tree.rootIndex());
  out["num_classes"] = toList(tree.classesPerOutput());
  out["num_outputs"] = py::int_(tree.numOutputs());
  out["classes_per_output"] = toList(tree.classesPerOutput());
  out["criterion"] = py::str(criterion);

  const auto& classCounts = tree.classCounts();
  py::list nodes;
  for (std::size_t i = 0; i < tree.nodes().size(); ++i) {
    const ShapeFunctionNode& node = tree.nodes()[i];
    py::dict entry = nodeHead(node);
    // Without counts for this position the node gets an empty class_counts and an n_samples of 0;
    // the test also keeps front() from being called on an empty vector.
    const bool hasCounts = i < classCounts.size() && !classCounts[i].empty();
    py::list perOutput;
    double firstOutputTotal = 0.0;
    if (hasCounts) {
      for (const std::vector<double>& counts : classCounts[i]) perOutput.append(toList(counts));
      // Only the first output is summed, as adding all of them would count samples once per
      // output: {3, 7} and {6, 4} give 10, not 20.
      for (const double count : classCounts[i].front()) firstOutputTotal += count;
    }
    entry["class_counts"] = std::move(perOutput);
    // The counts can be fractional, so this is a rounded total: 1.2 and 1.3 add up to 2.5 and are
    // reported as 3.
    entry["n_samples"] = roundedCount(firstOutputTotal);
    if (node.isLeaf) {
      addLeafTail(entry);
    } else {
      addInternalTail(entry, i, node, node.splitClassCounts, tree.childIndices(), tree.fittedFeatures());
    }
    nodes.append(std::move(entry));
  }
  out["nodes"] = std::move(nodes);
  return out;
}

py::dict exportTree(const RegressionQuorvexTree& tree, const std::string& criterion) {
  requireFitted(tree);
  py::dict out;
  out["num_partitions"] = py::int_(tree.numPartitions());
  out["num_nodes"] = py::int_(tree.numNodes());
  out["root_index"] = py::int_(tree.rootIndex());
  out["num_outputs"] = py::int_(tree.numOutputs());
  out["criterion"] = py::str(criterion);

  const auto& predictions = tree.leafPredictions();
  const auto& numSamples = tree.leafNumSamples();
  py::list nodes;
  for (std::size_t i = 0; i < tree.nodes().size(); ++i) {
    const ShapeFunctionNode& node = tree.nodes()[i];
    py::dict entry = nodeHead(node);
    if (node.isLeaf) {
      // The type of "value" depends on the node: a plain float for one output, a list for several,
      // and 0.0 when no prediction is stored at this position.
      if (i >= predictions.size()) {
        entry["value"] = py::float_(0.0);
      } else if (predictions[i].size() == 1) {
        entry["value"] = py::float_(predictions[i].front());
      } else {
        entry["value"] = toList(predictions[i]);
      }
      entry["n_samples"] = py::int_(i < numSamples.size() ? numSamples[i] : 0u);
      addLeafTail(entry);
    } else {
      // The sum is 64 bits wide because 32-bit counts can exceed their own range together: two
      // bins of 3,000,000,000 make 6,000,000,000. Unlike the classification export, this adds
      // integer sample counts and needs no rounding.
      std::uint64_t total = 0;
      for (const std::uint32_t count : node.splitBinSampleCounts) total += count;
      // The key is kept with None so that every regression node has a "value", though only leaves
      // carry a prediction.
      entry["value"] = py::none();
      entry["n_samples"] = py::int_(total);
      addInternalTail(entry, i, node, node.splitLeafStats, tree.childIndices(), tree.fittedFeatures());
    }
    nodes.append(std::move(entry));
  }
  out["nodes"] = std::move(nodes);
  return out;
}

}  // namespace qvx::bindings
