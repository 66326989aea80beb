// The C++ tests' implementation of the matrix allocation hook: plain malloc and free.
#include <cstdlib>

namespace qvx::detail {
void* armaAlloc(std::size_t bytes) noexcept { return std::malloc(bytes); }
void armaFree(void* memory) noexcept { std::free(memory); }
}  // namespace qvx::detail
