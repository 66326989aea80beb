// The extension module QuorvexTrees: imports NumPy's C interface, sets the module docstring and
// registers the two estimator classes.
#include <pybind11/pybind11.h>

#include "bindings/numpy_api.hpp"
#include "bindings/registration.hpp"

PYBIND11_MODULE(QuorvexTrees, m) {
  if (!qvx::bindings::ensureNumpyApi()) {
    throw pybind11::import_error(
        "QuorvexTrees: numpy.core.multiarray failed to import; ensure numpy is installed and importable before "
        "importing this module");
  }
  m.doc() = "Quorvex Tree bindings (classification and regression).";
  qvx::bindings::registerClassification(m);
  qvx::bindings::registerRegression(m);
}
