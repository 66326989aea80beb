// Ctrl-C during fit and predict: the stop check the estimators poll while the interpreter lock
// is released, and the re-raise of the Python exception that stopped them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "common/fit_control.hpp"

namespace qvx::bindings {

namespace py = pybind11;

// A shouldStop for the estimators. Python runs signal handlers on its main thread only, so
// there, at most every 50 ms, it briefly re-takes the interpreter lock and runs the pending
// handlers (PyErr_CheckSignals): true when one raised (KeyboardInterrupt for Ctrl-C), which is
// left as the thread's pending Python error. On any other thread it is false without touching
// Python. Make it with the interpreter lock held.
std::function<bool()> pythonSignalCheck();

// Runs `call` without the interpreter lock. When a stop check ended it, the Python exception
// that stopped it is raised once the lock is back.
template <typename Call>
auto callWithoutGil(Call&& call) {
  try {
    py::gil_scoped_release release;
    return std::forward<Call>(call)();
  } catch (const FitInterrupted&) {
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    throw;
  }
}

}  // namespace qvx::bindings
