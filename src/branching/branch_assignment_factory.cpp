// Chooses the branch-assignment class for a criterion; for absolute error the backend is the
// caller's choice.
#include "branching/branch_assignment_factory.hpp"

#include <stdexcept>

#include "branching/absolute_error_branch_assignment.hpp"
#include "branching/leaf_aggregate.hpp"
#include "common/errors.hpp"

namespace qvx {
// Builds the absolute-error assignment from raw target values and weights; the flat statistics are
// accepted but not read. The result keeps references to the assignments, weights, counts and both
// value lists, so the caller must keep them alive as long as the returned object.
std::unique_ptr<BranchAssignment> makeBranchAssignment(
    Criterion criterion, std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<double>>& /*flatLeafStats*/, const std::vector<double>& leafWeights,
    const std::vector<std::uint32_t>& leafSampleCounts, const std::vector<std::vector<std::vector<float>>>* maeLeafYs,
    const std::vector<std::vector<float>>* maeLeafWs, MaeBackend backend) {
  switch (criterion) {
    // These four are built from per-bin statistics by the other overload, so they are refused here
    // whatever the backend.
    case Criterion::Entropy:
    case Criterion::Gini:
    case Criterion::SquaredError:
    case Criterion::Poisson:
      throwInvalid(
          "makeBranchAssignment: SquaredError/Entropy/Gini require nested leaf stats (use the nested-stats overload)");
    case Criterion::AbsoluteError:
      break;
    default:
      throwInvalid("makeBranchAssignment: unsupported learning criterion");
  }
  // Both pointers are dereferenced below for every backend, so they are checked once before the
  // choice.
  if (maeLeafYs == nullptr || maeLeafWs == nullptr) {
    throwInvalid("makeBranchAssignment(AbsoluteError): maeLeafYs and maeLeafWs required");
  }
  switch (backend) {
    case MaeBackend::Sort:
      return std::make_unique<AbsoluteErrorBranchAssignmentSort>(assignments, numPartitions, *maeLeafYs, *maeLeafWs,
                                                                 leafWeights, leafSampleCounts);
    case MaeBackend::Bst:
      return std::make_unique<AbsoluteErrorBranchAssignmentBst>(assignments, numPartitions, *maeLeafYs, *maeLeafWs,
                                                                leafWeights, leafSampleCounts);
    // Any backend value other than Sort and Bst gets the merged sorted lists.
    default:
      return std::make_unique<AbsoluteErrorBranchAssignment>(assignments, numPartitions, *maeLeafYs, *maeLeafWs,
                                                             leafWeights, leafSampleCounts);
  }
}

// Builds the assignments that work from per-bin statistics. The two classification criteria take
// their output count from classesPerOutput and ignore numOutputs; the other two do the reverse.
std::unique_ptr<BranchAssignment> makeBranchAssignment(Criterion criterion, std::vector<std::uint32_t>& assignments,
                                                       std::uint32_t numPartitions, const BinStats& leafStats,
                                                       const std::vector<double>& leafWeights,
                                                       const std::vector<std::uint32_t>& leafSampleCounts,
                                                       const std::vector<std::uint32_t>& classesPerOutput,
                                                       std::uint32_t numOutputs) {
  using namespace leaf_aggregate;
  switch (criterion) {
    case Criterion::Entropy:
      // The length of classesPerOutput is the number of outputs, so an empty list would mean none.
      // Class counts {3, 2} stand for two outputs.
      if (classesPerOutput.empty()) {
        throwInvalid("makeBranchAssignment(Entropy): classesPerOutput must be non-empty");
      }
      return std::make_unique<EntropyBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                       leafSampleCounts,
                                                       static_cast<std::uint32_t>(classesPerOutput.size()));
    case Criterion::Gini:
      // Same precondition as for entropy, with a message of its own to name the criterion.
      if (classesPerOutput.empty()) {
        throwInvalid("makeBranchAssignment(Gini): classesPerOutput must be non-empty");
      }
      return std::make_unique<GiniBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                    leafSampleCounts,
                                                    static_cast<std::uint32_t>(classesPerOutput.size()));
    // Here numOutputs is passed on unchecked, and classesPerOutput may be empty.
    case Criterion::SquaredError:
      return std::make_unique<SquaredErrorBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                            leafSampleCounts, numOutputs);
    case Criterion::Poisson:
      return std::make_unique<PoissonBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                       leafSampleCounts, numOutputs);
    // AbsoluteError ends up here, because it needs the individual target values that the first
    // overload takes.
    default:
      throwInvalid(
          "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini only");
  }
}

}  // namespace qvx
