// The throw helpers of the core: one per exception family, so a message is written once at the
// place that detects the fault and never as a scattered literal throw.
#pragma once

#include <stdexcept>
#include <string>

namespace qvx {

// A caller passed an argument the operation cannot accept (std::invalid_argument).
[[noreturn]] inline void throwInvalid(const std::string& message) { throw std::invalid_argument(message); }

// The object is in a state where the call makes no sense, e.g. not trained (std::logic_error).
[[noreturn]] inline void throwLogic(const std::string& message) { throw std::logic_error(message); }

// An internal invariant broke: a fault of this code or of a corrupted state, not of the caller's
// arguments (std::runtime_error).
[[noreturn]] inline void throwInternal(const std::string& message) { throw std::runtime_error(message); }

}  // namespace qvx
