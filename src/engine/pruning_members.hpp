// The cost-complexity pruning members both engine classes register alike: the pruning path of
// the fitted tree, and pruning it in place at one alpha.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "bindings/conversion.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "tree/cost_complexity_pruning.hpp"

namespace qvx::engine {

namespace py = pybind11;

inline py::array_t<double> doubleArray(const std::vector<double>& values) {
  py::array_t<double> result(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), result.mutable_data());
  return result;
}

template <typename Wrapper, typename Class>
void definePruning(Class& cls) {
  cls.def(
      "cost_complexity_pruning_path",
      [](const Wrapper& self) {
        const PruningPath path = bindings::guardedRead(self, "cost_complexity_pruning_path", [](const auto& tree) {
          return costComplexityPruningPath(tree);
        });
        py::dict result;
        result["ccp_alphas"] = doubleArray(path.alphas);
        result["impurities"] = doubleArray(path.impurities);
        return result;
      },
      "Weakest-link pruning path of the fitted tree: {'ccp_alphas', 'impurities'}, float64 arrays from the tree "
      "itself (alpha 0) to its root alone; impurities are the total leaf impurity, each leaf weighted by its share "
      "of the training weight.");
  cls.def(
      "prune",
      [](Wrapper& self, bindings::RealArg ccpAlpha) {
        // The node array is rebuilt: nothing may read it meanwhile, as during a fit.
        const bindings::UsageState::FitGuard guard(self.usage(), Wrapper::kPythonName);
        return self.estimator().pruneCostComplexity(ccpAlpha.value);
      },
      py::arg("ccp_alpha"),
      "Prune the fitted tree in place: collapse every subtree whose weakest-link alpha is at most ccp_alpha. Node "
      "ids become compact again. Returns whether a node was removed.");
}

}  // namespace qvx::engine
