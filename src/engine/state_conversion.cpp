// The engine estimators' state dict: plain data to and from Python objects, the settings as
// get_params gives them, and the fitted model through ModelState.
#include "engine/state_conversion.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/quorvex_tree_py.hpp"
#include "common/errors.hpp"
#include "tree/model_state.hpp"

namespace qvx::engine {

namespace {

// __name__ leaves out the module, so a NumPy array is reported as ndarray and a NumPy single as
// float32.
std::string typeName(const py::handle& value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// Paths grow as the conversion descends: entryName("model", "a") gives model['a'], and an entry b
// in the second record of that list is named model['a'][1]['b'].
std::string entryName(const std::string& path, const std::string& key) { return path + "['" + key + "']"; }

// The noreturn mark lets valueToPlain and setting end on this call without a return value. The
// exception reaches Python as a TypeError.
[[noreturn]] void throwType(const std::string& name, const std::string& expected, const py::handle& value) {
  throw py::type_error(name + ": expected " + expected + ", got " + typeName(value));
}

// PyDict_Check also accepts subclasses of dict. The result is a new reference to the caller's own
// dict, not a copy.
py::dict requireDict(const py::handle& value, const std::string& name) {
  if (!PyDict_Check(value.ptr())) throwType(name, "a dict", value);
  return py::reinterpret_borrow<py::dict>(value);
}

// Python's bool is a subclass of int, so PyLong_Check accepts True; callers have to rule bools out
// before testing for integers. NumPy's bool_ is not a subclass of bool and needs its own test.
bool isBool(const py::handle& value) {
  return PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

// ---- Plain data -------------------------------------------------------------------------------

PlainValue arrayToPlain(const py::array& array, const std::string& name) {
  // A zero-dimensional array such as np.array(3.0) gets its own message, because it looks like a
  // number to the person who wrote it.
  if (array.ndim() == 0) throwInvalid(name + ": expected a one-dimensional array, got a scalar array");
  if (array.ndim() != 1) throwInvalid(name + ": expected a one-dimensional array");
  const char kind = array.dtype().kind();
  if (kind == 'f') {
    // c_style forces contiguous memory, without which reading from data() to data() + size() would
    // be wrong for a strided slice such as a[::2]. forcecast converts other float widths to
    // double.
    const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    return PlainValue::ofReals(std::vector<double>(values.data(), values.data() + values.size()));
  }
  // Bool arrays are accepted and become 0 and 1, although valueToPlain refuses a lone bool.
  if (kind == 'b' || kind == 'i' || kind == 'u') {
    // Unsigned 64-bit values above the signed maximum would wrap in the cast below: 2**63 would
    // turn into -2**63. Signed types cannot exceed the range, so they skip the test, and the size
    // check comes first because max() raises on an empty array.
    if (kind == 'u' && array.size() > 0 &&
        py::int_(array.attr("max")()) > py::int_(std::numeric_limits<std::int64_t>::max())) {
      throwInvalid(name + ": holds an integer beyond 64-bit signed range");
    }
    const auto values = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
    return PlainValue::ofIntegers(std::vector<std::int64_t>(values.data(), values.data() + values.size()));
  }
  throw py::type_error(name + ": expected an array of numbers, got dtype " + std::string(py::str(array.dtype())));
}

// Records nest a few levels deep (a model's discretizers, a pair's inner tree); a deeper state
// was not written by a fit, and converting it recursively could exhaust the stack.
constexpr int kMaxRecordNesting = 16;

// Declared ahead because the two conversions call each other: a record holds values, and a value
// may be a list of records.
PlainRecord recordToPlain(const py::handle& dict, const std::string& path, int nesting);

// Tries the accepted kinds in turn: integer, real, text, array, then list or tuple. A dict is
// accepted just as an item of a list, so one given directly as a value falls through to the
// TypeError at the end.
PlainValue valueToPlain(const py::handle& value, const std::string& name, int nesting) {
  // Must precede the integer test, which would otherwise store True as 1.
  if (isBool(value)) throwType(name, "a number, a str, an array or a list", value);
  if (PyLong_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("integer"))) {
    // Building a py::int_ from a general object converts when needed, so a NumPy integer becomes a
    // Python int here and a Python int is merely referenced.
    const py::int_ integer = py::reinterpret_borrow<py::object>(value);
    int overflow = 0;
    // On overflow this call returns -1 and sets the flag instead of raising, so the flag has to be
    // tested: the number alone cannot be told from a real -1.
    const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow != 0) throwInvalid(name + ": integer beyond 64-bit signed range");
    return PlainValue::ofInteger(result);
  }
  // np.float64 derives from Python's float and passes the first test; np.float32 does not and
  // needs the second.
  if (PyFloat_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("floating"))) {
    return PlainValue::ofReal(py::cast<double>(value));
  }
  if (PyUnicode_Check(value.ptr())) return PlainValue::ofText(py::cast<std::string>(value));
  if (py::isinstance<py::array>(value)) return arrayToPlain(py::reinterpret_borrow<py::array>(value), name);
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    const std::size_t length = items.size();
    // The first item decides how the whole list is read. If it is a dict, a later item that is not
    // one fails in recordToPlain under its own index. An empty list has no first item and goes on
    // to the numeric branch, where NumPy makes it an empty float array.
    if (length > 0 && PyDict_Check(items[0].ptr())) {
      std::vector<PlainRecord> records;
      records.reserve(length);
      for (std::size_t i = 0; i < length; ++i) {
        // Each list of records adds one level to the nesting, and the index added to the name lets
        // an error point to the exact record.
        records.push_back(recordToPlain(items[i], name + "[" + std::to_string(i) + "]", nesting + 1));
      }
      return PlainValue::ofRecords(std::move(records));
    }
    // A list of numbers, as the package's JSON reader gives an array back.
    py::array array;
    // asarray can raise on lists it cannot shape, such as ones with rows of unequal length; that
    // error is replaced by one naming the entry.
    try {
      array = py::module_::import("numpy").attr("asarray")(value);
    } catch (const py::error_already_set&) {
      throw py::type_error(name + ": expected a list of numbers");
    }
    // NumPy does not fail on mixed content but picks a wider type: [1, "a"] becomes text and [1,
    // None] becomes objects. Integers too large for its 64-bit types also end up as objects and
    // are refused here.
    if (array.dtype().kind() == 'O' || array.dtype().kind() == 'U' || array.dtype().kind() == 'S') {
      throw py::type_error(name + ": expected a list of numbers or of dicts");
    }
    return arrayToPlain(array, name);
  }
  throwType(name, "a number, a str, an array or a list", value);
}

// Checks the depth before touching the dict, then converts entry by entry, in the dict's own
// order. Any failure throws, so a partly filled record does not get out.
PlainRecord recordToPlain(const py::handle& dict, const std::string& path, int nesting) {
  // The outermost record has nesting 0, so records down to level 16 pass and level 17 is refused.
  if (nesting > kMaxRecordNesting) {
    throwInvalid(path + ": records nested more than " + std::to_string(kMaxRecordNesting) + " levels deep");
  }
  const py::dict entries = requireDict(dict, path);
  PlainRecord record;
  for (const auto& item : entries) {
    // Tested before the cast, so that a key such as 1 is reported as a wrong key type under the
    // path of its record.
    if (!PyUnicode_Check(item.first.ptr())) throwType(path, "str keys", item.first);
    const std::string key = py::cast<std::string>(item.first);
    // The nesting is passed on unchanged, since valueToPlain adds the level itself when it meets a
    // list of records.
    record.set(key, valueToPlain(item.second, entryName(path, key), nesting));
  }
  return record;
}

// ---- Settings ---------------------------------------------------------------------------------

// Keys of the settings in get_params order; num_classes only for the classifier.
const char* const kSettingKeys[] = {"criterion",
                                    "num_classes",
                                    "num_partitions",
                                    "outer_min_leaf_size",
                                    "outer_min_gain_split",
                                    "outer_max_depth",
                                    "outer_max_leaf_nodes",
                                    "inner_min_leaf_size",
                                    "inner_min_gain_split",
                                    "inner_max_depth",
                                    "inner_max_leaf_nodes",
                                    "coordinate_descent_max_iters",
                                    "coordinate_descent_patience",
                                    "coordinate_descent_smart_init",
                                    "random_state",
                                    "max_features",
                                    "pairwise_candidates",
                                    "pairwise_penalty",
                                    "leaf_priority",
                                    "mae_refine",
                                    "mae_backend",
                                    "zero_weight_absent",
                                    "max_bins",
                                    "leaf_smoothing",
                                    "inner_min_bin_fraction",
                                    "inner_small_node_fraction",
                                    "sandwich_penalty",
                                    "missing_value_split",
                                    "zero_gain_splits",
                                    "min_samples_split",
                                    "min_weight_fraction_leaf",
                                    "min_impurity_decrease"};

// Goes by the abstract class numbers.Integral, with which NumPy registers its integer types, so
// np.int64(3) and 3 both count. Python's bool would count as well and is excluded first.
bool isIntegral(const py::handle& value) {
  return !isBool(value) && py::isinstance(value, py::module_::import("numbers").attr("Integral"));
}

// num_classes and max_features are kept as the caller gave them; NumPy numbers and sequences
// become Python ints, floats and lists so that the state is plain data.
py::object plainNumClasses(const py::object& numClasses) {
  if (isIntegral(numClasses)) return py::int_(numClasses);
  // Lists, tuples and arrays all come out as a new list: (3, np.int64(4)) becomes [3, 4]. Items
  // that are not integers are kept as they are.
  if (PyList_Check(numClasses.ptr()) || PyTuple_Check(numClasses.ptr()) || py::isinstance<py::array>(numClasses)) {
    py::list counts;
    for (const py::handle item : numClasses) {
      const auto entry = py::reinterpret_borrow<py::object>(item);
      counts.append(isIntegral(entry) ? py::int_(entry) : entry);
    }
    return counts;
  }
  return numClasses;
}

py::object plainMaxFeatures(const py::object& maxFeatures) {
  // Integers must be tested before reals, because Integral is a kind of Real: otherwise 3 would be
  // saved as 3.0 and come back as a float.
  if (isIntegral(maxFeatures)) return py::int_(maxFeatures);
  // A bool counts as Real in Python, so without the first test True would be saved as 1.0. Bools,
  // None and text are returned unchanged.
  if (!isBool(maxFeatures) && py::isinstance(maxFeatures, py::module_::import("numbers").attr("Real"))) {
    return py::float_(maxFeatures);
  }
  return maxFeatures;
}

// Starts from the get_params dict, replaces the entries that may hold NumPy objects and adds the
// optional ones when they are set. Each key left in the result must be in kSettingKeys, or
// readSettings will refuse the state.
py::dict plainSettings(const EngineSettings& settings, bool classifier) {
  py::dict params = settingsToParams(settings, classifier);
  if (classifier) params["num_classes"] = plainNumClasses(settings.numClasses);
  params["max_features"] = plainMaxFeatures(settings.maxFeatures);
  // Only histogram fits carry it, so exact fits keep their state as it was.
  if (!settings.maxBins.is_none()) params["max_bins"] = py::int_(binsForMaxBins(settings.maxBins));
  // Likewise smoothed classifiers only; a state without it has raw frequencies.
  if (classifier && settings.leafSmoothing != 0.0) params["leaf_smoothing"] = py::float_(settings.leafSmoothing);
  // onlySet limits this to the fractions in use; readSettings treats the three keys as optional to
  // match.
  addNodeRelativeParams(params, settings.nodeRelative, /*onlySet=*/true);
  // And the growth options only when on: a state without them was grown without them.
  if (settings.missingValueSplit) params["missing_value_split"] = py::bool_(true);
  if (settings.zeroGainSplits) params["zero_gain_splits"] = py::bool_(true);
  // Likewise only fits that require something; a state without them (every older one) requires nothing.
  if (requiresSomething(settings.splitRequirements)) addSplitRequirements(params, settings.splitRequirements);
  return params;
}

// Reads one required setting as T. The wording in expected is also part of the logic: the exact
// text "an int" selects the range error, so for a std::uint32_t setting -1 or 2**32 is reported as
// out of range, while "abc" is reported as a wrong type.
template <typename T>
T setting(const py::dict& settings, const char* key, const char* expected) {
  const std::string name = entryName("settings", key);
  if (!settings.contains(key)) throwInvalid("settings: missing '" + std::string(key) + "'");
  const py::object value = settings[key];
  try {
    return py::cast<T>(value);
  } catch (const py::cast_error&) {
    // An int the setting's type cannot hold is a wrong value, not a wrong type.
    if (isIntegral(value) && std::string(expected) == "an int") {
      throwInvalid(name + ": " + std::string(py::str(value)) + " is out of range for this setting");
    }
    throwType(name, expected, value);
  }
}

// The constructor's own conversions report a number beyond their C++ types as pybind11's cast
// error (a RuntimeError); a state's numbers are checked first, so that a tampered one is a
// ValueError or TypeError naming the setting.
void requireIntWithin(const py::handle& value, const std::string& name, long long low, long long high) {
  // Bools are refused here too, since isIntegral excludes them.
  if (!isIntegral(value)) throwType(name, "an int", value);
  int overflow = 0;
  // The temporary py::int_ lives until the end of the full expression, so its pointer stays valid
  // during the call.
  const long long number = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(),
                                                        &overflow);
  // The overflow flag is needed beside the bounds: an overflowing value comes back as -1, which
  // lies inside the range when low is the smallest long long.
  if (overflow != 0 || number < low || number > high) {
    throwInvalid(name + ": " + std::string(py::str(value)) + " is out of range for this setting");
  }
}

// Covers the settings that readSettings hands on as Python objects and that may hold integers.
// Absent keys are passed over here; readSettings reports the required ones.
void checkConvertedSettings(const py::dict& settings, bool classifier) {
  // 4294967295, the largest value of the 32-bit type that the other counts are read into.
  constexpr long long kLargestCount = std::numeric_limits<std::uint32_t>::max();
  if (classifier && settings.contains("num_classes")) {
    const py::object numClasses = settings["num_classes"];
    const std::string name = entryName("settings", "num_classes");
    if (PyList_Check(numClasses.ptr()) || PyTuple_Check(numClasses.ptr())) {
      for (const py::handle item : numClasses) requireIntWithin(item, name, 0, kLargestCount);
    } else if (!PyUnicode_Check(numClasses.ptr())) {
      // Text is left for later code to judge. Everything else that is not a list or tuple has to
      // be an integer, so None or 2.5 raises a TypeError.
      requireIntWithin(numClasses, name, 0, kLargestCount);
    }
  }
  if (settings.contains("max_features")) {
    const py::object maxFeatures = settings["max_features"];
    if (isIntegral(maxFeatures)) {
      // The bounds span the whole long long range, so the one thing refused here is an integer
      // that overflows it. Floats, None and text are not checked.
      requireIntWithin(maxFeatures, entryName("settings", "max_features"), std::numeric_limits<long long>::min(),
                       std::numeric_limits<long long>::max());
    }
  }
}

// Works in three steps: refuse unknown keys, check the integers kept as Python objects, then fill
// the fields. A missing required key throws, while a missing optional key leaves the field at its
// EngineSettings default.
EngineSettings readSettings(const py::dict& settings, bool classifier) {
  // Without this pass a misspelt optional key would be ignored, and the estimator would come back
  // with the default instead of the saved value.
  for (const auto& item : settings) {
    if (!PyUnicode_Check(item.first.ptr())) throwType("settings", "str keys", item.first);
    const std::string key = py::cast<std::string>(item.first);
    bool known = false;
    for (const char* name : kSettingKeys) {
      // The comparison binds tighter than && and |=, so known becomes true once a name matches.
      // The two classifier keys do not count for a regressor, which makes num_classes an unknown
      // key there.
      known |= key == name && (classifier || (key != "num_classes" && key != "leaf_smoothing"));
    }
    if (!known) throwInvalid("settings: unknown '" + key + "'");
  }
  checkConvertedSettings(settings, classifier);
  // nJobs is not among the keys read, so a restored estimator has the default number of threads,
  // not the one it was fitted with.
  EngineSettings result;
  result.criterion = setting<std::string>(settings, "criterion", "a str");
  if (classifier) {
    // setting() converts to a C++ type, but this value stays a Python object, as it may be a
    // number, a list or text; hence the separate test for a missing key.
    if (!settings.contains("num_classes")) throwInvalid("settings: missing 'num_classes'");
    result.numClasses = settings["num_classes"];
  }
  result.numPartitions = setting<std::uint32_t>(settings, "num_partitions", "an int");
  result.outerLimits.minLeafSize = setting<std::uint32_t>(settings, "outer_min_leaf_size", "an int");
  result.outerLimits.minGainSplit = setting<double>(settings, "outer_min_gain_split", "a float");
  result.outerLimits.maxDepth = setting<std::uint32_t>(settings, "outer_max_depth", "an int");
  result.outerLimits.maxLeafNodes = setting<std::uint32_t>(settings, "outer_max_leaf_nodes", "an int");
  result.innerLimits.minLeafSize = setting<std::uint32_t>(settings, "inner_min_leaf_size", "an int");
  result.innerLimits.minGainSplit = setting<double>(settings, "inner_min_gain_split", "a float");
  result.innerLimits.maxDepth = setting<std::uint32_t>(settings, "inner_max_depth", "an int");
  result.innerLimits.maxLeafNodes = setting<std::uint32_t>(settings, "inner_max_leaf_nodes", "an int");
  result.coordinateDescent.maxIters = setting<std::uint32_t>(settings, "coordinate_descent_max_iters", "an int");
  result.coordinateDescent.patience = setting<std::uint32_t>(settings, "coordinate_descent_patience", "an int");
  result.coordinateDescent.smartInit = setting<bool>(settings, "coordinate_descent_smart_init", "a bool");
  // Read as 64 bits, unlike the counts: seeds up to 2**64 - 1 are accepted, and -1 is out of
  // range.
  result.randomState = setting<std::uint64_t>(settings, "random_state", "an int");
  if (!settings.contains("max_features")) throwInvalid("settings: missing 'max_features'");
  result.maxFeatures = settings["max_features"];
  result.pairwiseCandidates = setting<std::uint32_t>(settings, "pairwise_candidates", "an int");
  result.pairwisePenalty = setting<double>(settings, "pairwise_penalty", "a float");
  result.leafPriority = setting<std::string>(settings, "leaf_priority", "a str");
  result.maeRefine = setting<bool>(settings, "mae_refine", "a bool");
  result.maeBackend = setting<std::string>(settings, "mae_backend", "a str");
  result.zeroWeightAbsent = setting<bool>(settings, "zero_weight_absent", "a bool");
  // Handed on as the Python object without a check in this function. When the key is absent the
  // default stays, which stands for an exact fit.
  if (settings.contains("max_bins")) result.maxBins = settings["max_bins"];
  if (classifier && settings.contains("leaf_smoothing")) {
    result.leafSmoothing = setting<double>(settings, "leaf_smoothing", "a float");
  }
  // Saved only when set; a state without them fits with the fixed limits alone.
  const auto optional = [&](const char* key, double& field) {
    if (settings.contains(key)) field = setting<double>(settings, key, "a float");
  };
  optional("inner_min_bin_fraction", result.nodeRelative.minBinFraction);
  optional("inner_small_node_fraction", result.nodeRelative.smallNodeFraction);
  optional("sandwich_penalty", result.nodeRelative.sandwichPenalty);
  if (settings.contains("missing_value_split")) {
    result.missingValueSplit = setting<bool>(settings, "missing_value_split", "a bool");
  }
  if (settings.contains("zero_gain_splits")) {
    result.zeroGainSplits = setting<bool>(settings, "zero_gain_splits", "a bool");
  }
  // A reference, so the assignments below land in result.
  SplitRequirements& required = result.splitRequirements;
  if (settings.contains("min_samples_split")) {
    required.minSamplesSplit = setting<std::uint32_t>(settings, "min_samples_split", "an int");
  }
  if (settings.contains("min_weight_fraction_leaf")) {
    required.minWeightFractionLeaf = setting<double>(settings, "min_weight_fraction_leaf", "a float");
  }
  if (settings.contains("min_impurity_decrease")) {
    required.minImpurityDecrease = setting<double>(settings, "min_impurity_decrease", "a float");
  }
  return result;
}

// ---- Statistics -------------------------------------------------------------------------------

// What the engine's statistics may hold. Its fits refuse non-finite targets and weights and keep
// them within single precision, so a value outside these bounds was never written by a fit; taken
// as it is, it would predict probabilities outside [0, 1], NaN or infinite values.
struct StatisticBounds {
  // Points to a string literal in the tables below, which lives as long as the program.
  const char* key;
  bool nonNegative;
  bool singlePrecision;  // the magnitude must fit a float
};

// Statistics that both estimators have. node_impurity and node_gain may be negative: an entry of
// -0.1 passes there but is refused in feature_importances.
constexpr StatisticBounds kSharedStatistics[] = {
    {"feature_importances", true, false}, {"node_impurity", false, false}, {"node_gain", false, false},
    {"bin_weights", true, true}};
constexpr StatisticBounds kClassifierStatistics[] = {{"class_counts", true, true}, {"bin_class_counts", true, true}};
// Predictions must fit a float, so 1e39 is refused there, while the two statistics arrays may hold
// it because they are bounded by double alone.
constexpr StatisticBounds kRegressorStatistics[] = {
    {"predictions", false, true}, {"regression_stats", false, false}, {"bin_stats", false, false}};

// Throwing is left to PlainReader::fail, which gets the key and a description of the first bad
// entry, counted from 0.
void checkBounds(const PlainRecord& record, const StatisticBounds& bounds) {
  const PlainValue* value = record.find(bounds.key);
  if (value != nullptr && value->kind == PlainValue::Kind::Integers) {
    // Reals may arrive as integers (a hand-written list); those are finite and within float range.
    for (std::size_t i = 0; i < value->integers.size(); ++i) {
      if (bounds.nonNegative && value->integers[i] < 0) {
        PlainReader(record, "model").fail(bounds.key, "entry " + std::to_string(i) + " is " +
                                                          std::to_string(value->integers[i]) +
                                                          "; it must be non-negative");
      }
    }
    return;
  }
  // A missing entry or one of another kind is left to the model's own reader, which names it.
  if (value == nullptr || value->kind != PlainValue::Kind::Reals) return;
  // With the double limit the magnitude test below holds for each finite value, so just finiteness
  // and sign matter there. The float limit is about 3.4e38.
  const double largest =
      bounds.singlePrecision ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < value->reals.size(); ++i) {
    const double x = value->reals[i];
    // NaN and infinity fail the first test. Negative zero passes, since -0.0 < 0.0 is false.
    if (std::isfinite(x) && std::fabs(x) <= largest && !(bounds.nonNegative && x < 0.0)) continue;
    std::string what = bounds.nonNegative ? "finite and non-negative" : "finite";
    if (bounds.singlePrecision) what += " within single precision range";
    // Python's own float text is used because std::to_string prints six decimals and would show
    // -1e-9 as -0.000000.
    PlainReader(record, "model").fail(bounds.key, "entry " + std::to_string(i) + " is " +
                                                      std::string(py::str(py::float_(x))) + "; it must be " + what);
  }
}

// The classifier flag must match the estimator being restored: an entry from the other table would
// otherwise go unchecked.
void checkStatistics(const PlainRecord& record, bool classifier) {
  for (const StatisticBounds& bounds : kSharedStatistics) checkBounds(record, bounds);
  if (classifier) {
    for (const StatisticBounds& bounds : kClassifierStatistics) checkBounds(record, bounds);
  } else {
    for (const StatisticBounds& bounds : kRegressorStatistics) checkBounds(record, bounds);
  }
}

// ---- The state --------------------------------------------------------------------------------

template <typename Wrapper>
py::dict stateOf(const Wrapper& self, bool classifier) {
  // The three keys written here are exactly the ones checkedState demands, so a new key has to be
  // added in both places.
  py::dict state;
  state["format_version"] = py::int_(kModelFormatVersion);
  state["settings"] = plainSettings(self.settings(), classifier);
  // The return type is spelled out because the two branches return different types, None and a
  // dict, from which the compiler could not deduce one.
  state["model"] = bindings::guardedRead(self, "__getstate__", [](const auto& tree) -> py::object {
    // An estimator that is not fitted still gets a model entry, set to None. fromState then
    // restores the settings and leaves the tree unfitted.
    if (!tree.isFitted()) return py::none();
    return plainToPython(ModelState::describe(tree));
  });
  return state;
}

// The state dict once its keys and version are checked.
py::dict checkedState(const py::object& state) {
  const py::dict dict = requireDict(state, "state");
  for (const auto& item : dict) {
    // py::str turns a key of another type into text, so the integer key 1 is reported as unknown
    // '1' instead of failing in the conversion.
    const std::string key = py::str(item.first);
    if (key != "format_version" && key != "settings" && key != "model") {
      throwInvalid("state: unknown '" + key + "'");
    }
  }
  // All three keys are required, even for an unfitted estimator, whose model is None but present.
  for (const char* key : {"format_version", "settings", "model"}) {
    if (!dict.contains(key)) throwInvalid("state: missing '" + std::string(key) + "'");
  }
  const py::object version = dict["format_version"];
  if (!isIntegral(version)) throwType("state['format_version']", "an int", version);
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(py::int_(version).ptr(), &overflow);
  // A version beyond 64 bits is clamped to the nearest end of the range: 2**70 becomes the largest
  // int64. The version check thus receives a number on the right side, not the -1 that an overflow
  // returns.
  checkModelFormatVersion(overflow > 0   ? std::numeric_limits<std::int64_t>::max()
                          : overflow < 0 ? std::numeric_limits<std::int64_t>::min()
                                         : number);
  return dict;
}

// Shared by both estimators; make is makeClassifier or makeRegressor. The steps build on each
// other: the version is checked before the content is read, the estimator is made from its
// settings, and the model is then restored into it.
template <typename Wrapper, typename Make>
std::unique_ptr<Wrapper> fromState(const py::object& state, bool classifier, Make make) {
  const py::dict dict = checkedState(state);
  // The estimator must exist before the model is read back, because restore fills the tree it
  // already owns.
  std::unique_ptr<Wrapper> made = make(readSettings(requireDict(dict["settings"], "state['settings']"), classifier));
  const py::object model = dict["model"];
  if (!model.is_none()) {
    const PlainRecord record = pythonToPlain(requireDict(model, "state['model']"), "model");
    // Runs before restore, so a value out of bounds throws before the tree is touched. The
    // unique_ptr then frees the estimator made above.
    checkStatistics(record, classifier);
    ModelState::restore(made->estimator(), PlainReader(record, "model"));
  }
  return made;
}

}  // namespace

// The counterpart of pythonToPlain. Entries are added by index, so the dict keeps the record's
// order, and arrays are fresh copies that Python code may change without affecting the record.
py::dict plainToPython(const PlainRecord& record) {
  py::dict result;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const PlainValue& value = record.valueAt(i);
    py::object converted;
    // There is no default case: a new Kind needs a branch here, or converted would stay a null
    // object.
    switch (value.kind) {
      case PlainValue::Kind::Integer:
        converted = py::int_(value.integer);
        break;
      case PlainValue::Kind::Real:
        converted = py::float_(value.real);
        break;
      case PlainValue::Kind::Text:
        converted = py::str(value.text);
        break;
      case PlainValue::Kind::Integers: {
        // The array allocates its own memory uninitialised; the copy on the next line fills it
        // completely.
        py::array_t<std::int64_t> array(static_cast<py::ssize_t>(value.integers.size()));
        std::copy(value.integers.begin(), value.integers.end(), array.mutable_data());
        converted = std::move(array);
        break;
      }
      case PlainValue::Kind::Reals: {
        py::array_t<double> array(static_cast<py::ssize_t>(value.reals.size()));
        std::copy(value.reals.begin(), value.reals.end(), array.mutable_data());
        converted = std::move(array);
        break;
      }
      case PlainValue::Kind::Records: {
        py::list list;
        // Recurses once per nested record, so the depth follows the nesting of the model.
        for (const PlainRecord& entry : value.records) list.append(plainToPython(entry));
        converted = std::move(list);
        break;
      }
    }
    result[py::str(record.keyAt(i))] = std::move(converted);
  }
  return result;
}

// Begins at nesting 0, the outermost record. path is the prefix of each name in the error
// messages, such as model['bin_weights'].
PlainRecord pythonToPlain(const py::handle& dict, const std::string& path) { return recordToPlain(dict, path, 0); }

// The flag has to match the wrapper type: it decides whether num_classes and leaf_smoothing can
// enter the settings.
py::dict classifierState(const ClassifierPy& self) { return stateOf(self, /*classifier=*/true); }
py::dict regressorState(const RegressorPy& self) { return stateOf(self, /*classifier=*/false); }

std::unique_ptr<ClassifierPy> classifierFromState(const py::object& state) {
  // The flag and makeClassifier belong together: with false, readSettings would refuse the
  // num_classes key that classifierState writes.
  return fromState<ClassifierPy>(state, /*classifier=*/true, makeClassifier);
}

std::unique_ptr<RegressorPy> regressorFromState(const py::object& state) {
  // Settings read for a regressor cannot contain num_classes or leaf_smoothing, so a classifier's
  // state fails on an unknown key before a regressor is made.
  return fromState<RegressorPy>(state, /*classifier=*/false, makeRegressor);
}

}  // namespace qvx::engine
