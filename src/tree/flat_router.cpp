// Compiling a fitted node array into the flat router, and routing samples through it with the
// same comparisons as the discretizers' own routing.
#include "tree/flat_router.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/constants.hpp"
#include "discretizers/routing_description.hpp"

namespace qvx {
namespace {

// First position of `column` among the routing columns, or `count` when absent (routing looks
// columns up the same way).
std::uint32_t positionOf(const IndexColumn& routing, std::uint32_t column) {
  std::uint32_t position = 0;
  while (position < routing.n_elem && routing[position] != column) ++position;
  return position;
}

}  // namespace

std::unique_ptr<const FlatRouter> FlatRouter::compile(const std::vector<ShapeFunctionNode>& nodes,
                                                      const std::vector<std::vector<std::uint32_t>>& childIndices,
                                                      std::uint32_t rootIndex,
                                                      const std::vector<FeatureInfo>& features) {
  if (nodes.empty() || rootIndex >= nodes.size() || childIndices.size() != nodes.size()) return nullptr;
  auto router = std::unique_ptr<FlatRouter>(new FlatRouter());
  FlatRouter& out = *router;
  out.root_ = rootIndex;
  out.nodes_.resize(nodes.size());
  // Every leaf reads column 0 (and searches no bound), so X needs a row even for a lone leaf.
  out.requiredRows_ = 1;
  const FlatBounds::List noBounds = out.bounds_.add(nullptr, 0);
  try {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const ShapeFunctionNode& node = nodes[i];
      Node& flat = out.nodes_[i];
      if (node.isLeaf) {
        flat.kind = Kind::Thresholds;
        flat.numBins = 1;
        flat.bounds = noBounds;
        flat.binChildBegin = static_cast<std::uint32_t>(out.binChild_.size());
        out.binChild_.insert(out.binChild_.end(), 2, static_cast<std::uint32_t>(i));
        continue;
      }
      const IndexColumn& routing = node.routingFeatures;
      if (routing.n_elem == 0 || !node.innerDiscretizer || node.binToPartition.empty()) return nullptr;
      const InnerDiscretizer& discretizer = *node.innerDiscretizer;
      const std::uint32_t numBins = discretizer.numBins();
      if (numBins == 0 || numBins > node.binToPartition.size()) return nullptr;
      const std::vector<std::uint32_t>& children = childIndices[i];
      flat.numBins = numBins;
      flat.binChildBegin = static_cast<std::uint32_t>(out.binChild_.size());
      for (std::uint32_t b = 0; b < numBins; ++b) {
        const std::uint32_t partition = node.binToPartition[b];
        if (partition >= children.size() || children[partition] >= nodes.size()) return nullptr;
        out.binChild_.push_back(children[partition]);
      }
      for (const std::uint32_t column : routing) out.requiredRows_ = std::max(out.requiredRows_, column + 1);
      flat.columnsBegin = static_cast<std::uint32_t>(out.columns_.size());
      flat.numColumns = static_cast<std::uint32_t>(routing.n_elem);
      out.columns_.insert(out.columns_.end(), routing.begin(), routing.end());

      RoutingDescription description = describeRouting(discretizer);
      switch (description.shape) {
        case RoutingDescription::Shape::Thresholds: {
          const std::vector<double>& bounds = description.thresholds;
          if (bounds.empty() || bounds.size() + 1 != numBins) return nullptr;
          // Consecutive bins that lead to the same child are one interval for prediction: only
          // the bounds where the child changes are kept, each with the child below it, and the
          // child of the last bin (non-finite values, and values beyond every bound) after them.
          // The lower bound over the kept bounds finds the interval of the bin the full search
          // would find, so the leaf is the same.
          const std::uint32_t* binChild = out.binChild_.data() + flat.binChildBegin;
          std::vector<double> kept;
          std::vector<std::uint32_t> runChild;
          flat.kind = Kind::Thresholds;
          flat.column = routing[0];
          for (std::size_t b = 0; b < bounds.size(); ++b) {
            // The search needs ascending bounds with an order: anything else routes node by node.
            if (std::isnan(bounds[b]) || (b > 0 && !(bounds[b - 1] <= bounds[b]))) return nullptr;
            if (b + 1 < bounds.size() && binChild[b] == binChild[b + 1]) continue;
            kept.push_back(bounds[b]);
            runChild.push_back(binChild[b]);
          }
          // Non-finite values go where values beyond every bound go: the last bin.
          runChild.insert(runChild.end(), 2, binChild[numBins - 1]);
          flat.count = static_cast<std::uint32_t>(kept.size());
          flat.bounds = out.bounds_.add(kept.data(), kept.size());
          out.binChild_.resize(flat.binChildBegin);
          out.binChild_.insert(out.binChild_.end(), runChild.begin(), runChild.end());
          break;
        }
        case RoutingDescription::Shape::CategoryChain: {
          if (description.chainEndBin >= numBins) return nullptr;
          flat.kind = Kind::CategoryChain;
          flat.begin = static_cast<std::uint32_t>(out.links_.size());
          flat.count = static_cast<std::uint32_t>(description.chain.size());
          flat.chainEndBin = description.chainEndBin;
          for (const CategoryLink& link : description.chain) {
            const std::uint32_t position = positionOf(routing, link.column);
            if (position == routing.n_elem || link.bin >= numBins) return nullptr;
            out.links_.push_back({position, link.bin});
          }
          break;
        }
        case RoutingDescription::Shape::PairTree: {
          if (node.features.size() != 2 || node.features[0] >= features.size() || node.features[1] >= features.size()) {
            return nullptr;
          }
          const FeatureInfo& first = features[node.features[0]];
          const FeatureInfo& second = features[node.features[1]];
          if (first.columns.n_elem + second.columns.n_elem != routing.n_elem) return nullptr;
          flat.kind = Kind::PairTree;
          flat.axisOffsets[1] = static_cast<std::uint32_t>(first.columns.n_elem);
          flat.axisOffsets[2] = static_cast<std::uint32_t>(routing.n_elem);
          flat.axisCategorical[0] = first.kind == kCategoricalFeature;
          flat.axisCategorical[1] = second.kind == kCategoricalFeature;
          flat.begin = static_cast<std::uint32_t>(out.pairNodes_.size());
          flat.count = static_cast<std::uint32_t>(description.pairTree.size());
          for (const PairTreeNode& inner : description.pairTree) {
            PairNode pair;
            pair.bin = inner.bin;
            if (inner.isLeaf) {
              if (inner.bin >= numBins) return nullptr;
            } else {
              if (inner.axis > 1 || flat.axisOffsets[inner.axis] == flat.axisOffsets[inner.axis + 1]) return nullptr;
              pair.categorySplit = inner.kind == kCategorySplit;
              pair.axis = inner.axis;
              pair.position = positionOf(routing, inner.column);
              if (pair.position == routing.n_elem) return nullptr;
              pair.row = routing[pair.position];
              pair.threshold = inner.threshold;
              pair.next[0] = inner.left;
              pair.next[1] = inner.right;
              pair.next[2] = inner.missing;
              const bool singleContinuousColumn = !flat.axisCategorical[inner.axis] &&
                                                  flat.axisOffsets[inner.axis] == pair.position &&
                                                  flat.axisOffsets[inner.axis + 1] == pair.position + 1;
              pair.step = !pair.categorySplit && singleContinuousColumn ? PairStep::Threshold : PairStep::General;
            }
            out.pairNodes_.push_back(pair);
          }
          break;
        }
        case RoutingDescription::Shape::Other:
          flat.kind = Kind::Generic;
          flat.begin = static_cast<std::uint32_t>(out.generic_.size());
          out.generic_.push_back(node.innerDiscretizer);
          break;
      }
    }
  } catch (const std::exception&) {
    // An untrained discretizer or an unreadable description: left to the node-by-node router.
    return nullptr;
  }
  out.inlinePairTrees();
  out.bounds_.seal();
  return router;
}

void FlatRouter::inlinePairTrees() {
  const std::size_t compiled = nodes_.size();
  for (std::size_t i = 0; i < compiled; ++i) {
    if (nodes_[i].kind != Kind::PairTree) continue;
    const Node pair = nodes_[i];
    const PairNode* const tree = pairNodes_.data() + pair.begin;
    bool inlinable = pair.count > 0 && tree[0].step == PairStep::Threshold;
    for (std::uint32_t k = 0; inlinable && k < pair.count; ++k) {
      if (tree[k].step == PairStep::General) inlinable = false;
      if (tree[k].step != PairStep::Threshold) continue;
      if (std::isnan(tree[k].threshold)) inlinable = false;  // `value <= NaN` has no bound to stand for it
      for (const std::uint32_t next : tree[k].next) inlinable = inlinable && next < pair.count;
    }
    if (!inlinable) continue;
    // The pair root takes the place of the pair node, so its parents lead to it unchanged; the
    // other steps are new nodes, and a step's pair leaf is the child its bin leads to.
    std::vector<std::uint32_t> ids(pair.count, 0);
    auto nextId = static_cast<std::uint32_t>(nodes_.size());
    for (std::uint32_t k = 0; k < pair.count; ++k) {
      if (tree[k].step == PairStep::Threshold) ids[k] = k == 0 ? static_cast<std::uint32_t>(i) : nextId++;
    }
    nodes_.resize(nextId);
    for (std::uint32_t k = 0; k < pair.count; ++k) {
      const PairNode& inner = tree[k];
      if (inner.step != PairStep::Threshold) continue;
      Node step;
      step.kind = Kind::Thresholds;
      step.numBins = 2;
      step.column = inner.row;
      step.count = 1;
      step.bounds = bounds_.add(&inner.threshold, 1);
      step.binChildBegin = static_cast<std::uint32_t>(binChild_.size());
      // Left when not above the threshold (no bound below the value), right above it, and the
      // missing side for a value that is not finite.
      for (const std::uint32_t next : inner.next) {
        const std::uint32_t target =
            tree[next].step == PairStep::Leaf ? binChild_[pair.binChildBegin + tree[next].bin] : ids[next];
        binChild_.push_back(target);
      }
      nodes_[ids[k]] = step;
    }
  }
}

std::uint32_t FlatRouter::intervalOf(const Node& node, float value) const {
  if (!std::isfinite(value)) return node.count + 1;
  // The discretizer's lower bound: the first bound not below the value.
  return bounds_.countBelow(node.bounds, value);
}

std::uint32_t FlatRouter::pairBinOf(const Node& node, const float* sample) const {
  const PairNode* tree = pairNodes_.data() + node.begin;
  const std::uint32_t* columns = columns_.data() + node.columnsBegin;
  std::uint32_t index = 0;
  while (true) {
    const PairNode& inner = tree[index];
    if (inner.step == PairStep::Threshold) {
      // Missing when not finite, else left when not above the threshold (NaN is missing first).
      const float d = sample[inner.row];
      const std::uint32_t side = d <= inner.threshold ? 0u : 1u;
      index = inner.next[std::isfinite(d) ? side : 2u];
      continue;
    }
    if (inner.step == PairStep::Leaf) return inner.bin;
    const std::uint32_t begin = node.axisOffsets[inner.axis];
    const std::uint32_t end = node.axisOffsets[inner.axis + 1];
    bool missing = true;
    if (node.axisCategorical[inner.axis]) {
      for (std::uint32_t p = begin; p < end; ++p) {
        if (isActiveCategory(sample[columns[p]])) {
          missing = false;
          break;
        }
      }
    } else {
      missing = !std::isfinite(sample[columns[begin]]);
    }
    if (missing) {
      index = inner.next[2];
      continue;
    }
    const float d = sample[inner.row];
    if (inner.categorySplit) {
      index = inner.next[isActiveCategory(d) ? 1 : 0];
    } else {
      index = inner.next[d <= inner.threshold ? 0 : 1];
    }
  }
}

std::uint32_t FlatRouter::binOf(const Node& node, const float* sample, std::vector<float>& values) const {
  switch (node.kind) {
    case Kind::Thresholds:
      return intervalOf(node, sample[node.column]);
    case Kind::CategoryChain: {
      const std::uint32_t* columns = columns_.data() + node.columnsBegin;
      bool anyActive = false;
      for (std::uint32_t p = 0; p < node.numColumns; ++p) {
        if (isActiveCategory(sample[columns[p]])) {
          anyActive = true;
          break;
        }
      }
      if (!anyActive) return node.numBins - 1;
      const Link* links = links_.data() + node.begin;
      for (std::uint32_t t = 0; t < node.count; ++t) {
        if (isActiveCategory(sample[columns[links[t].position]])) return links[t].bin;
      }
      return node.chainEndBin;
    }
    case Kind::PairTree:
      return pairBinOf(node, sample);
    case Kind::Generic: {
      const std::uint32_t* columns = columns_.data() + node.columnsBegin;
      values.resize(node.numColumns);
      for (std::uint32_t p = 0; p < node.numColumns; ++p) values[p] = sample[columns[p]];
      try {
        return std::min(generic_[node.begin]->binForValues(values), node.numBins);
      } catch (const FitInterrupted&) {
        throw;
      } catch (const std::exception&) {
        return node.numBins;
      }
    }
    case Kind::Leaf:
      break;
  }
  return node.numBins;
}

bool FlatRouter::route(const FloatMatrix& X, arma::uword first, arma::uword count, std::uint32_t* leaves,
                       StopPoller& stop) const {
  // Samples walk down in blocks, one level per pass over the block: the walks of different
  // samples are independent, so their loads overlap instead of waiting on each other, and the
  // block's columns of X stay in cache until every one of them has reached its leaf.
  constexpr arma::uword kBlock = 64;
  std::vector<float> values;
  const Node* nodes = nodes_.data();
  const std::uint32_t* binChild = binChild_.data();
  std::uint32_t current[kBlock];
  for (arma::uword start = 0; start < count; start += kBlock) {
    const arma::uword size = std::min<arma::uword>(kBlock, count - start);
    stop.advance(size);
    const float* block = X.colptr(first + start);
    const arma::uword stride = X.n_rows;
    for (arma::uword i = 0; i < size; ++i) current[i] = root_;
    // A sample at its leaf steps to that leaf again (leaves are bound-less Thresholds nodes), so
    // the pass has no branch on whether a sample is still moving; it ends when none moved.
    bool moved = true;
    while (moved) {
      moved = false;
      for (arma::uword i = 0; i < size; ++i) {
        const Node& node = nodes[current[i]];
        const float* sample = block + i * stride;
        std::uint32_t bin;
        if (node.kind == Kind::Thresholds) {
          bin = intervalOf(node, sample[node.column]);
        } else {
          bin = binOf(node, sample, values);
          if (bin >= node.numBins) return false;
        }
        const std::uint32_t next = binChild[node.binChildBegin + bin];
        moved |= next != current[i];
        current[i] = next;
      }
    }
    std::copy(current, current + size, leaves + start);
  }
  return true;
}

}  // namespace qvx
