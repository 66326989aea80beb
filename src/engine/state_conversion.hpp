// Pickling, copying and saving of the engine's estimators: the state is a dict of plain data,
// {"format_version": int, "settings": get_params(), "model": None or the fitted model}, made of
// Python ints, floats, strs, bools, lists, dicts and NumPy arrays (lists are accepted wherever
// arrays are, as a JSON round trip gives them back).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/plain_data.hpp"
#include "engine/engine_estimators.hpp"

namespace qvx::engine {

namespace py = pybind11;

// Plain data as Python objects: numbers, texts, int64 and float64 arrays, lists of dicts.
py::dict plainToPython(const PlainRecord& record);
// The reverse; a value of a type plain data cannot hold is a TypeError naming its key (`path`
// names the dict in messages).
PlainRecord pythonToPlain(const py::handle& dict, const std::string& path);

py::dict classifierState(const ClassifierPy& self);
py::dict regressorState(const RegressorPy& self);
// A new estimator from a state: the settings go through the constructor's checks, the model
// through ModelState's, and its statistics must be what a fit writes (finite, counts and weights
// non-negative, class counts, weights and predictions within float range). ValueError (or
// TypeError for a wrong type) naming what is wrong.
std::unique_ptr<ClassifierPy> classifierFromState(const py::object& state);
std::unique_ptr<RegressorPy> regressorFromState(const py::object& state);

// __getstate__ / __setstate__, and a __reduce_ex__ that rebuilds through them under every pickle
// protocol (protocols 0 and 1 would otherwise refuse an object without a plain constructor).
template <typename Wrapper, typename Class, typename GetState, typename FromState>
void definePickling(Class& cls, GetState getState, FromState fromState) {
  cls.def(py::pickle([getState](const Wrapper& self) { return getState(self); },
                     [fromState](const py::object& state) { return fromState(state); }));
  // object's own __reduce__ (called directly, or by serialisers that skip __reduce_ex__) would
  // construct the pybind11 base class, which aborts the interpreter: both rebuild the same way.
  const auto reduce = [](const py::object& self) {
    const py::object newObject = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newObject, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
  };
  cls.def("__reduce_ex__", [reduce](const py::object& self, int /*protocol*/) { return reduce(self); });
  cls.def("__reduce__", reduce);
}

}  // namespace qvx::engine
