// The library's own operator new and delete, on the library allocation
// rule. The version script keeps them local: the library's calls bind here,
// the host keeps its own allocator. Left out of sanitizer builds, whose
// runtime owns new and delete. The aligned forms stay the runtime's.
#include <cstddef>
#include <new>

#include "transport/library_allocation.h"

namespace {

void* AllocateOrThrow(std::size_t size) {
  void* block = net::LibraryAllocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return net::LibraryAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return net::LibraryAllocate(size);
}
void operator delete(void* block) noexcept { net::LibraryFree(block); }
void operator delete[](void* block) noexcept { net::LibraryFree(block); }
void operator delete(void* block, std::size_t) noexcept { net::LibraryFree(block); }
void operator delete[](void* block, std::size_t) noexcept { net::LibraryFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { net::LibraryFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { net::LibraryFree(block); }
