// NumPy's C interface table (defined here, seen elsewhere with NO_IMPORT_ARRAY) and the module's
// implementation of the matrix allocation hook: Armadillo's heap memory comes from NumPy.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL QVX_ARRAY_API
#include <numpy/arrayobject.h>

#include "bindings/numpy_api.hpp"

namespace qvx::bindings {

bool ensureNumpyApi() noexcept {
  if (PyArray_API != nullptr) return true;
  // Only reachable with the interpreter lock held (module initialisation or bound code);
  // matrices built without the lock are allocated after the module has imported NumPy.
  if (_import_array() < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

}  // namespace qvx::bindings

namespace qvx::detail {

using bindings::ensureNumpyApi;

void* armaAlloc(std::size_t bytes) noexcept {
  if (!ensureNumpyApi()) return nullptr;
  return PyDataMem_NEW(bytes);
}

void armaFree(void* memory) noexcept {
  if (memory == nullptr) return;
  if (!ensureNumpyApi()) return;
  PyDataMem_FREE(memory);
}

}  // namespace qvx::detail
