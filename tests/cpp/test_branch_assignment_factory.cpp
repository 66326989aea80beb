// makeBranchAssignment: the class built for every criterion and absolute-error backend,
// its own error messages, and constructor failures passing through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "branching/absolute_error_branch_assignment.hpp"
#include "branching/branch_assignment_factory.hpp"
#include "branching/leaf_aggregate.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

// Two bins of one output.
struct Bins {
  // Each bin forms its own partition, so the objective of a built assignment is the weighted mean
  // of the two bin impurities. stats and flat hold the same numbers in the nested and the flat
  // shape, one for each overload, and a bin's weight of 3 is the sum 1 + 2 or 3 + 0.
  std::vector<std::uint32_t> assignments{0, 1};
  BinStats stats{{{1.0, 2.0}}, {{3.0, 0.0}}};
  std::vector<std::vector<double>> flat{{1.0, 2.0}, {3.0, 0.0}};
  std::vector<double> weights{3.0, 3.0};
  std::vector<std::uint32_t> counts{3, 3};
  // Indexed by bin, then output, then sample. ws has no output level and gives one weight per
  // sample.
  std::vector<std::vector<std::vector<float>>> ys{{{1.0f, 2.0f, 2.0f}}, {{0.0f, 0.0f, 5.0f}}};
  std::vector<std::vector<float>> ws{{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
};

// The factory's own checks are expected as std::invalid_argument, which tells them apart from the
// std::runtime_error that the constructors throw in ConstructorFailuresPassThrough.
template <typename F>
void expectInvalidArgument(F&& f, const std::string& message, const std::string& where) {
  qvx::testing::expectError<std::invalid_argument>(f, message, where);
}

TEST(MakeBranchAssignment, AbsoluteErrorOverloadMessages) {
  Bins b;
  const std::string nested =
      "makeBranchAssignment: SquaredError/Entropy/Gini require nested leaf stats (use the nested-stats overload)";
  struct Case {
    Criterion criterion;
    bool withLists;
    std::string message;
  };
  // The first four rows supply both lists, so the criterion alone must cause the failure. The last
  // row has a supported criterion and fails only because the lists are absent.
  const Case cases[] = {
      {Criterion::Gini, true, nested},
      {Criterion::Entropy, true, nested},
      {Criterion::SquaredError, true, nested},
      {static_cast<Criterion>(3), true, "makeBranchAssignment: unsupported learning criterion"},
      {Criterion::AbsoluteError, false, "makeBranchAssignment(AbsoluteError): maeLeafYs and maeLeafWs required"},
  };
  for (const Case& c : cases) {
    expectInvalidArgument(
        [&] {
          makeBranchAssignment(c.criterion, b.assignments, 2, b.flat, b.weights, b.counts,
                               c.withLists ? &b.ys : nullptr, c.withLists ? &b.ws : nullptr);
        },
        c.message, "criterion " + std::to_string(static_cast<int>(c.criterion)));
  }
  // The table passes both lists or neither. Here only the weights are missing, so testing
  // maeLeafYs alone would not satisfy this call.
  expectInvalidArgument(
      [&] { makeBranchAssignment(Criterion::AbsoluteError, b.assignments, 2, b.flat, b.weights, b.counts, &b.ys,
                                 nullptr); },
      "makeBranchAssignment(AbsoluteError): maeLeafYs and maeLeafWs required", "weights absent");
}

TEST(MakeBranchAssignment, NestedOverloadMessages) {
  Bins b;
  struct Case {
    Criterion criterion;
    std::vector<std::uint32_t> classes;
    std::string message;
  };
  const std::string only = "makeBranchAssignment: nested leaf stats overload supports SquaredError/Entropy/Gini only";
  // The first two rows pass a usable class list, so they can fail only on the criterion. The other
  // two have a supported criterion and fail on the empty list, with the criterion named in the
  // message.
  const Case cases[] = {
      {Criterion::AbsoluteError, {2}, only},
      {static_cast<Criterion>(3), {2}, only},
      {Criterion::Entropy, {}, "makeBranchAssignment(Entropy): classesPerOutput must be non-empty"},
      {Criterion::Gini, {}, "makeBranchAssignment(Gini): classesPerOutput must be non-empty"},
  };
  for (const Case& c : cases) {
    expectInvalidArgument(
        [&] { makeBranchAssignment(c.criterion, b.assignments, 2, b.stats, b.weights, b.counts, c.classes, 1); },
        c.message, "criterion " + std::to_string(static_cast<int>(c.criterion)));
  }
}

TEST(MakeBranchAssignment, NestedOverloadBuildsTheMatchingAggregation) {
  using namespace leaf_aggregate;
  Bins b;
  // The explicit output count of 7 is a decoy: {2} has one entry, so numOutputs() must be 1.
  auto entropy = makeBranchAssignment(Criterion::Entropy, b.assignments, 2, b.stats, b.weights, b.counts, {2}, 7);
  // typeid of the dereferenced pointer compares the exact dynamic type, where a dynamic_cast would
  // also accept a derived class.
  EXPECT_EQ(typeid(*entropy), typeid(EntropyBranchAssignment));
  EXPECT_EQ(dynamic_cast<const EntropyBranchAssignment&>(*entropy).numOutputs(), 1u) << "outputs from classes";
  // Bin 0 is (1, 2): entropy of (1/3, 2/3); bin 1 is pure.
  EXPECT_NEAR(entropy->objective(), 0.5 * (std::log2(3.0) - 2.0 / 3.0), 1e-12);

  // Bin 0 has impurity 1 - 1/9 - 4/9 = 4/9 and bin 1 has 0. Both weigh 3, hence the factor 0.5.
  auto gini = makeBranchAssignment(Criterion::Gini, b.assignments, 2, b.stats, b.weights, b.counts, {2}, 7);
  EXPECT_EQ(typeid(*gini), typeid(GiniBranchAssignment));
  EXPECT_NEAR(gini->objective(), 0.5 * (4.0 / 9.0), 1e-12);

  // Squared error takes the explicit output count and never reads classesPerOutput.
  auto squared = makeBranchAssignment(Criterion::SquaredError, b.assignments, 2, b.stats, b.weights, b.counts, {}, 1);
  EXPECT_EQ(typeid(*squared), typeid(SquaredErrorBranchAssignment));
  EXPECT_EQ(dynamic_cast<const SquaredErrorBranchAssignment&>(*squared).numOutputs(), 1u);
}

TEST(MakeBranchAssignment, ConstructorFailuresPassThrough) {
  Bins b;
  // One weight is left for two bins, and both calls below use this shortened vector. The factory
  // must let the constructor's exception out with its type and message unchanged.
  b.weights.pop_back();
  qvx::testing::expectError<std::runtime_error>(
      [&] { makeBranchAssignment(Criterion::Gini, b.assignments, 2, b.stats, b.weights, b.counts, {2}, 1); },
      "bin statistics must all be the same length", "makeBranchAssignment");
  qvx::testing::expectError<std::runtime_error>(
      [&] {
        makeBranchAssignment(Criterion::AbsoluteError, b.assignments, 2, b.flat, b.weights, b.counts, &b.ys, &b.ws);
      },
      "assignments, leafYs, leafWs, and leafWeights must have the same length", "makeBranchAssignment");
}

TEST(MakeBranchAssignment, AbsoluteErrorBackendIsTheCallersChoice) {
  struct Case {
    MaeBackend backend;
    // std::type_info cannot be copied, so the case holds a reference. The object behind a typeid
    // expression lives until the program ends, so the reference stays valid.
    const std::type_info& type;
  };
  const Case cases[] = {{MaeBackend::MergedLists, typeid(AbsoluteErrorBranchAssignment)},
                        {MaeBackend::Sort, typeid(AbsoluteErrorBranchAssignmentSort)},
                        {MaeBackend::Bst, typeid(AbsoluteErrorBranchAssignmentBst)}};
  for (const Case& c : cases) {
    // A fresh set for each backend keeps one assignment object from affecting the input of the
    // next. All three must agree on (1/3 + 5/3) / 2 = 1.
    Bins b;
    auto ba = makeBranchAssignment(Criterion::AbsoluteError, b.assignments, 2, b.flat, b.weights, b.counts, &b.ys,
                                   &b.ws, c.backend);
    const std::string where = "backend " + std::to_string(static_cast<int>(c.backend));
    EXPECT_EQ(typeid(*ba), c.type) << where;
    // Bin 0: median 2, deviation 1/3; bin 1: median 0, deviation 5/3.
    EXPECT_NEAR(ba->objective(), 0.5 * (1.0 / 3.0 + 5.0 / 3.0), 1e-6) << where;
  }
}

}  // namespace
}  // namespace qvx
