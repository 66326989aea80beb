// Access to NumPy's C interface from the binding sources.
#pragma once

namespace qvx::bindings {
// Imports NumPy's C interface if it is not imported yet; false (Python error cleared) on failure.
// Call with the interpreter lock held.
bool ensureNumpyApi() noexcept;
}  // namespace qvx::bindings
