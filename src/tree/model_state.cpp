// Writing a fitted estimator's model as flat plain-data arrays, and reading it back with every
// index, count and shape checked before anything of the estimator changes.
#include "tree/model_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"
#include "discretizers/discretizer_factory.hpp"

namespace qvx {

// Turns fitted classification and regression trees into records of named arrays and rebuilds trees
// from them. Describing checks the node array, writes what both tasks share, then adds the task's
// own statistics. Leaves add nothing to the per-bin, per-child and per-feature arrays, so those
// are packed over internal nodes alone. Restoring gathers the shared part in a CommonModel, cuts
// the packed arrays with running offsets, rebuilds the discretizers and only then moves the result
// into the estimator. Both directions must visit nodes in ascending order, because the record
// holds counts but no offsets.
void checkModelFormatVersion(std::int64_t version) {
  if (version < 1) throwInvalid("format_version must be at least 1, got " + std::to_string(version));
  if (version > kModelFormatVersion) {
    throwInvalid("format_version " + std::to_string(version) +
                                " is newer than this build can read (it reads up to " +
                                std::to_string(kModelFormatVersion) + ")");
  }
}

namespace {

// Passed to the readers as an inclusive upper limit where the only rule is that a value must fit
// 32 bits.
constexpr std::uint32_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();
// These two texts are stored in the record and compared on restore, so changing one makes records
// already written with it unreadable.
constexpr const char* kClassification = "classification";
constexpr const char* kRegression = "regression";

// Expected lengths are products of counts read from the record; computed wide so that no
// product of two 64-bit counts can wrap around and match a short array.
using Wide = unsigned __int128;

// Integer arrays of a record are signed 64-bit; 4294967295, the largest input, stays positive
// there.
std::vector<std::int64_t> widen(const std::vector<std::uint32_t>& values) {
  return std::vector<std::int64_t>(values.begin(), values.end());
}

// Reports an estimator in memory that is inconsistent, not a bad record, hence an internal error.
// Being noreturn, it can serve as a plain guard before code that relies on the checked shape.
[[noreturn]] void throwShape(const std::string& what) {
  throwInternal("ModelState::describe: " + what + " does not have the shape of a fitted model");
}

// ---- Describe ---------------------------------------------------------------------------------

// The parts of an estimator that both tasks describe alike.
struct TreeView {
  // The view borrows from the tree and owns nothing in these reference members, so it must not
  // outlive the describe call that builds it. It is filled by position from a braced list: a
  // reordered field needs the same change in both describe functions.
  const std::vector<ShapeFunctionNode>& nodes;
  const std::vector<std::vector<std::uint32_t>>& childIndices;
  // Must be 0: the record has no key for the root, and installCommon sets 0 again.
  std::uint32_t rootIndex;
  const std::vector<FeatureInfo>& features;
  const arma::vec& featureImportances;
  Criterion criterion;
  std::uint32_t numOutputs;
};

// Writes one entry per node to the arrays of scalars and appends variable-length lists back to
// back, with a count per node to cut them apart again. The caller adds the task's own keys to the
// returned record.
PlainRecord describeCommon(const TreeView& tree, const char* task) {
  const std::size_t n = tree.nodes.size();
  if (n == 0 || tree.rootIndex != 0 || tree.childIndices.size() != n) throwShape("the node array");

  PlainRecord record;
  record.set("task", PlainValue::ofText(task));
  // Stored as the enumerator's numeric value, which readCommon compares with the estimator's own,
  // so renumbering the enumeration would change what existing records mean.
  record.set("criterion", PlainValue::ofInteger(static_cast<std::int64_t>(tree.criterion)));
  record.set("num_outputs", PlainValue::ofInteger(tree.numOutputs));

  std::vector<std::int64_t> kinds, columnCounts, columns;
  for (const FeatureInfo& feature : tree.features) {
    // Columns of all features go into one list. Features with columns {4} and {0, 1, 2} give the
    // counts 1, 3 and the list 4, 0, 1, 2.
    kinds.push_back(feature.kind);
    columnCounts.push_back(feature.columns.n_elem);
    columns.insert(columns.end(), feature.columns.begin(), feature.columns.end());
  }
  record.set("feature_kinds", PlainValue::ofIntegers(std::move(kinds)));
  record.set("feature_column_counts", PlainValue::ofIntegers(std::move(columnCounts)));
  record.set("feature_columns", PlainValue::ofIntegers(std::move(columns)));
  record.set("feature_importances",
             PlainValue::ofReals(std::vector<double>(tree.featureImportances.begin(), tree.featureImportances.end())));

  std::vector<std::int64_t> isLeaf, depth, numPartitions, featureCounts, features, numBins, binToPartition, children;
  std::vector<std::int64_t> binSampleCounts;
  std::vector<double> impurity, gain, binWeights;
  std::vector<PlainRecord> discretizers;
  for (std::size_t i = 0; i < n; ++i) {
    const ShapeFunctionNode& node = tree.nodes[i];
    isLeaf.push_back(node.isLeaf ? 1 : 0);
    depth.push_back(node.depth);
    numPartitions.push_back(node.numPartitions);
    impurity.push_back(node.impurity);
    gain.push_back(node.gain);
    // A leaf still gets zero counts, which keeps these arrays at one entry per node, but adds
    // nothing to the packed lists. Its partition count was written above as it stands, and
    // readCommon requires it to equal the estimator's.
    if (node.isLeaf) {
      featureCounts.push_back(0);
      numBins.push_back(0);
      continue;
    }
    // The bin count is written once and later cuts the partition map, the weights and the sample
    // counts alike. A list of another length would shift the slices of all later internal nodes,
    // so a mismatch stops the description here.
    const std::size_t bins = node.binToPartition.size();
    if (!node.innerDiscretizer || node.splitBinWeights.size() != bins || node.splitBinSampleCounts.size() != bins ||
        tree.childIndices[i].size() != node.numPartitions) {
      throwShape("node " + std::to_string(i));
    }
    featureCounts.push_back(static_cast<std::int64_t>(node.features.size()));
    features.insert(features.end(), node.features.begin(), node.features.end());
    numBins.push_back(static_cast<std::int64_t>(bins));
    binToPartition.insert(binToPartition.end(), node.binToPartition.begin(), node.binToPartition.end());
    children.insert(children.end(), tree.childIndices[i].begin(), tree.childIndices[i].end());
    binWeights.insert(binWeights.end(), node.splitBinWeights.begin(), node.splitBinWeights.end());
    binSampleCounts.insert(binSampleCounts.end(), node.splitBinSampleCounts.begin(), node.splitBinSampleCounts.end());
    // One record per internal node, in node order: entry d belongs to the d-th internal node, not
    // to node d.
    discretizers.push_back(node.innerDiscretizer->describe());
  }
  record.set("node_is_leaf", PlainValue::ofIntegers(std::move(isLeaf)));
  record.set("node_depth", PlainValue::ofIntegers(std::move(depth)));
  record.set("node_num_partitions", PlainValue::ofIntegers(std::move(numPartitions)));
  record.set("node_impurity", PlainValue::ofReals(std::move(impurity)));
  record.set("node_gain", PlainValue::ofReals(std::move(gain)));
  record.set("node_feature_counts", PlainValue::ofIntegers(std::move(featureCounts)));
  record.set("node_features", PlainValue::ofIntegers(std::move(features)));
  record.set("node_num_bins", PlainValue::ofIntegers(std::move(numBins)));
  record.set("node_bin_to_partition", PlainValue::ofIntegers(std::move(binToPartition)));
  record.set("node_children", PlainValue::ofIntegers(std::move(children)));
  record.set("bin_weights", PlainValue::ofReals(std::move(binWeights)));
  record.set("bin_sample_counts", PlainValue::ofIntegers(std::move(binSampleCounts)));
  record.set("discretizers", PlainValue::ofRecords(std::move(discretizers)));
  return record;
}

// Appends every bin's per-output statistics, each output exactly `widths[o]` long.
void appendBinStats(const BinStats& perBin, const std::vector<std::uint32_t>& widths, std::vector<double>& out,
                    std::size_t node) {
  // No lengths are written between bins, so each output must have exactly its width for the reader
  // to find bin b at b times the sum of the widths. With widths {3, 2}, bin 4 starts at value 20.
  for (const std::vector<OutputStats>& outputs : perBin) {
    if (outputs.size() != widths.size()) throwShape("the bin statistics of node " + std::to_string(node));
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      if (outputs[o].size() != widths[o]) throwShape("the bin statistics of node " + std::to_string(node));
      out.insert(out.end(), outputs[o].begin(), outputs[o].end());
    }
  }
}

// The same for a node's flat per-bin statistics.
void appendBinStats(const FlatBinStats& perBin, const std::vector<std::uint32_t>& widths, std::vector<double>& out,
                    std::size_t node) {
  // Without a bin there is no bin 0 to measure below. Callers compare the number of bins with the
  // node's partition map before they get here.
  if (perBin.empty()) return;
  if (perBin.numOutputs() != widths.size()) throwShape("the bin statistics of node " + std::to_string(node));
  for (std::size_t o = 0; o < widths.size(); ++o) {
    // Widths are measured on bin 0 alone and the values then copied in one piece, which relies on
    // the flat form holding its bins in order, each with the same output layout as the nested form
    // above.
    if (perBin.output(0, o).size() != widths[o]) throwShape("the bin statistics of node " + std::to_string(node));
  }
  out.insert(out.end(), perBin.values().begin(), perBin.values().end());
}

// ---- Restore ----------------------------------------------------------------------------------

// True when a float holds the value exactly (range checked first: converting a double beyond
// the float range is undefined).
bool holdsAsFloat(double value) {
  // Infinities and NaN exist in single precision too. NaN has to be accepted here, since the
  // equality test at the end is false for it.
  if (!std::isfinite(value)) return true;
  if (std::fabs(value) > std::numeric_limits<float>::max()) return false;
  // The round trip gives the value back only if no digits were lost: 0.5 passes, while 16777217
  // becomes 16777216 and fails.
  return static_cast<double>(static_cast<float>(value)) == value;
}

// Everything both tasks read and check alike, ready to be installed.
struct CommonModel {
  std::uint32_t numOutputs = 1;
  std::vector<FeatureInfo> features;
  arma::vec featureImportances;
  std::vector<ShapeFunctionNode> nodes;
  std::vector<std::vector<std::uint32_t>> childIndices;
  std::vector<std::size_t> binOffset;  // per node: its first bin in the per-bin arrays
  // Sum of the bin counts of the internal nodes, and so the length of each array with one entry
  // per bin.
  std::size_t totalBins = 0;
};

void requireLength(const PlainReader& model, const char* key, std::size_t actual, Wide expected) {
  // Compared in 128 bits, so an expected product beyond 64 bits cannot match by wrapping. The
  // message casts it because std::to_string has no 128-bit overload.
  if (static_cast<Wide>(actual) != expected) {
    model.fail(key, "has " + std::to_string(actual) + " entries, expected " +
                        std::to_string(static_cast<unsigned long long>(expected)));
  }
}

// Reads an index array of a known length.
std::vector<std::uint32_t> ofLength(const PlainReader& model, const char* key, std::uint32_t max, std::size_t n) {
  // The values are checked against the limit before the length is, so a record wrong in both ways
  // reports the value.
  std::vector<std::uint32_t> values = model.indices(key, max);
  requireLength(model, key, values.size(), n);
  return values;
}

std::vector<double> realsOfLength(const PlainReader& model, const char* key, Wide expected) {
  std::vector<double> values = model.reals(key);
  requireLength(model, key, values.size(), expected);
  return values;
}

// Reads and checks the shared keys without touching the estimator. Counts come first, then the
// totals derived from them, then the packed lists held to those totals; only after that does the
// second pass over the nodes cut slices, which is why it needs no bounds checks of its own on
// them.
CommonModel readCommon(const PlainReader& model, const char* task, Criterion criterion,
                       std::uint32_t estimatorPartitions) {
  if (model.text("task") != task) model.fail("task", std::string("must be '") + task + "'");
  // Two checks: the code must lie in the known range, and it must be the criterion this estimator
  // was built with, since a record cannot change it.
  if (model.integer("criterion", 0, largestCriterionCode()) != static_cast<std::int64_t>(criterion)) {
    model.fail("criterion", "does not match the estimator's criterion");
  }
  CommonModel result;
  result.numOutputs = static_cast<std::uint32_t>(model.integer("num_outputs", 1, kMaxIndex));

  // Logical features.
  const std::vector<std::uint32_t> kinds = model.indices("feature_kinds", 1);
  // The kinds fix the number of logical features; the other per-feature arrays are held to this
  // length.
  const std::size_t k = kinds.size();
  const std::vector<std::uint32_t> columnCounts = ofLength(model, "feature_column_counts", kMaxIndex, k);
  // One below the largest index: prediction sizes its input by the largest column + 1.
  const std::vector<std::uint32_t> columns = model.indices("feature_columns", kMaxIndex - 1);
  // The start value Wide{0} makes the sum run in 128 bits; in 32 bits the counts 4294967295 and 2
  // would add up to 1. Once the length matches, the slices in the loop below end exactly at the
  // end of the list.
  requireLength(model, "feature_columns", columns.size(),
                std::accumulate(columnCounts.begin(), columnCounts.end(), Wide{0}));
  std::size_t next = 0;
  for (std::size_t f = 0; f < k; ++f) {
    FeatureInfo feature;
    feature.kind = kinds[f];
    feature.columns =
        IndexColumn(std::vector<std::uint32_t>(columns.begin() + next, columns.begin() + next + columnCounts[f]));
    next += columnCounts[f];
    result.features.push_back(std::move(feature));
  }
  const std::vector<double> importances = realsOfLength(model, "feature_importances", k);
  result.featureImportances = arma::vec(importances);

  // Nodes.
  const std::vector<std::uint32_t> isLeaf = model.indices("node_is_leaf", 1);
  const std::size_t n = isLeaf.size();
  // Also needed for the child limit further down, where n - 1 would wrap for an empty tree.
  if (n == 0) model.fail("node_is_leaf", "the tree has no node");
  const std::vector<std::uint32_t> depth = ofLength(model, "node_depth", kMaxIndex, n);
  const std::vector<std::uint32_t> numPartitions = ofLength(model, "node_num_partitions", kMaxIndex, n);
  const std::vector<double> impurity = realsOfLength(model, "node_impurity", n);
  const std::vector<double> gain = realsOfLength(model, "node_gain", n);
  // The limit 2 is the most features a node can split on: one feature, or a pair.
  const std::vector<std::uint32_t> featureCounts = ofLength(model, "node_feature_counts", 2, n);
  const std::vector<std::uint32_t> numBins = ofLength(model, "node_num_bins", kMaxIndex, n);

  // Summed over internal nodes only, matching what describe appends, and kept wide until compared
  // with the real array lengths.
  Wide totalFeatures = 0, totalBins = 0, totalChildren = 0;
  // Messages are built only on failure: restores run over every node of large trees.
  const auto node = [](std::size_t i) { return "node " + std::to_string(i); };
  for (std::size_t i = 0; i < n; ++i) {
    // A leaf must carry the estimator's partition count and zero features and bins. A nonzero
    // count would claim part of a packed list that the second pass, which skips leaves, never
    // consumes.
    if (isLeaf[i] == 1) {
      if (numPartitions[i] != estimatorPartitions) {
        model.fail("node_num_partitions", node(i) + " is a leaf with a partition count other than the estimator's");
      }
      if (featureCounts[i] != 0) model.fail("node_feature_counts", node(i) + " is a leaf with features");
      if (numBins[i] != 0) model.fail("node_num_bins", node(i) + " is a leaf with bins");
      continue;
    }
    // An internal node may have fewer children than the estimator allows, but at least two: with a
    // limit of 3, the counts 2 and 3 pass.
    if (numPartitions[i] < 2 || numPartitions[i] > estimatorPartitions) {
      model.fail("node_num_partitions", node(i) + " needs 2 .. " + std::to_string(estimatorPartitions) + " partitions");
    }
    // Leaves one or two features, so the second pass can read the first one without asking.
    if (featureCounts[i] == 0) model.fail("node_feature_counts", node(i) + " is internal without a feature");
    if (numBins[i] == 0) model.fail("node_num_bins", node(i) + " is internal without bins");
    totalFeatures += featureCounts[i];
    totalBins += numBins[i];
    totalChildren += numPartitions[i];
  }
  // The largest valid index is k - 1, which would wrap for k = 0. The limit is then 0, so a list
  // of zeros still gets through the reader and is refused by the separate check two statements
  // below, before any feature is looked up.
  const std::vector<std::uint32_t> features =
      model.indices("node_features", k == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(k - 1, kMaxIndex)));
  requireLength(model, "node_features", features.size(), totalFeatures);
  if (k == 0 && !features.empty()) model.fail("node_features", "the fit had no features");
  // Read with the widest limit because the real one differs per node; each entry is compared with
  // its node's partition count in the second pass.
  const std::vector<std::uint32_t> binToPartition = model.indices("node_bin_to_partition", kMaxIndex);
  requireLength(model, "node_bin_to_partition", binToPartition.size(), totalBins);
  // Limiting children to n - 1 is what allows the second pass to index the parent counts and
  // depths by child.
  const std::vector<std::uint32_t> children =
      model.indices("node_children", static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, kMaxIndex)));
  requireLength(model, "node_children", children.size(), totalChildren);

  // The tree: children after their parent, one parent each, depths counting from the root.
  result.nodes.resize(n);
  result.childIndices.resize(n);
  result.binOffset.assign(n, 0);
  // Counts how often each node is named as a child.
  std::vector<std::uint32_t> parents(n, 0);
  // Cursors into the three packed lists. They advance only at internal nodes, in the order
  // describe appended them, and end at the totals checked above.
  std::size_t featureAt = 0, binAt = 0, childAt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ShapeFunctionNode& out = result.nodes[i];
    out.id = static_cast<std::uint32_t>(i);
    out.depth = depth[i];
    out.impurity = impurity[i];
    out.gain = gain[i];
    out.isLeaf = isLeaf[i] == 1;
    out.numPartitions = numPartitions[i];
    if (i == 0 && depth[i] != 0) model.fail("node_depth", "the root must have depth 0");
    if (out.isLeaf) continue;

    out.features.assign(features.begin() + featureAt, features.begin() + featureAt + featureCounts[i]);
    featureAt += featureCounts[i];
    // A pair needs two different features; a repeated one would enter its columns into the routing
    // list twice.
    if (out.features.size() == 2 && out.features[0] == out.features[1]) {
      model.fail("node_features", node(i) + " pairs a feature with itself");
    }
    out.feature = out.features[0];
    std::vector<std::uint32_t> routing;
    // Columns are joined in the order of the node's features. FlatRouter::compile depends on it
    // for pair trees: it takes the first feature's column count as the position where the second
    // axis begins.
    for (const std::uint32_t f : out.features) {
      routing.insert(routing.end(), result.features[f].columns.begin(), result.features[f].columns.end());
    }
    if (routing.empty()) model.fail("node_features", node(i) + " routes on features without columns");
    out.routingFeatures = IndexColumn(routing);

    // Leaves keep offset 0, which is not read. For an internal node with 4 bins, a leaf and an
    // internal node with 3 bins, the offsets are 0, 0 and 4, and the total is 7.
    result.binOffset[i] = binAt;
    out.binToPartition.assign(binToPartition.begin() + binAt, binToPartition.begin() + binAt + numBins[i]);
    binAt += numBins[i];
    // A partition selects an entry of the node's child list, which has exactly this node's
    // partition count of entries.
    for (const std::uint32_t partition : out.binToPartition) {
      if (partition >= numPartitions[i])
        model.fail("node_bin_to_partition", node(i) + " maps a bin past its partitions");
    }

    std::vector<std::uint32_t>& ids = result.childIndices[i];
    ids.assign(children.begin() + childAt, children.begin() + childAt + numPartitions[i]);
    childAt += numPartitions[i];
    for (const std::uint32_t child : ids) {
      // Children after their parent rule out cycles, and also keep node 0 from being a child of
      // another node.
      if (child <= i) model.fail("node_children", node(i) + " has a child that does not come after it");
      if (++parents[child] > 1) model.fail("node_children", "node " + std::to_string(child) + " has two parents");
      // Added in 64 bits: a parent depth of 4294967295 would otherwise wrap and accept a child of
      // depth 0.
      if (depth[child] != std::uint64_t{depth[i]} + 1) {
        model.fail("node_depth", "node " + std::to_string(child) + " is not one deeper than its parent");
      }
    }
  }
  // Starts at 1 because the root has no parent. With one parent each, and that parent at a smaller
  // index, following parents from any node ends at node 0, so this count alone proves the tree is
  // connected.
  for (std::size_t i = 1; i < n; ++i) {
    if (parents[i] == 0) model.fail("node_children", "node " + std::to_string(i) + " is not reachable from the root");
  }
  // Loses nothing: the total was found equal to the length of an array in memory.
  result.totalBins = static_cast<std::size_t>(totalBins);
  return result;
}

// Restores the discretizer of every internal node, giving each the node's per-bin summaries.
// `binStats(i)` is node i's per-bin statistics as the discretizer keeps them.
template <typename BinStatsOf>
void restoreDiscretizers(const PlainReader& model, Criterion criterion, CommonModel& common,
                         const std::vector<double>& binWeights, const std::vector<std::uint32_t>& binSampleCounts,
                         BinStatsOf binStats) {
  // Descriptions exist for internal nodes only, so their number is counted here rather than taken
  // from the number of nodes.
  std::size_t internal = 0;
  for (const ShapeFunctionNode& node : common.nodes) internal += node.isLeaf ? 0 : 1;
  const std::vector<PlainRecord>& descriptions = model.records("discretizers");
  requireLength(model, "discretizers", descriptions.size(), internal);

  std::size_t d = 0;
  for (std::size_t i = 0; i < common.nodes.size(); ++i) {
    ShapeFunctionNode& node = common.nodes[i];
    if (node.isLeaf) continue;
    // The same offset serves the weights, the sample counts and, through the callback, the
    // statistics, whose total lengths the caller has already checked.
    const std::size_t first = common.binOffset[i];
    const std::size_t count = node.binToPartition.size();
    node.splitBinWeights.assign(binWeights.begin() + first, binWeights.begin() + first + count);
    node.splitBinSampleCounts.assign(binSampleCounts.begin() + first, binSampleCounts.begin() + first + count);

    // Gathers what the discretizer needs besides its own description: the logical features in node
    // order, their joined columns, and copies of the bin summaries.
    DiscretizerUse use;
    use.criterion = criterion;
    for (const std::uint32_t f : node.features) use.features.push_back(common.features[f]);
    use.routingColumns = node.routingFeatures;
    use.numBins = static_cast<std::uint32_t>(count);
    use.bins.sampleCounts = node.splitBinSampleCounts;
    use.bins.weights = node.splitBinWeights;
    // The callback does two jobs: it stores the node's own copy of the statistics and returns
    // another for the discretizer. It finds the bins through the node's id, which readCommon set
    // to the node's position.
    use.bins.stats = binStats(node);
    // The counter d moves only past internal nodes, pairing each with the record describe wrote
    // for it.
    node.innerDiscretizer = restoreDiscretizer(model.element("discretizers", d++), std::move(use));
  }
}

// Per-bin statistics of one node from a flat array, `widths[o]` values per output.
BinStats sliceBinStats(const std::vector<double>& flat, std::size_t firstBin, std::size_t numBins,
                       const std::vector<std::uint32_t>& widths) {
  // Cuts bins from the flat layout appendBinStats writes. With widths {3, 2} and first bin 4,
  // reading starts at value 20 and each bin takes 3 values, then 2. No bounds are checked here:
  // the caller must have verified the length of the whole array.
  const std::size_t stride = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  BinStats result(numBins);
  const double* at = flat.data() + firstBin * stride;
  for (std::vector<OutputStats>& outputs : result) {
    outputs.resize(widths.size());
    for (std::size_t o = 0; o < widths.size(); ++o) {
      outputs[o].assign(at, at + widths[o]);
      at += widths[o];
    }
  }
  return result;
}

void readBinSummaries(const PlainReader& model, const CommonModel& common, std::vector<double>& weights,
                      std::vector<std::uint32_t>& sampleCounts) {
  // Both arrays need the total bin count, so this can run only after readCommon.
  weights = realsOfLength(model, "bin_weights", common.totalBins);
  sampleCounts = model.indices("bin_sample_counts", kMaxIndex);
  requireLength(model, "bin_sample_counts", sampleCounts.size(), common.totalBins);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PlainRecord ModelState::describe(const ClassificationQuorvexTree& tree) {
  if (!tree.fitted_) throwLogic("ModelState::describe: model is not fitted");
  const std::vector<std::uint32_t>& widths = tree.numClassesPerOutput_;
  // One width per output and one entry of class counts per node, checked before the loop below
  // indexes by node.
  if (widths.size() != tree.numOutputs_ || tree.classCounts_.size() != tree.nodes_.size()) {
    throwShape("the class counts");
  }
  PlainRecord record = describeCommon({tree.nodes_, tree.childIndices_, tree.rootIndex_, tree.features_,
                                       tree.featureImportances_, tree.criterion_, tree.numOutputs_},
                                      kClassification);
  record.set("classes_per_output", PlainValue::ofIntegers(widen(widths)));
  std::vector<double> binCounts, classCounts;
  for (std::size_t i = 0; i < tree.nodes_.size(); ++i) {
    const ShapeFunctionNode& node = tree.nodes_[i];
    if (!node.isLeaf) {
      if (node.splitClassCounts.size() != node.binToPartition.size()) throwShape("node " + std::to_string(i));
      appendBinStats(node.splitClassCounts, widths, binCounts, i);
    }
    // A node's own counts are wrapped as a single bin so that the same function checks and writes
    // them. Leaves and internal nodes both have them, so this array is indexed by node, unlike the
    // bin counts.
    appendBinStats({tree.classCounts_[i]}, widths, classCounts, i);
  }
  record.set("bin_class_counts", PlainValue::ofReals(std::move(binCounts)));
  record.set("class_counts", PlainValue::ofReals(std::move(classCounts)));
  return record;
}

PlainRecord ModelState::describe(const RegressionQuorvexTree& tree) {
  if (!tree.fitted_) throwLogic("ModelState::describe: model is not fitted");
  const std::size_t n = tree.nodes_.size();
  if (tree.leafPredictions_.size() != n || tree.leafRegressionStats_.size() != n || tree.leafNumSamples_.size() != n) {
    throwShape("the node statistics");
  }
  PlainRecord record = describeCommon({tree.nodes_, tree.childIndices_, tree.rootIndex_, tree.features_,
                                       tree.featureImportances_, tree.criterion_, tree.numOutputs_},
                                      kRegression);
  // Decides whether the criterion keeps regression sums. If not, the two statistics arrays are
  // still written, but empty, and restore expects length 0 for them.
  const bool squared = keepsRegressionSums(tree.criterion_);
  // Each output has two values per bin and per node when sums are kept.
  const std::vector<std::uint32_t> widths(tree.numOutputs_, 2);
  const std::size_t statsWidth = squared ? 2 * tree.numOutputs_ : 0;
  std::vector<double> binStats, predictions, stats;
  for (std::size_t i = 0; i < n; ++i) {
    const ShapeFunctionNode& node = tree.nodes_[i];
    if (!node.isLeaf && squared) {
      if (node.splitLeafStats.size() != node.binToPartition.size()) throwShape("node " + std::to_string(i));
      appendBinStats(node.splitLeafStats, widths, binStats, i);
    }
    // Statistics under a criterion that keeps none would be dropped silently from the record, so
    // they are treated as a broken model instead.
    if (!node.isLeaf && !squared && !node.splitLeafStats.empty()) throwShape("node " + std::to_string(i));
    if (tree.leafPredictions_[i].size() != tree.numOutputs_ || tree.leafRegressionStats_[i].size() != statsWidth) {
      throwShape("the statistics of node " + std::to_string(i));
    }
    predictions.insert(predictions.end(), tree.leafPredictions_[i].begin(), tree.leafPredictions_[i].end());
    // Widening float to double is exact, which is what lets restore insist on single precision
    // values.
    stats.insert(stats.end(), tree.leafRegressionStats_[i].begin(), tree.leafRegressionStats_[i].end());
  }
  record.set("bin_stats", PlainValue::ofReals(std::move(binStats)));
  record.set("predictions", PlainValue::ofReals(std::move(predictions)));
  record.set("regression_stats", PlainValue::ofReals(std::move(stats)));
  record.set("num_samples", PlainValue::ofIntegers(widen(tree.leafNumSamples_)));
  return record;
}

template <typename Tree>
void ModelState::finishRestore(Tree& tree) {
  // The restored discretizers adopted copies of the nodes' bin summaries for training-time
  // reads; a fitted model keeps only the nodes' own.
  tree.releaseTrainingData();
  // Runs after installCommon has moved the nodes in, and before the estimator is marked as fitted.
  tree.compilePrediction();
  tree.fitted_ = true;
}

template <typename Tree, typename Common>
void ModelState::installCommon(Tree& tree, Common& common) {
  // Moves the parts out, so the caller must have finished with the nodes, offsets and features of
  // the common model before this call.
  tree.nodes_ = std::move(common.nodes);
  tree.childIndices_ = std::move(common.childIndices);
  tree.rootIndex_ = 0;
  tree.features_ = std::move(common.features);
  tree.featureImportances_ = std::move(common.featureImportances);
  // The record holds finished importances but no gains or sample weights, so what an earlier fit
  // left in this estimator is cleared rather than mixed with the restored tree.
  tree.importanceGains_.reset();
  tree.totalImportanceGain_ = 0.0;
  tree.sampleWeights_.reset();
  tree.numOutputs_ = common.numOutputs;
}

void ModelState::restore(ClassificationQuorvexTree& tree, const PlainReader& model) {
  CommonModel common = readCommon(model, kClassification, tree.criterion_, tree.numPartitions_);
  const std::size_t n = common.nodes.size();

  std::vector<std::uint32_t> widths = model.indices("classes_per_output", kMaxIndex);
  requireLength(model, "classes_per_output", widths.size(), common.numOutputs);
  // The estimator's class counts: one for every output, or one per output.
  const std::vector<std::uint32_t>& numClasses = tree.numClasses_;
  // A single class count applies to all outputs: {3} accepts the widths {3, 3}, while {3, 2}
  // accepts only {3, 2}.
  const bool matches = numClasses.size() == 1 ? std::all_of(widths.begin(), widths.end(),
                                                            [&](std::uint32_t c) { return c == numClasses[0]; })
                                              : widths == numClasses;
  if (!matches) model.fail("classes_per_output", "does not match the estimator's num_classes");
  const Wide stride = std::accumulate(widths.begin(), widths.end(), Wide{0});

  std::vector<double> binWeights;
  std::vector<std::uint32_t> binSampleCounts;
  readBinSummaries(model, common, binWeights, binSampleCounts);
  std::vector<double> binCounts = realsOfLength(model, "bin_class_counts", stride * common.totalBins);
  // As there is at least one node, this length check also caps the sum of the widths by an array
  // really present, before the slices below allocate by them.
  const std::vector<double> classCounts = realsOfLength(model, "class_counts", stride * n);

  // Runs once per internal node; the copy on the node is what a later describe writes out again.
  restoreDiscretizers(model, tree.criterion_, common, binWeights, binSampleCounts, [&](ShapeFunctionNode& node) {
    BinStats perBin = sliceBinStats(binCounts, common.binOffset[node.id], node.binToPartition.size(), widths);
    node.splitClassCounts = perBin;
    return perBin;
  });
  std::vector<std::vector<std::vector<double>>> counts(n);
  // Each node is read as one bin at index i, and front() takes that bin's list of outputs.
  for (std::size_t i = 0; i < n; ++i) counts[i] = sliceBinStats(classCounts, i, 1, widths).front();

  // Has to follow the last read: a key first read below this call would still count as unread.
  model.rejectUnread();

  // Nothing below throws: the estimator changes only once everything is read.
  installCommon(tree, common);
  tree.numClassesPerOutput_ = std::move(widths);
  tree.classCounts_ = std::move(counts);
  finishRestore(tree);
}

void ModelState::restore(RegressionQuorvexTree& tree, const PlainReader& model) {
  CommonModel common = readCommon(model, kRegression, tree.criterion_, tree.numPartitions_);
  const std::size_t n = common.nodes.size();
  const bool squared = keepsRegressionSums(tree.criterion_);
  // Values per node and per bin: 2 for each output, or 0 when the criterion keeps no sums, which
  // makes both expected lengths 0.
  const Wide statsWidth = squared ? Wide{2} * common.numOutputs : 0;

  // Read first: its length bounds the output count before anything is sized by it.
  const std::vector<double> predictions = realsOfLength(model, "predictions", Wide{common.numOutputs} * n);
  const std::vector<std::uint32_t> widths(common.numOutputs, 2);
  std::vector<double> binWeights;
  std::vector<std::uint32_t> binSampleCounts;
  readBinSummaries(model, common, binWeights, binSampleCounts);
  const std::vector<double> binStats = realsOfLength(model, "bin_stats", statsWidth * common.totalBins);
  const std::vector<double> stats = realsOfLength(model, "regression_stats", statsWidth * n);
  for (std::size_t j = 0; j < stats.size(); ++j) {
    // Kept in single precision: a value that a float does not hold exactly was not written by describe.
    if (!holdsAsFloat(stats[j])) {
      model.fail("regression_stats", "entry " + std::to_string(j) + " is not a single precision value");
    }
  }
  std::vector<std::uint32_t> numSamples = ofLength(model, "num_samples", kMaxIndex, n);

  restoreDiscretizers(model, tree.criterion_, common, binWeights, binSampleCounts, [&](ShapeFunctionNode& node) {
    // Leaves the node's statistics empty as well, the state describe demands for such a criterion.
    if (!squared) return BinStats{};
    BinStats perBin = sliceBinStats(binStats, common.binOffset[node.id], node.binToPartition.size(), widths);
    node.splitLeafStats = perBin;
    return perBin;
  });
  const std::size_t outputs = common.numOutputs;
  const auto width = static_cast<std::size_t>(statsWidth);
  std::vector<std::vector<double>> leafPredictions(n);
  std::vector<std::vector<float>> leafStats(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Predictions are stored for internal nodes too, so node i is found directly: with 2 outputs,
    // node 3 owns entries 6 and 7.
    leafPredictions[i].assign(predictions.begin() + i * outputs, predictions.begin() + (i + 1) * outputs);
    // The narrowing is exact, since each entry passed holdsAsFloat above.
    for (std::size_t j = 0; j < width; ++j) leafStats[i].push_back(static_cast<float>(stats[i * width + j]));
  }

  model.rejectUnread();

  // Nothing below throws: the estimator changes only once everything is read.
  installCommon(tree, common);
  tree.leafPredictions_ = std::move(leafPredictions);
  tree.leafRegressionStats_ = std::move(leafStats);
  tree.leafNumSamples_ = std::move(numSamples);
  finishRestore(tree);
}

}  // namespace qvx
