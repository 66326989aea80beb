// Chooses the branch-assignment class for a criterion; for absolute error the backend comes
// from QVXLEARN_MAE_BACKEND, read again at every call so a changed environment takes effect.
#include "branching/branch_assignment_factory.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "branching/absolute_error_branch_assignment.hpp"
#include "branching/leaf_aggregate.hpp"

namespace qvx {
namespace {

enum class MaeBackend { MergedLists, Sort, Bst };

// Exact, case-sensitive match: any other value (also "" and the all-capitals forms) is the default.
MaeBackend maeBackendFromEnvironment() {
  const char* value = std::getenv("QVXLEARN_MAE_BACKEND");
  if (value == nullptr) return MaeBackend::MergedLists;
  if (std::strcmp(value, "sort") == 0 || std::strcmp(value, "Sort") == 0) return MaeBackend::Sort;
  if (std::strcmp(value, "bst") == 0 || std::strcmp(value, "Bst") == 0) return MaeBackend::Bst;
  return MaeBackend::MergedLists;
}

}  // namespace

std::unique_ptr<BranchAssignment> makeBranchAssignment(
    Criterion criterion, std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<double>>& /*flatLeafStats*/, const std::vector<double>& leafWeights,
    const std::vector<std::uint32_t>& leafSampleCounts, const std::vector<std::vector<std::vector<float>>>* maeLeafYs,
    const std::vector<std::vector<float>>* maeLeafWs) {
  switch (criterion) {
    case Criterion::Entropy:
    case Criterion::Gini:
    case Criterion::SquaredError:
      throw std::invalid_argument(
          "makeBranchAssignment: SquaredError/Entropy/Gini require nested leaf stats (use the nested-stats overload)");
    case Criterion::AbsoluteError:
      break;
    default:
      throw std::invalid_argument("makeBranchAssignment: unsupported learning criterion");
  }
  if (maeLeafYs == nullptr || maeLeafWs == nullptr) {
    throw std::invalid_argument("makeBranchAssignment(AbsoluteError): maeLeafYs and maeLeafWs required");
  }
  switch (maeBackendFromEnvironment()) {
    case MaeBackend::Sort:
      return std::make_unique<AbsoluteErrorBranchAssignmentSort>(assignments, numPartitions, *maeLeafYs, *maeLeafWs,
                                                                 leafWeights, leafSampleCounts);
    case MaeBackend::Bst:
      return std::make_unique<AbsoluteErrorBranchAssignmentBst>(assignments, numPartitions, *maeLeafYs, *maeLeafWs,
                                                                leafWeights, leafSampleCounts);
    default:
      return std::make_unique<AbsoluteErrorBranchAssignment>(assignments, numPartitions, *maeLeafYs, *maeLeafWs,
                                                             leafWeights, leafSampleCounts);
  }
}

std::unique_ptr<BranchAssignment> makeBranchAssignment(Criterion criterion, std::vector<std::uint32_t>& assignments,
                                                       std::uint32_t numPartitions, const BinStats& leafStats,
                                                       const std::vector<double>& leafWeights,
                                                       const std::vector<std::uint32_t>& leafSampleCounts,
                                                       const std::vector<std::uint32_t>& classesPerOutput,
                                                       std::uint32_t numOutputs) {
  using namespace leaf_aggregate;
  // The processor is made first and handed over as an owning pointer, so a failing
  // constructor releases it.
  switch (criterion) {
    case Criterion::Entropy:
      if (classesPerOutput.empty()) {
        throw std::invalid_argument("makeBranchAssignment(Entropy): classesPerOutput must be non-empty");
      }
      return std::make_unique<EntropyBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                       leafSampleCounts,
                                                       static_cast<std::uint32_t>(classesPerOutput.size()),
                                                       std::make_unique<EntropyProcessor>());
    case Criterion::Gini:
      if (classesPerOutput.empty()) {
        throw std::invalid_argument("makeBranchAssignment(Gini): classesPerOutput must be non-empty");
      }
      return std::make_unique<GiniBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                    leafSampleCounts,
                                                    static_cast<std::uint32_t>(classesPerOutput.size()),
                                                    std::make_unique<GiniProcessor>());
    case Criterion::SquaredError:
      return std::make_unique<SquaredErrorBranchAssignment>(assignments, numPartitions, leafStats, leafWeights,
                                                            leafSampleCounts, numOutputs,
                                                            std::make_unique<SquaredErrorProcessor>());
    default:
      throw std::invalid_argument(
          "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini only");
  }
}

}  // namespace qvx
