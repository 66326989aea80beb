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

// Rebuilds a trained discretizer from its description (InnerDiscretizer::describe) for the node
// that will route with it. The description's "kind" picks the restore function from a table
// with one entry per kind ("univariate", "categorical", "pair"); the criterion picks the task.
// Anything in the description that does not fit the kind or the node is an invalid-argument
// error naming the entry.
std::shared_ptr<InnerDiscretizer> restoreDiscretizer(const PlainReader& description, DiscretizerUse use);

}  // namespace qvx
