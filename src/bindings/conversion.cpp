// Conversion of Python arguments into the learning code's types and of results back into
// NumPy arrays and Python lists; every argument error of the binding layer is raised here.
#include "bindings/conversion.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"

namespace qvx::bindings {

namespace {

// Arrays the learning code reads: C-ordered, cast from any numeric dtype when needed, and
// aligned: reading values in place from a misaligned buffer is undefined behaviour.
constexpr int kInputFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::constants::NPY_ARRAY_ALIGNED_;
template <typename T>
using InputArray = py::array_t<T, kInputFlags>;

// NumPy's array conversion with those flags. array_t's own constructor would pass through an
// array of the right dtype and layout whatever its alignment; this copies a misaligned one (a
// copy that is writeable, so the writeable checks pass it). NumPy's errors propagate.
template <typename T>
InputArray<T> inputArray(const py::handle& source) {
  // The call takes over the reference to the dtype, hence release(); keeping it in a py::dtype
  // would drop it twice. The two zeros set no limit on the number of dimensions, so callers check
  // ndim themselves.
  PyObject* converted =
      py::detail::npy_api::get().PyArray_FromAny_(source.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
                                                  py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | kInputFlags, nullptr);
  if (converted == nullptr) throw py::error_already_set();
  // The call returned a new reference, which is taken over here; borrowing it would leak the
  // array.
  return py::reinterpret_steal<InputArray<T>>(converted);
}

// Being noreturn lets callers such as targetShape end on this call without returning a value.
[[noreturn]] void throwDimensionError(const char* name, const char* expected, py::ssize_t ndim) {
  throwInvalid(std::string(name) + " must be " + expected + "; got ndim=" + std::to_string(ndim));
}

// A domain error, which pybind11 turns into ValueError like NumPy's own refusal to write.
void requireWriteable(const py::array& array) {
  if (!array.writeable()) throw std::domain_error("array is not writeable");
}

// A read-only array is refused, or replaced by a writeable copy of itself. The views below need a
// writeable buffer only because Armadillo's no-copy constructor takes a mutable pointer.
template <typename T>
void handleReadOnly(InputArray<T>& array, ReadOnlyInput readOnly) {
  // Judged after conversion: an input that needed a cast is by now a fresh writeable array, so a
  // read-only float64 input passes even under Refuse.
  if (array.writeable()) return;
  // Throws here without exception, because the array is known to be read-only; the lines below run
  // for Copy alone.
  if (readOnly == ReadOnlyInput::Refuse) requireWriteable(array);
  // The source is C-ordered and the new array has its shape in the same order, so one linear copy
  // of size() elements is enough.
  InputArray<T> copy(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
  std::copy(array.data(), array.data() + array.size(), copy.mutable_data());
  array = std::move(copy);
}

// Python's bool is a subclass of int, so True would count as an Integral worth 1. Callers must run
// this test before the number tests.
bool isExactBool(const py::handle& object) { return Py_TYPE(object.ptr()) == &PyBool_Type; }

// The "numbers" ABCs decide what counts as an integer or a real, so NumPy scalars qualify.
py::module_ importNumbers() { return py::module_::import("numbers"); }

// The check can run Python code and fail, which is reported as -1; that error is passed on instead
// of being read as true.
bool isInstance(const py::handle& object, const py::object& abstractType) {
  const int result = PyObject_IsInstance(object.ptr(), abstractType.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

const char* const kDimsY = "1-D (n_samples,) or 2-D (n_samples, n_outputs)";

struct OutputsBySamples {
  arma::uword nOutputs;
  arma::uword nSamples;
};

// A 1-D y is one output, so (100,) gives 1 x 100, and (100, 2) gives 2 outputs by 100 samples.
// Zero or more than two dimensions raise the error.
OutputsBySamples targetShape(const py::array& y) {
  if (y.ndim() == 1) return {1, static_cast<arma::uword>(y.shape(0))};
  if (y.ndim() == 2) return {static_cast<arma::uword>(y.shape(1)), static_cast<arma::uword>(y.shape(0))};
  throwDimensionError("y", kDimsY, y.ndim());
}

}  // namespace

std::string normalizeToken(const std::string& text) {
  // Narrows the half-open range [begin, end) from both sides: " Gini " becomes [1, 5) and then
  // "gini". Text of white space alone ends with begin equal to end and yields an empty string. The
  // casts to unsigned char matter because the character functions are undefined for negative
  // values.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string result = text.substr(begin, end - begin);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

namespace {

// Matching uses the normalized text, while the error quotes what the caller wrote and lists the
// names valid for this task and scope.
Criterion parseCriterion(const std::string& text, CriterionTask task, CriterionScope scope = CriterionScope::Module) {
  if (const std::optional<Criterion> criterion = criterionNamed(normalizeToken(text), task, scope)) return *criterion;
  throwInvalid("criterion must be " + criterionNameList(task, scope) + "; got '" + text + "'");
}

}  // namespace

Criterion parseClassificationCriterion(const std::string& text) {
  return parseCriterion(text, CriterionTask::Classification);
}

Criterion parseRegressionCriterion(const std::string& text, CriterionScope scope) {
  return parseCriterion(text, CriterionTask::Regression, scope);
}

// The order of the tests carries meaning: strings, then bool, then Integral, then Real. Python
// integers are Real as well, so testing Real first would turn the cap 1 into the fraction 1.0,
// which means the whole feature set.
FeatureSampler makeFeatureSampler(const py::object& maxFeatures) {
  if (maxFeatures.is_none()) return allFeatures;
  if (py::isinstance<py::str>(maxFeatures)) {
    const std::string name = normalizeToken(maxFeatures.cast<std::string>());
    if (name == "sqrt") return makeFeatureBaggingSqrt();
    if (name == "log2") return makeFeatureBaggingLog2();
    throwInvalid("max_features string must be 'sqrt' or 'log2'; got '" + name + "'");
  }
  if (isExactBool(maxFeatures)) throwInvalid("max_features cannot be bool");

  const py::module_ numbers = importNumbers();
  if (isInstance(maxFeatures, numbers.attr("Integral"))) {
    const auto count = maxFeatures.cast<std::int64_t>();
    if (count < 0) throwInvalid("max_features int must be non-negative");
    // Zero means no cap, the same as None, and not an empty sample of features.
    if (count == 0) return allFeatures;
    // A cap above what a feature index can count keeps every feature.
    constexpr auto kMaxCap = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    // Clamped before narrowing, since a plain cast would wrap: 5,000,000,000 becomes 4,294,967,295
    // and not 705,032,704.
    return makeFeatureBaggingCap(static_cast<std::uint32_t>(std::min(count, kMaxCap)));
  }
  if (isInstance(maxFeatures, numbers.attr("Real"))) {
    const auto fraction = maxFeatures.cast<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(fraction > 0.0 && fraction <= 1.0)) {
      throwInvalid("max_features float must satisfy 0 < max_features <= 1");
    }
    return makeFeatureBaggingFraction(fraction);
  }
  throwInvalid(
      "max_features must be None, a non-negative int, a float in (0, 1], or the string 'sqrt' / 'log2'");
}

// One class count per output. A single integer gives a vector of one; otherwise the argument is
// iterated and its order is kept as the output order.
std::vector<std::uint32_t> parseNumClasses(const py::object& numClasses) {
  const py::module_ numbers = importNumbers();
  if (isExactBool(numClasses)) throwInvalid("num_classes cannot be bool");
  if (isInstance(numClasses, numbers.attr("Integral"))) return {numClasses.cast<std::uint32_t>()};

  // Asks for an iterator instead of testing for a list, so tuples and NumPy arrays work as well.
  PyObject* rawIterator = PyObject_GetIter(numClasses.ptr());
  if (rawIterator == nullptr) {
    // The pending Python error must be cleared before a different exception replaces it.
    PyErr_Clear();
    throwInvalid("num_classes must be an int or a sequence of ints");
  }
  const auto iterator = py::reinterpret_steal<py::iterator>(rawIterator);
  std::vector<std::uint32_t> counts;
  // A count that does not convert to an unsigned 32-bit integer, such as -1, throws from the cast.
  for (const py::handle item : iterator) counts.push_back(item.cast<std::uint32_t>());
  if (counts.empty()) throwInvalid("num_classes sequence must contain at least one output count");
  return counts;
}

std::uint32_t parseFeatureKind(const std::string& text) {
  const std::string name = normalizeToken(text);
  if (name == "continuous" || name == "numeric") return kContinuousFeature;
  if (name == "categorical" || name == "one_hot" || name == "onehot") return kCategoricalFeature;
  throwInvalid("feature type must be 'continuous' or 'categorical'; got '" + text + "'");
}

// Keeps the order of the list, so a feature's position in the result is its position in the
// caller's list. The outer container must be a list; a tuple is refused, although the indices of a
// feature may be another iterable.
std::vector<FeatureInfo> parseFeatures(const py::object& features) {
  if (features.is_none()) throwInvalid("features is required");
  if (!PyList_Check(features.ptr())) throwInvalid("features must be a list of feature dicts");

  std::vector<FeatureInfo> result;
  for (const py::handle item : features) {
    if (!PyDict_Check(item.ptr())) throwInvalid("each feature must be a dict with 'type' and 'indices'");
    const auto feature = py::reinterpret_borrow<py::dict>(item);
    if (!feature.contains("type") || !feature.contains("indices")) {
      throwInvalid("each feature dict must contain 'type' and 'indices'");
    }
    const py::object type = feature["type"];
    // A type that is not a string is replaced by its str() text, so an object that prints as
    // "continuous" is accepted.
    const std::string typeText =
        py::isinstance<py::str>(type) ? type.cast<std::string>() : py::str(type).cast<std::string>();

    FeatureInfo info;
    info.kind = parseFeatureKind(typeText);
    const py::object indicesValue = feature["indices"];
    // An existing list is used as it is; other iterables are expanded into a new one, so that size
    // and positions can be read below.
    const py::list indices = PyList_Check(indicesValue.ptr()) ? py::reinterpret_borrow<py::list>(indicesValue)
                                                              : py::list(indicesValue);
    // Empty indices give a feature without columns. Order and duplicates are kept, and the values
    // are not compared with the width of X, which is not known here.
    info.columns.set_size(static_cast<arma::uword>(indices.size()));
    for (std::size_t i = 0; i < indices.size(); ++i) {
      info.columns(static_cast<arma::uword>(i)) = indices[i].cast<std::uint32_t>();
    }
    result.push_back(std::move(info));
  }
  return result;
}

// The owner is initialised first because it is declared first, and the matrix takes its pointer
// from it; swapping the members would read an array not yet built. mutable_data throws on a
// read-only buffer, so callers settle that beforehand. The strict flag keeps the matrix bound to
// this memory and size, and nRows * nCols must match the buffer.
FloatMatrixView::FloatMatrixView(py::array_t<float> owner, arma::uword nRows, arma::uword nCols)
    : owner_(std::move(owner)),
      matrix_(owner_.mutable_data(), nRows, nCols, /*copy_aux_mem=*/false, /*strict=*/true) {}

// Swapping the dimensions is what avoids a copy: a (2, 3) array laid out a0 a1 a2 b0 b1 b2 is a 3
// x 2 matrix whose first column is sample a. The view is built directly in the caller's object, as
// its copy constructor is deleted.
FloatMatrixView sampleMatrixView(const py::array& X, ReadOnlyInput readOnly) {
  InputArray<float> array = inputArray<float>(X);
  if (array.ndim() != 2) throwDimensionError("X", "2-D (n_samples, n_features)", array.ndim());
  handleReadOnly(array, readOnly);
  // The shape is read into locals before the array is moved into the view; after the move it could
  // no longer be asked.
  const auto nSamples = static_cast<arma::uword>(array.shape(0));
  const auto nFeatures = static_cast<arma::uword>(array.shape(1));
  return FloatMatrixView(std::move(array), nFeatures, nSamples);
}

// Has no read-only option because the labels are copied out and the array is not written. The
// forced cast drops fractions, so a label of 1.7 arrives as 1.
LabelMatrix labelMatrix(const py::array& y) {
  const InputArray<std::uint32_t> array = inputArray<std::uint32_t>(y);
  const OutputsBySamples shape = targetShape(array);
  LabelMatrix labels(shape.nOutputs, shape.nSamples, arma::fill::zeros);
  // Row-major (samples, outputs) memory is the column-major (outputs, samples) matrix.
  std::copy(array.data(), array.data() + labels.n_elem, labels.memptr());
  return labels;
}

FloatMatrixView targetMatrixView(const py::array& y, ReadOnlyInput readOnly) {
  InputArray<float> array = inputArray<float>(y);
  const OutputsBySamples shape = targetShape(array);
  // May replace the array by a copy. The shape above holds plain numbers, so it stays valid.
  handleReadOnly(array, readOnly);
  return FloatMatrixView(std::move(array), shape.nOutputs, shape.nSamples);
}

// With None the row is filled with ones to the requested length, so callers get numSamples weights
// in either case.
WeightRow weightRow(const py::object& sampleWeight, arma::uword numSamples, ReadOnlyInput readOnly) {
  if (sampleWeight.is_none()) return WeightRow(numSamples, arma::fill::ones);
  // Lists and other sequences become an array first, in whatever dtype NumPy picks; the cast to
  // float32 follows.
  const py::array generic = py::isinstance<py::array>(sampleWeight) ? py::reinterpret_borrow<py::array>(sampleWeight)
                                                                     : py::array(sampleWeight);
  const InputArray<float> array = inputArray<float>(generic);
  if (array.ndim() != 1) throwDimensionError("sample_weight", "1-D", array.ndim());
  // The weights are copied below in any case.
  if (readOnly == ReadOnlyInput::Refuse) requireWriteable(array);
  // Must come before the copy, which reads numSamples values and would run past the end of a
  // shorter array.
  if (static_cast<arma::uword>(array.shape(0)) != numSamples) {
    throwInvalid("sample_weight length must equal X.shape[0]");
  }
  WeightRow weights(numSamples);
  std::copy(array.data(), array.data() + numSamples, weights.memptr());
  return weights;
}

py::array_t<double> vectorToArray(const arma::vec& values) {
  py::array_t<double> result(static_cast<py::ssize_t>(values.n_elem));
  std::copy(values.memptr(), values.memptr() + values.n_elem, result.mutable_data());
  return result;
}

py::list toList(const std::vector<std::uint32_t>& values) {
  py::list result;
  for (const std::uint32_t value : values) result.append(py::int_(value));
  return result;
}

py::list toList(const std::vector<double>& values) {
  py::list result;
  for (const double value : values) result.append(py::float_(value));
  return result;
}

py::list toList(const std::vector<std::vector<float>>& values) {
  py::list result;
  for (const auto& inner : values) {
    py::list innerList;
    // Widening to double is exact, so Python shows the stored float32 value: 0.1f appears as
    // 0.10000000149011612.
    for (const float value : inner) innerList.append(py::float_(static_cast<double>(value)));
    // An empty inner vector still adds an empty list, so positions in the result match those in
    // values.
    result.append(std::move(innerList));
  }
  return result;
}

py::list toList(const IndexColumn& values) {
  py::list result;
  for (const std::uint32_t value : values) result.append(py::int_(value));
  return result;
}

}  // namespace qvx::bindings
