// The discretizer factories: which discretizer each kind and criterion gives, the order of
// their checks and their messages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "discretizers/univariate_splitter.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

// Table-driven checks of the two discretizer factories. Each row pairs an input kind and a
// criterion with either a predicate on the concrete type or the message of the expected
// std::invalid_argument. Rows that succeed also pass through a shared check that the new object is
// still untrained. Both factories look at the kind first, and only then does the chosen branch
// judge the criterion, so rows with two bad arguments pin down which message wins.
const auto kNumeric = DiscretizerInputKind::Numeric;
const auto kCategorical = DiscretizerInputKind::Categorical;
const auto kUnknownKind = static_cast<DiscretizerInputKind>(2);
// Refused by numeric classification and by categorical regression alike, so a value that neither
// supports must end in an error and not in a default choice.
const auto kNotACriterion = static_cast<Criterion>(3);

// Casting a pointer gives null on a mismatch, where a reference cast would throw. Taking the
// common base gives every instantiation the same signature, so classification and regression rows
// can share one predicate type.
template <typename Concrete>
bool builtAs(const InnerDiscretizerBase& discretizer) {
  return dynamic_cast<const Concrete*>(&discretizer) != nullptr;
}

// A factory must only construct: no leaves yet, and reading leaf samples has to throw, not return
// an empty result.
void expectUntrained(const InnerDiscretizer& discretizer, const std::string& context) {
  EXPECT_FALSE(discretizer.isTrained()) << context;
  EXPECT_EQ(discretizer.numLeaves(), 0u) << context;
  qvx::testing::expectError<std::runtime_error>([&] { (void)discretizer.leafSamples(); },
                                                "Cannot use discretizer outputs without first training it",
                                                context + ": leafSamples before training");
}

struct Case {
  const char* name;
  DiscretizerInputKind kind;
  Criterion criterion;
  // Its emptiness also selects the branch in the test loops, so a row meant to succeed must set
  // it.
  std::function<bool(const InnerDiscretizerBase&)> isExpectedType;  // empty when the factory must fail
  // Read only for rows that must fail.
  std::string message;
};

// Categorical input with a regression criterion is refused in the name of the categorical class,
// numeric input in the name of the factory. "kind 2 squared error" is wrong on both counts and
// must report the kind.
TEST(MakeClassificationDiscretizer, ChoosesByKindThenCriterion) {
  using Categorical = CategoricalClassificationDiscretizer;
  const Case cases[] = {
      {"categorical entropy", kCategorical, Criterion::Entropy, builtAs<Categorical>, ""},
      {"categorical gini", kCategorical, Criterion::Gini, builtAs<Categorical>, ""},
      {"categorical squared error", kCategorical, Criterion::SquaredError, nullptr,
       "CategoricalClassificationDiscretizer requires Gini or Entropy"},
      // The kind wins over the numeric branch's criterion message.
      {"categorical absolute error", kCategorical, Criterion::AbsoluteError, nullptr,
       "CategoricalClassificationDiscretizer requires Gini or Entropy"},
      {"kind 2 gini", kUnknownKind, Criterion::Gini, nullptr,
       "makeClassificationDiscretizer: unsupported DiscretizerInputKind"},
      {"kind 2 squared error", kUnknownKind, Criterion::SquaredError, nullptr,
       "makeClassificationDiscretizer: unsupported DiscretizerInputKind"},
      {"numeric gini", kNumeric, Criterion::Gini, builtAs<UnivariateClassificationDiscretizer<GiniSplitter>>, ""},
      {"numeric entropy", kNumeric, Criterion::Entropy, builtAs<UnivariateClassificationDiscretizer<EntropySplitter>>,
       ""},
      {"numeric squared error", kNumeric, Criterion::SquaredError, nullptr,
       "makeClassificationDiscretizer: numeric input requires Entropy or Gini"},
      {"numeric criterion 3", kNumeric, kNotACriterion, nullptr,
       "makeClassificationDiscretizer: numeric input requires Entropy or Gini"},
  };
  for (const Case& c : cases) {
    if (c.isExpectedType) {
      const std::unique_ptr<ClassificationDiscretizer> built = makeClassificationDiscretizer(c.criterion, c.kind);
      // Guards the dereferences below; a null result ends the whole test, leaving later rows
      // unchecked.
      ASSERT_NE(built, nullptr) << c.name;
      EXPECT_TRUE(c.isExpectedType(*built)) << c.name;
      expectUntrained(*built, c.name);
      // One categorical class serves both Gini and Entropy, so its type alone cannot show that the
      // criterion was passed on. Numeric discretizers carry it in their splitter type, which the
      // predicate has already checked, and skip this block.
      if (auto* categorical = dynamic_cast<const Categorical*>(built.get())) {
        EXPECT_EQ(categorical->criterion(), c.criterion) << c.name;
      }
    } else {
      // The call sits in a lambda so that the exception is raised inside expectError, where its
      // type and message can be compared.
      qvx::testing::expectError<std::invalid_argument>(
          [&] { (void)makeClassificationDiscretizer(c.criterion, c.kind); }, c.message, c.name);
    }
  }
}

// Mirrors the classification test with the accepted criteria swapped: SquaredError and
// AbsoluteError build, Gini and Entropy are refused for numeric input. "kind 2 entropy" is the row
// with two bad arguments, and again the kind is reported.
TEST(MakeRegressionDiscretizer, ChoosesByKindThenCriterion) {
  using Categorical = CategoricalRegressionDiscretizer;
  const Case cases[] = {
      {"categorical squared error", kCategorical, Criterion::SquaredError, builtAs<Categorical>, ""},
      {"categorical absolute error", kCategorical, Criterion::AbsoluteError, builtAs<Categorical>, ""},
      {"categorical gini", kCategorical, Criterion::Gini, nullptr,
       "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError"},
      {"categorical criterion 3", kCategorical, kNotACriterion, nullptr,
       "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError"},
      {"kind 2 squared error", kUnknownKind, Criterion::SquaredError, nullptr,
       "makeRegressionDiscretizer: unsupported DiscretizerInputKind"},
      {"kind 2 entropy", kUnknownKind, Criterion::Entropy, nullptr,
       "makeRegressionDiscretizer: unsupported DiscretizerInputKind"},
      {"numeric squared error", kNumeric, Criterion::SquaredError,
       builtAs<UnivariateRegressionDiscretizer<SquaredErrorSplitter>>, ""},
      {"numeric absolute error", kNumeric, Criterion::AbsoluteError,
       builtAs<UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>, ""},
      {"numeric entropy", kNumeric, Criterion::Entropy, nullptr,
       "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError"},
      {"numeric gini", kNumeric, Criterion::Gini, nullptr,
       "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError"},
  };
  for (const Case& c : cases) {
    // An empty std::function tests false, so rows holding nullptr go to the error branch.
    if (c.isExpectedType) {
      const std::unique_ptr<RegressionDiscretizer> built = makeRegressionDiscretizer(c.criterion, c.kind);
      ASSERT_NE(built, nullptr) << c.name;
      EXPECT_TRUE(c.isExpectedType(*built)) << c.name;
      expectUntrained(*built, c.name);
      // As with classification, the categorical type is the same for both criteria, so the stored
      // criterion is compared separately.
      if (auto* categorical = dynamic_cast<const Categorical*>(built.get())) {
        EXPECT_EQ(categorical->criterion(), c.criterion) << c.name;
      }
    } else {
      qvx::testing::expectError<std::invalid_argument>([&] { (void)makeRegressionDiscretizer(c.criterion, c.kind); },
                                                       c.message, c.name);
    }
  }
}

}  // namespace
}  // namespace qvx
