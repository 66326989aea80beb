// The stop check behind Ctrl-C: the main thread's identity and the signal poll.
#include "bindings/interrupt.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pythread.h>

#include <chrono>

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
  // Re-taking the lock while another Python thread keeps it busy waits up to the interpreter's
  // switch interval (5 ms by default). Asking at most every 50 ms keeps that below a tenth of the
  // call's time, and Ctrl-C is still noticed at once. Only the main thread gets this far, so the
  // time of the next question needs no lock.
  static constexpr std::chrono::milliseconds kInterval{50};
  return [mainThread, next = std::chrono::steady_clock::time_point{}]() mutable {
    if (PyThread_get_thread_ident() != mainThread) return false;
    if (std::chrono::steady_clock::now() < next) return false;
    bool raised = false;
    {
      const py::gil_scoped_acquire gil;
      raised = PyErr_CheckSignals() != 0;
    }
    next = std::chrono::steady_clock::now() + kInterval;
    return raised;
  };
}

}  // namespace qvx::bindings
