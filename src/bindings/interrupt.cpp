// The stop check behind Ctrl-C: the main thread's identity and the signal poll.
#include "bindings/interrupt.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pythread.h>

namespace qvx::bindings {

std::function<bool()> pythonSignalCheck() {
  // Read once from the module that knows it; a plain function-local static could deadlock here,
  // as the import may release the lock while the static's guard is held.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<unsigned long> mainThreadStorage;
  const unsigned long mainThread =
      mainThreadStorage
          .call_once_and_store_result(
              [] { return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>(); })
          .get_stored();
  return [mainThread] {
    if (PyThread_get_thread_ident() != mainThread) return false;
    const py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
  };
}

}  // namespace qvx::bindings
