// Conversion between Python values and the learning code's types: criterion names, feature
// samplers, class counts, feature lists, NumPy arrays in and out, and the binding's argument errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "criteria/criterion_traits.hpp"
#include "tree/feature_bagging.hpp"

namespace qvx::bindings {

namespace py = pybind11;

// A number parameter that Python's signatures show as plain `int` or `float`, whatever type hint
// the pybind11 release in use gives the underlying C++ type; it converts exactly like T.
template <typename T>
struct NumberArg {
  T value{};
};
using UnsignedArg = NumberArg<std::uint32_t>;
using SeedArg = NumberArg<std::uint64_t>;
using RealArg = NumberArg<double>;

// A NumPy array that Python's signatures show as numpy.ndarray[dtype] (a return type).
template <typename T>
class NumpyArrayOf : public py::array {
 public:
  using py::array::array;
  explicit NumpyArrayOf(py::array&& array) : py::array(std::move(array)) {}
};

// Text of an argument from `normalizeToken`: surrounding white space removed, ASCII lower case.
std::string normalizeToken(const std::string& text);

Criterion parseClassificationCriterion(const std::string& text);
// The module's regression criteria, or with scope Engine the engine's (Poisson too).
Criterion parseRegressionCriterion(const std::string& text, CriterionScope scope = CriterionScope::Module);
FeatureSampler makeFeatureSampler(const py::object& maxFeatures);
std::vector<std::uint32_t> parseNumClasses(const py::object& numClasses);
std::uint32_t parseFeatureKind(const std::string& text);
std::vector<FeatureInfo> parseFeatures(const py::object& features);

// A float32 matrix over the buffer of a C-ordered NumPy array, read column-major: a
// (rows, cols) row-major array is the (cols, rows) matrix without moving an element. The
// array that owns the buffer is held alongside, so the view never outlives it. Neither copied
// nor moved: a moved Armadillo view could turn into a copy or a dangling pointer.
class FloatMatrixView {
 public:
  FloatMatrixView(py::array_t<float> owner, arma::uword nRows, arma::uword nCols);
  FloatMatrixView(const FloatMatrixView&) = delete;
  FloatMatrixView& operator=(const FloatMatrixView&) = delete;

  const FloatMatrix& matrix() const { return matrix_; }

 private:
  py::array_t<float> owner_;
  FloatMatrix matrix_;
};

// What a conversion does with a read-only array that needs no cast: QuorvexTrees refuses it
// ("array is not writeable"); the engine copies it.
enum class ReadOnlyInput { Refuse, Copy };

// X (n_samples, n_features) as the n_features x n_samples sample matrix, without copying.
FloatMatrixView sampleMatrixView(const py::array& X, ReadOnlyInput readOnly = ReadOnlyInput::Refuse);
// Classification y, 1-D or 2-D, as an owned n_outputs x n_samples label matrix.
LabelMatrix labelMatrix(const py::array& y);
// Regression y, 1-D or 2-D, as an n_outputs x n_samples view, without copying.
FloatMatrixView targetMatrixView(const py::array& y, ReadOnlyInput readOnly = ReadOnlyInput::Refuse);
// sample_weight (None for unit weights) as an owned row of numSamples weights.
WeightRow weightRow(const py::object& sampleWeight, arma::uword numSamples,
                    ReadOnlyInput readOnly = ReadOnlyInput::Refuse);

// Results going back to Python: new C-ordered arrays that share nothing with the estimator.
// A k x n matrix becomes shape (n, k), or (n,) when `flatten` is set and k is 1.
template <typename T>
py::array_t<T> matrixToArray(const arma::Mat<T>& matrix, bool flatten) {
  const auto nRows = static_cast<py::ssize_t>(matrix.n_rows);
  const auto nCols = static_cast<py::ssize_t>(matrix.n_cols);
  const std::vector<py::ssize_t> shape =
      (flatten && nRows == 1) ? std::vector<py::ssize_t>{nCols} : std::vector<py::ssize_t>{nCols, nRows};
  py::array_t<T> result(shape);
  // Column-major (k, n) memory is row-major (n, k) memory: copied as is.
  std::copy(matrix.memptr(), matrix.memptr() + matrix.n_elem, result.mutable_data());
  return result;
}

py::array_t<double> vectorToArray(const arma::vec& values);
py::list toList(const std::vector<std::uint32_t>& values);
py::list toList(const std::vector<double>& values);
py::list toList(const std::vector<std::vector<float>>& values);
py::list toList(const IndexColumn& values);

}  // namespace qvx::bindings

namespace pybind11::detail {

template <typename T>
struct handle_type_name<qvx::bindings::NumpyArrayOf<T>> {
  static constexpr auto name = const_name("numpy.ndarray[") + npy_format_descriptor<T>::name + const_name("]");
};

template <typename T>
struct type_caster<qvx::bindings::NumberArg<T>> {
  PYBIND11_TYPE_CASTER(qvx::bindings::NumberArg<T>, const_name<std::is_integral_v<T>>("int", "float"));

  bool load(handle source, bool convert) {
    make_caster<T> inner;
    if (!inner.load(source, convert)) return false;
    value.value = cast_op<T>(inner);
    return true;
  }

  static handle cast(const qvx::bindings::NumberArg<T>& source, return_value_policy policy, handle parent) {
    return make_caster<T>::cast(source.value, policy, parent);
  }
};

}  // namespace pybind11::detail
