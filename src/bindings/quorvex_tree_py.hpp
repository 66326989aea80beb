// The Python-side wrappers of the two estimators and the code their registrations share:
// the per-object usage state that keeps a fit from overlapping any other use, fit, predict and
// the members both classes register alike.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversion.hpp"
#include "bindings/interrupt.hpp"
#include "bindings/tree_export.hpp"
#include "common/errors.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx::bindings {

namespace py = pybind11;

// Who is using a wrapper right now: kFitting while a fit runs, otherwise the number of reads in
// progress. The interpreter lock is released inside fit and predict, so another Python thread
// can reach the same object meanwhile; a fit must not overlap anything (it rebuilds the tree the
// others read), while reads may overlap each other. Nobody ever waits: a conflicting call fails.
class UsageState {
 public:
  class ReadGuard {
   public:
    ReadGuard(const UsageState& usage, const char* className, const char* operation) : state_(usage.state_) {
      int current = state_.load(std::memory_order_acquire);
      do {
        if (current == kFitting) {
          throwInternal(std::string(className) + "." + operation +
                                   ": the model is being fitted in another thread");
        }
      } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
    }
    ~ReadGuard() { state_.fetch_sub(1, std::memory_order_release); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    std::atomic<int>& state_;
  };

  class FitGuard {
   public:
    FitGuard(UsageState& usage, const char* className) : state_(usage.state_) {
      int idle = 0;
      if (!state_.compare_exchange_strong(idle, kFitting, std::memory_order_acquire)) {
        throwInternal(std::string(className) + ".fit: the model is in use in another thread");
      }
    }
    ~FitGuard() { state_.store(0, std::memory_order_release); }
    FitGuard(const FitGuard&) = delete;
    FitGuard& operator=(const FitGuard&) = delete;

   private:
    std::atomic<int>& state_;
  };

 private:
  static constexpr int kFitting = -1;
  mutable std::atomic<int> state_{0};
};

// One Python object: the estimator it owns and the criterion text exactly as the caller gave it
// (echoed by the tree export), plus the usage state above. The estimator polls for Ctrl-C.
template <typename Estimator>
class QuorvexTreePy {
 public:
  QuorvexTreePy(std::unique_ptr<Estimator> estimator, std::string criterion)
      : estimator_(std::move(estimator)), criterion_(std::move(criterion)) {
    estimator_->setFitControl(FitControl{pythonSignalCheck(), {}});
  }

  Estimator& estimator() { return *estimator_; }
  const Estimator& estimator() const { return *estimator_; }
  const std::string& criterion() const { return criterion_; }
  UsageState& usage() const { return usage_; }

 private:
  std::unique_ptr<Estimator> estimator_;
  std::string criterion_;
  mutable UsageState usage_;
};

class ClassificationQuorvexTreePy : public QuorvexTreePy<ClassificationQuorvexTree> {
 public:
  static constexpr const char* kPythonName = "ClassificationQuorvexTree";
  using QuorvexTreePy::QuorvexTreePy;
};

class RegressionQuorvexTreePy : public QuorvexTreePy<RegressionQuorvexTree> {
 public:
  static constexpr const char* kPythonName = "RegressionQuorvexTree";
  using QuorvexTreePy::QuorvexTreePy;
};

}  // namespace qvx::bindings

namespace pybind11::detail {

// An instance made by __new__ without __init__ holds allocated but unconstructed wrapper
// memory. Every method and property receives its object through this caster, which refuses
// such an instance with TypeError instead of letting the call read that memory.
template <typename Wrapper>
struct ConstructedWrapperCaster : type_caster_base<Wrapper> {
  bool load(handle source, bool convert) {
    if (!type_caster_base<Wrapper>::load(source, convert)) return false;
    // A null value is None, refused later; anything else is an instance of the class, whose
    // holder __init__ constructs.
    if (this->value != nullptr &&
        !reinterpret_cast<instance*>(source.ptr())->get_value_and_holder().holder_constructed()) {
      throw type_error(std::string(Wrapper::kPythonName) + " object is not initialized: its __init__ was never called");
    }
    return true;
  }
};

template <>
struct type_caster<qvx::bindings::ClassificationQuorvexTreePy>
    : ConstructedWrapperCaster<qvx::bindings::ClassificationQuorvexTreePy> {};
template <>
struct type_caster<qvx::bindings::RegressionQuorvexTreePy>
    : ConstructedWrapperCaster<qvx::bindings::RegressionQuorvexTreePy> {};

}  // namespace pybind11::detail

namespace qvx::bindings {

// A read of a wrapper's estimator under a ReadGuard: `read(estimator)` runs with the lock held.
template <typename Wrapper, typename Read>
auto guardedRead(const Wrapper& self, const char* operation, Read&& read) {
  const UsageState::ReadGuard guard(self.usage(), Wrapper::kPythonName, operation);
  return read(self.estimator());
}

// A read-only property whose getter runs under a ReadGuard.
template <typename Wrapper, typename Class, typename Read>
void defineGuardedProperty(Class& cls, const char* name, Read read, const char* doc = nullptr) {
  auto getter = [name, read](const Wrapper& self) { return guardedRead(self, name, read); };
  if (doc == nullptr) {
    cls.def_property_readonly(name, getter);
  } else {
    cls.def_property_readonly(name, getter, doc);
  }
}

inline constexpr const char* kFeatureImportanceDoc =
    "Normalized feature importances aligned with the features sequence passed to fit. Available only after training.";
inline constexpr const char* kTreeExportDoc = "Return a flat snapshot of the fitted tree as a Python dict.";

// Limits of one tree level from its four Python parameters; no Python parameter sets a penalty.
inline GrowthLimits growthLimits(UnsignedArg minLeafSize, RealArg minGainSplit, UnsignedArg maxDepth,
                                 UnsignedArg maxLeafNodes) {
  return {minLeafSize.value, minGainSplit.value, maxDepth.value, maxLeafNodes.value, 0.0};
}

inline const FloatMatrix& matrixOf(const FloatMatrixView& view) { return view.matrix(); }
inline const LabelMatrix& matrixOf(const LabelMatrix& matrix) { return matrix; }

// fit: convert everything with the lock held, then train without it.
template <typename Wrapper, typename ConvertTarget>
void fitWrapped(Wrapper& self, const py::array& X, const py::array& y, const py::object& sampleWeight,
                const py::object& features, ConvertTarget convertTarget) {
  const FloatMatrixView samples = sampleMatrixView(X);
  const auto target = convertTarget(y);
  const arma::uword numSamples = samples.matrix().n_cols;
  if (matrixOf(target).n_cols != numSamples) {
    throwInvalid("y.shape[0] must equal X.shape[0] (number of samples)");
  }
  const WeightRow weights = weightRow(sampleWeight, numSamples);
  const std::vector<FeatureInfo> featureList = parseFeatures(features);

  const UsageState::FitGuard guard(self.usage(), Wrapper::kPythonName);
  // The absolute-error switches come from the environment at every fit (read with the lock held).
  EstimatorOptions options = self.estimator().options();
  options.absoluteError = absoluteErrorSettingsFromEnvironment();
  self.estimator().setOptions(options);
  // Safe unlocked: inputs are converted and their arrays held, and the guard keeps every other user out.
  callWithoutGil([&] { self.estimator().fit(samples.matrix(), matrixOf(target), weights, featureList); });
}

// predict / predictProba: `predict(estimator, X)` runs without the lock; its result is converted
// by the caller once the lock is back.
template <typename Wrapper, typename Predict>
auto predictWrapped(const Wrapper& self, const char* operation, const py::array& X, Predict predict,
                    ReadOnlyInput readOnly = ReadOnlyInput::Refuse) {
  const FloatMatrixView samples = sampleMatrixView(X, readOnly);
  const UsageState::ReadGuard guard(self.usage(), Wrapper::kPythonName, operation);
  // Safe unlocked: X is converted and held by `samples`, and the guard keeps a fit of this object out.
  return callWithoutGil([&] { return predict(self.estimator(), samples.matrix()); });
}

// The members both classes register alike, in groups: each class defines its own members
// between these calls, so that Python lists every class's members in its documented order.

// fit(X, y, sample_weight=None, features); `convertTarget` turns y into the estimator's targets.
template <typename Wrapper, typename Class, typename ConvertTarget>
void defineFit(Class& cls, ConvertTarget convertTarget, const char* doc) {
  cls.def(
      "fit",
      [convertTarget](Wrapper& self, const py::array& X, const py::array& y, const py::object& sampleWeight,
                      const py::object& features) { fitWrapped(self, X, y, sampleWeight, features, convertTarget); },
      py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(), py::arg("features"), doc);
}

// num_leaves, num_nodes, n_outputs.
template <typename Wrapper, typename Class>
void defineSizeProperties(Class& cls) {
  defineGuardedProperty<Wrapper>(cls, "num_leaves", [](const auto& tree) { return tree.numLeaves(); });
  defineGuardedProperty<Wrapper>(cls, "num_nodes", [](const auto& tree) { return tree.numNodes(); });
  defineGuardedProperty<Wrapper>(cls, "n_outputs", [](const auto& tree) { return tree.numOutputs(); });
}

// is_fitted, has_pair_nodes, feature_importance.
template <typename Wrapper, typename Class>
void defineFitStateProperties(Class& cls) {
  defineGuardedProperty<Wrapper>(cls, "is_fitted", [](const auto& tree) { return tree.isFitted(); });
  defineGuardedProperty<Wrapper>(cls, "has_pair_nodes", [](const auto& tree) { return tree.hasPairNodes(); });
  defineGuardedProperty<Wrapper>(
      cls, "feature_importance", [](const auto& tree) { return vectorToArray(tree.featureImportance()); },
      kFeatureImportanceDoc);
}

// Pickling and copying are refused for every protocol, fitted or not: pickle, copy and deepcopy
// all go through __reduce_ex__, and the inherited __reduce__ would build an instance that has
// no estimator (an abort for protocols 0 and 1).
template <typename Wrapper, typename Class>
void defineNoPickling(Class& cls) {
  const auto refuse = [](const py::handle&) {
    throw py::type_error(std::string(Wrapper::kPythonName) + " objects cannot be pickled or copied");
  };
  cls.def("__reduce__", [refuse](const py::handle& self) { refuse(self); });
  cls.def(
      "__reduce_ex__", [refuse](const py::handle& self, const py::handle&) { refuse(self); }, py::arg("protocol"));
}

template <typename Wrapper, typename Class>
void defineTreeExport(Class& cls) {
  cls.def(
      "tree_export",
      [](const Wrapper& self) {
        return guardedRead(self, "tree_export", [&](const auto& tree) { return exportTree(tree, self.criterion()); });
      },
      kTreeExportDoc);
}

}  // namespace qvx::bindings
