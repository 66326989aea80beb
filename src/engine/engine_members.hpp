// The members both engine classes register alike: fit with its keyword-only features and
// progress report, predict's input handling, apply and get_params. Array inputs of any dtype,
// layout or writeability are converted or copied, never refused.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bindings/conversion.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "engine/engine_estimators.hpp"

namespace qvx::engine {

using bindings::ReadOnlyInput;

// Any array-like as a NumPy array (the array itself when it already is one).
inline py::array asArray(const py::object& value) {
  if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
  py::array array = py::array::ensure(value);
  if (!array) throw py::error_already_set();
  return array;
}

inline void checkProgress(const py::object& progress) {
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    throw py::type_error("progress must be a callable or None");
  }
}

// fit(X, y, sample_weight=None, *, features, progress=None): converts with the lock held, trains
// without it, then reports the finished tree to `progress`.
template <typename Wrapper, typename ConvertTarget>
void engineFit(Wrapper& self, const py::object& X, const py::object& y, const py::object& sampleWeight,
               const py::object& features, const py::object& progress, ConvertTarget convertTarget) {
  const bindings::FloatMatrixView samples = bindings::sampleMatrixView(asArray(X), ReadOnlyInput::Copy);
  const auto target = convertTarget(asArray(y));
  const arma::uword numSamples = samples.matrix().n_cols;
  if (bindings::matrixOf(target).n_cols != numSamples) {
    throw std::invalid_argument("y.shape[0] must equal X.shape[0] (number of samples)");
  }
  const WeightRow weights = bindings::weightRow(sampleWeight, numSamples, ReadOnlyInput::Copy);
  const std::vector<FeatureInfo> featureList = bindings::parseFeatures(features);
  checkProgress(progress);

  const auto start = std::chrono::steady_clock::now();
  std::uint32_t nodes = 0;
  std::uint32_t leaves = 0;
  {
    const bindings::UsageState::FitGuard guard(self.usage(), Wrapper::kPythonName);
    {
      // Safe unlocked: inputs are converted and their arrays held, and the guard keeps every other user out.
      py::gil_scoped_release release;
      self.estimator().fit(samples.matrix(), bindings::matrixOf(target), weights, featureList);
    }
    nodes = self.estimator().numNodes();
    leaves = self.estimator().numLeaves();
  }
  // Called once the guard is gone, so that the callback may read the model.
  if (!progress.is_none()) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    progress(nodes, leaves, elapsed.count());
  }
}

template <typename Wrapper, typename Class, typename ConvertTarget>
void defineEngineFit(Class& cls, ConvertTarget convertTarget, const char* doc) {
  cls.def(
      "fit",
      [convertTarget](Wrapper& self, const py::object& X, const py::object& y, const py::object& sampleWeight,
                      const py::object& features, const py::object& progress) {
        engineFit(self, X, y, sampleWeight, features, progress, convertTarget);
      },
      py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("features"),
      py::arg("progress") = py::none(), doc);
}

// predict and friends: `predict(estimator, X)` runs without the lock on the converted X.
template <typename Wrapper, typename Predict>
auto enginePredict(const Wrapper& self, const char* operation, const py::object& X, Predict predict) {
  return bindings::predictWrapped(self, operation, asArray(X), predict, ReadOnlyInput::Copy);
}

template <typename Wrapper, typename Class>
void defineApply(Class& cls) {
  cls.def(
      "apply",
      [](const Wrapper& self, const py::object& X) {
        const std::vector<std::uint32_t> leaves = enginePredict(
            self, "apply", X, [](const auto& tree, const FloatMatrix& samples) { return tree.apply(samples); });
        py::array_t<std::int64_t> result(static_cast<py::ssize_t>(leaves.size()));
        std::copy(leaves.begin(), leaves.end(), result.mutable_data());
        return bindings::NumpyArrayOf<std::int64_t>(std::move(result));
      },
      py::arg("X"), "Id of the leaf each sample of X reaches: an index into tree_export()[\"nodes\"].");
}

template <typename Wrapper, typename Class>
void defineGetParams(Class& cls, bool classifier) {
  cls.def(
      "get_params", [classifier](const Wrapper& self) { return settingsToParams(self.settings(), classifier); },
      "The constructor arguments as given, keyed by name.");
}

}  // namespace qvx::engine
