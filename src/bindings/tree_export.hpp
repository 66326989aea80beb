// tree_export: a flat snapshot of a fitted estimator as plain Python dicts and lists, built
// anew on every call; the insertion order of the keys is part of the format.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tree/quorvex_tree.hpp"

namespace qvx::bindings {

// `criterion` is echoed as given to the constructor. Throws std::logic_error when unfitted.
pybind11::dict exportTree(const ClassificationQuorvexTree& tree, const std::string& criterion);
pybind11::dict exportTree(const RegressionQuorvexTree& tree, const std::string& criterion);

}  // namespace qvx::bindings
