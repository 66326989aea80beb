// Allocation hook for Armadillo, force-included before <armadillo> in every translation unit.
// The extension module routes matrix memory through NumPy's allocator; the C++ tests link malloc.
#pragma once

namespace qvx::detail {
// No standard header here: this file is seen before Python.h in the binding sources.
void* armaAlloc(decltype(sizeof(0)) bytes) noexcept;
void armaFree(void* memory) noexcept;
}  // namespace qvx::detail

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::qvx::detail::armaAlloc
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::qvx::detail::armaFree
