// The members both engine classes register alike: fit with its keyword-only features and
// progress report, predict's input handling, apply and get_params. Array inputs of any dtype,
// layout or writeability are converted or copied, never refused. Ctrl-C stops fit and predict as
// in QuorvexTrees (the wrapper's fit control).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/conversion.hpp"
#include "bindings/interrupt.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "common/errors.hpp"
#include "common/fit_control.hpp"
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

// Passes the core's progress reports to a Python callable progress(nodes_grown, leaves,
// elapsed_seconds), at most once per kInterval, and once more for the finished tree unless the
// last report already showed it. The core reports from the fitting thread without the lock.
class ProgressReporter {
 public:
  static constexpr std::chrono::milliseconds kInterval{200};

  explicit ProgressReporter(py::object progress)
      : progress_(std::move(progress)), lastCall_(std::chrono::steady_clock::now()) {}

  // FitControl::onProgress. A Python exception raised by the callable is left pending for this
  // thread and stops the fit; callWithoutGil raises it once the core has unwound.
  void report(const FitProgress& state) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCall_ < kInterval) return;
    {
      const py::gil_scoped_acquire gil;
      call(state);
    }
    // Counted from the end of the call: waiting for the lock or a slow callable must not bring
    // the next call closer than the interval.
    lastCall_ = std::chrono::steady_clock::now();
  }

  // With the lock held, after a successful fit.
  void finish(const FitProgress& state) {
    if (called_ && state.nodesGrown == last_.nodesGrown && state.leaves == last_.leaves) return;
    call(state);
  }

 private:
  void call(const FitProgress& state) {
    called_ = true;
    last_ = state;
    try {
      progress_(state.nodesGrown, state.leaves, state.elapsedSeconds);
    } catch (py::error_already_set& error) {
      error.restore();
      throw FitInterrupted("fit: stopped by an exception of the progress callback");
    }
  }

  py::object progress_;
  std::chrono::steady_clock::time_point lastCall_;
  bool called_ = false;
  FitProgress last_{};
};

// Installs a fit control for one fit and puts the previous one back afterwards.
template <typename Estimator>
class ScopedFitControl {
 public:
  ScopedFitControl(Estimator& estimator, FitControl control)
      : estimator_(estimator), previous_(estimator.fitControl()) {
    estimator_.setFitControl(std::move(control));
  }
  ~ScopedFitControl() { estimator_.setFitControl(std::move(previous_)); }
  ScopedFitControl(const ScopedFitControl&) = delete;
  ScopedFitControl& operator=(const ScopedFitControl&) = delete;

 private:
  Estimator& estimator_;
  FitControl previous_;
};

// monotonic_cst as the fit takes it: None (no constraint) or one int per logical feature, each -1,
// 0 or 1 (the core checks the features they name). TypeError / ValueError naming monotonic_cst.
inline std::vector<std::int8_t> monotoneDirections(const py::object& monotonicCst, std::size_t numFeatures) {
  std::vector<std::int8_t> directions;
  if (monotonicCst.is_none()) return directions;
  if (!py::isinstance<py::sequence>(monotonicCst) || py::isinstance<py::str>(monotonicCst)) {
    throw py::type_error("monotonic_cst must be None or a sequence of ints (-1, 0 or 1), one per feature");
  }
  const auto entries = py::reinterpret_borrow<py::sequence>(monotonicCst);
  if (entries.size() != numFeatures) {
    throwInvalid("monotonic_cst has " + std::to_string(entries.size()) + " entries but features lists " +
                 std::to_string(numFeatures));
  }
  for (const py::handle entry : entries) {
    if (PyBool_Check(entry.ptr()) || !PyIndex_Check(entry.ptr())) {
      throw py::type_error("monotonic_cst entries must be ints (-1, 0 or 1)");
    }
    const long long value = py::cast<long long>(py::reinterpret_steal<py::object>(PyNumber_Index(entry.ptr())));
    if (value < -1 || value > 1) {
      throwInvalid("monotonic_cst entries must be -1, 0 or 1; got " + std::to_string(value));
    }
    directions.push_back(static_cast<std::int8_t>(value));
  }
  return directions;
}

// fit(X, y, sample_weight=None, *, features, progress=None, monotonic_cst=None): converts with the lock held, trains
// without it (reporting to `progress` on the way), then reports the finished tree.
template <typename Wrapper, typename ConvertTarget>
void engineFit(Wrapper& self, const py::object& X, const py::object& y, const py::object& sampleWeight,
               const py::object& features, const py::object& progress, const py::object& monotonicCst,
               ConvertTarget convertTarget) {
  const bindings::FloatMatrixView samples = bindings::sampleMatrixView(asArray(X), ReadOnlyInput::Copy);
  const auto target = convertTarget(asArray(y));
  const arma::uword numSamples = samples.matrix().n_cols;
  if (bindings::matrixOf(target).n_cols != numSamples) {
    throwInvalid("y.shape[0] must equal X.shape[0] (number of samples)");
  }
  const WeightRow weights = bindings::weightRow(sampleWeight, numSamples, ReadOnlyInput::Copy);
  const std::vector<FeatureInfo> featureList = bindings::parseFeatures(features);
  std::vector<std::int8_t> directions = monotoneDirections(monotonicCst, featureList.size());
  checkProgress(progress);

  const auto start = std::chrono::steady_clock::now();
  std::optional<ProgressReporter> reporter;
  if (!progress.is_none()) reporter.emplace(progress);
  FitProgress finished{};
  {
    const bindings::UsageState::FitGuard guard(self.usage(), Wrapper::kPythonName);
    // Every fit states its constraints (none when not given): they are an option of the next fit.
    EstimatorOptions options = self.estimator().options();
    options.monotonicConstraints = std::move(directions);
    self.estimator().setOptions(options);
    FitControl control = self.estimator().fitControl();
    if (reporter) control.onProgress = [&reporter](const FitProgress& state) { reporter->report(state); };
    const ScopedFitControl scoped(self.estimator(), std::move(control));
    // Safe unlocked: inputs are converted and their arrays held, and the guard keeps every other user out.
    bindings::callWithoutGil(
        [&] { self.estimator().fit(samples.matrix(), bindings::matrixOf(target), weights, featureList); });
    finished.nodesGrown = self.estimator().numNodes();
    finished.leaves = self.estimator().numLeaves();
  }
  // Called once the guard is gone, so that the callback may read the model.
  if (reporter) {
    finished.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    try {
      reporter->finish(finished);
    } catch (const FitInterrupted&) {
      throw py::error_already_set();
    }
  }
}

template <typename Wrapper, typename Class, typename ConvertTarget>
void defineEngineFit(Class& cls, ConvertTarget convertTarget, const char* doc) {
  cls.def(
      "fit",
      [convertTarget](Wrapper& self, const py::object& X, const py::object& y, const py::object& sampleWeight,
                      const py::object& features, const py::object& progress, const py::object& monotonicCst) {
        engineFit(self, X, y, sampleWeight, features, progress, monotonicCst, convertTarget);
      },
      py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("features"),
      py::arg("progress") = py::none(), py::arg("monotonic_cst") = py::none(), doc);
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
      "get_params",
      [classifier](const Wrapper& self) {
        py::dict params = settingsToParams(self.settings(), classifier);
        params["n_jobs"] = self.settings().nJobs;
        params["max_bins"] = self.settings().maxBins;
        if (classifier) params["leaf_smoothing"] = py::float_(self.settings().leafSmoothing);
        addNodeRelativeParams(params, self.settings().nodeRelative, /*onlySet=*/false);
        params["missing_value_split"] = py::bool_(self.settings().missingValueSplit);
        params["zero_gain_splits"] = py::bool_(self.settings().zeroGainSplits);
        addSplitRequirements(params, self.settings().splitRequirements);
        return params;
      },
      "The constructor arguments as given, keyed by name.");
}

}  // namespace qvx::engine
