// The factories that build an untrained discretizer for one logical feature, chosen by the
// feature's kind and the tree's criterion.
#pragma once

#include <memory>

#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(Criterion criterion,
                                                                         DiscretizerInputKind kind);
std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(Criterion criterion, DiscretizerInputKind kind);

}  // namespace qvx
