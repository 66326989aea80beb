// The two factories: a categorical discretizer for a categorical feature, otherwise the
// univariate discretizer whose splitter matches the criterion.
#include "discretizers/discretizer_factory.hpp"

#include <stdexcept>

#include "discretizers/categorical_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "discretizers/univariate_splitter.hpp"

namespace qvx {

// The kind is examined first: a categorical feature never reaches the numeric criterion check,
// and its discretizer is built before its own criterion is checked (and destroyed on failure).
std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(Criterion criterion,
                                                                         DiscretizerInputKind kind) {
  if (kind == DiscretizerInputKind::Categorical) {
    auto discretizer = std::make_unique<CategoricalClassificationDiscretizer>(criterion);
    if (criterion != Criterion::Entropy && criterion != Criterion::Gini) {
      throw std::invalid_argument("CategoricalClassificationDiscretizer requires Gini or Entropy");
    }
    return discretizer;
  }
  if (kind != DiscretizerInputKind::Numeric) {
    throw std::invalid_argument("makeClassificationDiscretizer: unsupported DiscretizerInputKind");
  }
  switch (criterion) {
    case Criterion::Gini:
      return std::make_unique<UnivariateClassificationDiscretizer<GiniSplitter>>();
    case Criterion::Entropy:
      return std::make_unique<UnivariateClassificationDiscretizer<EntropySplitter>>();
    default:
      throw std::invalid_argument("makeClassificationDiscretizer: numeric input requires Entropy or Gini");
  }
}

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(Criterion criterion, DiscretizerInputKind kind) {
  if (kind == DiscretizerInputKind::Categorical) {
    auto discretizer = std::make_unique<CategoricalRegressionDiscretizer>(criterion);
    if (criterion != Criterion::SquaredError && criterion != Criterion::AbsoluteError) {
      throw std::invalid_argument("CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
    }
    return discretizer;
  }
  if (kind != DiscretizerInputKind::Numeric) {
    throw std::invalid_argument("makeRegressionDiscretizer: unsupported DiscretizerInputKind");
  }
  switch (criterion) {
    case Criterion::SquaredError:
      return std::make_unique<UnivariateRegressionDiscretizer<SquaredErrorSplitter>>();
    case Criterion::AbsoluteError:
      return std::make_unique<UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>();
    default:
      throw std::invalid_argument("makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError");
  }
}

}  // namespace qvx
