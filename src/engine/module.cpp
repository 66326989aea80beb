// The extension module quorvex_trees._engine: imports NumPy's C interface, sets the module
// docstring and registers the two engine classes.
#include <pybind11/pybind11.h>

#include "bindings/numpy_api.hpp"
#include "engine/registration.hpp"

PYBIND11_MODULE(_engine, m) {
  if (!qvx::bindings::ensureNumpyApi()) {
    throw pybind11::import_error(
        "quorvex_trees._engine: numpy.core.multiarray failed to import; ensure numpy is installed and importable "
        "before importing this module");
  }
  m.doc() = "The routing-tree estimators behind the quorvex_trees package.";
  qvx::engine::registerClassifier(m);
  qvx::engine::registerRegressor(m);
}
