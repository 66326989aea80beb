// Registration of the two Python classes on the module; each lives in its own source file.
#pragma once

#include <pybind11/pybind11.h>

namespace qvx::bindings {

void registerClassification(pybind11::module_& module);
void registerRegression(pybind11::module_& module);

}  // namespace qvx::bindings
