// The two factories: a categorical discretizer for a categorical feature, otherwise the
// univariate discretizer whose splitter matches the criterion.
#include "discretizers/discretizer_factory.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"
#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "discretizers/univariate_splitter.hpp"

namespace qvx {

// The kind is examined first: a categorical feature never reaches the numeric criterion check,
// and its discretizer is built before its own criterion is checked (and destroyed on failure).
std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(Criterion criterion,
                                                                         DiscretizerInputKind kind) {
  if (kind == DiscretizerInputKind::Categorical) {
    auto discretizer = std::make_unique<CategoricalClassificationDiscretizer>(criterion);
    if (!isClassificationCriterion(criterion)) {
      throwInvalid("CategoricalClassificationDiscretizer requires Gini or Entropy");
    }
    return discretizer;
  }
  // An enum class over int can hold values outside its enumerators, such as 2 from a cast, so a
  // kind that is neither Categorical nor Numeric is rejected here instead of passing for numeric.
  if (kind != DiscretizerInputKind::Numeric) {
    throwInvalid("makeClassificationDiscretizer: unsupported DiscretizerInputKind");
  }
  // Each numeric criterion is a separate instantiation over its splitter, so the choice is fixed
  // at construction. The default takes the regression criteria, which have no classification
  // splitter.
  switch (criterion) {
    case Criterion::Gini:
      return std::make_unique<UnivariateClassificationDiscretizer<GiniSplitter>>();
    case Criterion::Entropy:
      return std::make_unique<UnivariateClassificationDiscretizer<EntropySplitter>>();
    default:
      throwInvalid("makeClassificationDiscretizer: numeric input requires Entropy or Gini");
  }
}

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(Criterion criterion, DiscretizerInputKind kind) {
  // As in the classification factory, the kind decides first and each kind then applies its own
  // criterion check. The unique_ptr destroys the new discretizer if that check throws.
  if (kind == DiscretizerInputKind::Categorical) {
    auto discretizer = std::make_unique<CategoricalRegressionDiscretizer>(criterion);
    if (!isRegressionCriterion(criterion)) {
      throwInvalid("CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
    }
    return discretizer;
  }
  if (kind != DiscretizerInputKind::Numeric) {
    throwInvalid("makeRegressionDiscretizer: unsupported DiscretizerInputKind");
  }
  switch (criterion) {
    case Criterion::SquaredError:
      return std::make_unique<UnivariateRegressionDiscretizer<SquaredErrorSplitter>>();
    case Criterion::AbsoluteError:
      return std::make_unique<UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>();
    case Criterion::Poisson:
      return std::make_unique<UnivariateRegressionDiscretizer<PoissonSplitter>>();
    default:
      throwInvalid("makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError");
  }
}

namespace {

bool classifies(Criterion criterion) { return isClassificationCriterion(criterion); }

// The factories return the task base class, which offers no restore. Made is that base and Kind
// the type that declares restore. The reference cast throws std::bad_cast if the object is not a
// Kind, and made still owns the object if restore throws, so nothing leaks.
template <typename Kind, typename Made>
std::shared_ptr<InnerDiscretizer> restoreAs(std::unique_ptr<Made> made, const PlainReader& description,
                                            DiscretizerUse use) {
  dynamic_cast<Kind&>(*made).restore(description, std::move(use));
  // Ownership becomes shared only after restore has succeeded, so callers get a trained
  // discretizer or an exception.
  return std::shared_ptr<InnerDiscretizer>(std::move(made));
}

std::shared_ptr<InnerDiscretizer> restoreUnivariate(const PlainReader& description, DiscretizerUse use) {
  // Read before use is moved: the arguments of the calls below are evaluated in unspecified order.
  const Criterion criterion = use.criterion;
  if (classifies(criterion)) {
    // The cast names the statistics type and not the splitter, so this one branch serves both Gini
    // and Entropy.
    return restoreAs<UnivariateDiscretizer<ClassWeights, std::vector<std::uint32_t>>>(
        makeClassificationDiscretizer(criterion, DiscretizerInputKind::Numeric), description, std::move(use));
  }
  // Poisson needs its own branch because its statistics type, PoissonSums, is part of the class
  // being cast to.
  if (criterion == Criterion::Poisson) {
    return restoreAs<UnivariateDiscretizer<PoissonSums, std::vector<float>>>(
        makeRegressionDiscretizer(criterion, DiscretizerInputKind::Numeric), description, std::move(use));
  }
  return restoreAs<UnivariateDiscretizer<SquaredErrorSums, std::vector<float>>>(
      makeRegressionDiscretizer(criterion, DiscretizerInputKind::Numeric), description, std::move(use));
}

// The classification test alone picks the task. Every other criterion goes to the regression
// factory, which throws for one that is not a regression criterion.
std::shared_ptr<InnerDiscretizer> restoreCategorical(const PlainReader& description, DiscretizerUse use) {
  const Criterion criterion = use.criterion;
  if (classifies(criterion)) {
    return restoreAs<CategoricalClassificationDiscretizer>(
        makeClassificationDiscretizer(criterion, DiscretizerInputKind::Categorical), description, std::move(use));
  }
  return restoreAs<CategoricalRegressionDiscretizer>(
      makeRegressionDiscretizer(criterion, DiscretizerInputKind::Categorical), description, std::move(use));
}

template <typename Pair>
std::shared_ptr<InnerDiscretizer> restorePairAs(const PlainReader& description, DiscretizerUse use) {
  // Declared outside the try so that only construction errors are caught and given the
  // description's path. restore runs after the block, and its errors pass through unchanged.
  std::unique_ptr<Pair> pair;
  try {
    // The two features are copied, not moved, because restore compares use.features and
    // use.routingColumns with the finished object.
    pair = std::make_unique<Pair>(use.criterion, use.features.at(0), use.features.at(1));
  } catch (const std::exception& e) {
    throwInvalid(description.path() + ": " + e.what());
  }
  pair->restore(description, std::move(use));
  return pair;
}

std::shared_ptr<InnerDiscretizer> restorePair(const PlainReader& description, DiscretizerUse use) {
  // Tested before construction, which reads features 0 and 1. With a single feature, at(1) would
  // otherwise surface as the library's bare index error.
  if (use.features.size() != 2) {
    throwInvalid(description.path() + ": a pair discretizer needs two features");
  }
  if (classifies(use.criterion)) return restorePairAs<PairClassificationDiscretizer>(description, std::move(use));
  return restorePairAs<PairRegressionDiscretizer>(description, std::move(use));
}

// Ties a "kind" text to its restore function. The functions share one signature, so a new kind
// needs a function of this shape and a table entry.
struct DiscretizerKind {
  const char* name;
  std::shared_ptr<InnerDiscretizer> (*restore)(const PlainReader&, DiscretizerUse);
};

// One entry per kind that describe() can name.
constexpr DiscretizerKind kDiscretizerKinds[] = {
    {"univariate", restoreUnivariate},
    {"categorical", restoreCategorical},
    {"pair", restorePair},
};

}  // namespace

std::shared_ptr<InnerDiscretizer> restoreDiscretizer(const PlainReader& description, DiscretizerUse use) {
  const std::string& kind = description.text("kind");
  for (const DiscretizerKind& entry : kDiscretizerKinds) {
    if (kind != entry.name) continue;
    // Moving use inside the loop is sound because a matching entry always leaves the loop, by
    // return or by exception.
    std::shared_ptr<InnerDiscretizer> restored = entry.restore(description, std::move(use));
    // Has to follow restore, which does the reading: entries still unread at this point belong to
    // no field of this kind.
    description.rejectUnread();
    return restored;
  }
  // Reached when no name matches exactly. The comparison is case-sensitive, so "Pair" ends here.
  description.fail("kind", "unknown discretizer kind '" + kind + "'");
}

}  // namespace qvx
