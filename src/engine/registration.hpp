// Registration of the engine's two Python classes; each lives in its own source file.
#pragma once

#include <pybind11/pybind11.h>

namespace qvx::engine {

void registerClassifier(pybind11::module_& module);
void registerRegressor(pybind11::module_& module);

}  // namespace qvx::engine
