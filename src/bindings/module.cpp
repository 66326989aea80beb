// Placeholder module body; replaced by the real registration.
#include <pybind11/pybind11.h>

#include "bindings/numpy_api.hpp"

PYBIND11_MODULE(QuorvexTrees, m) {
  if (!qvx::bindings::ensureNumpyApi()) {
    throw pybind11::import_error("QuorvexTrees: numpy.core.multiarray failed to import");
  }
  m.doc() = "Quorvex Tree bindings (classification and regression).";
}
