// The allocation rule of the library's own blocks: a request of 100,000,000
// bytes or more is a broken invariant; every block is taken from the C heap
// 64 bytes larger than asked and released with free. Only liboxa.so routes
// its operator new through it (the host's allocator is never replaced).
#ifndef TRANSPORT_LIBRARY_ALLOCATION_H_
#define TRANSPORT_LIBRARY_ALLOCATION_H_

#include <cstddef>

namespace net {

inline constexpr size_t kLibraryAllocationSlack = 64;

// Null only when the C heap is exhausted.
void* LibraryAllocate(size_t size);
void LibraryFree(void* block);

}  // namespace net

#endif  // TRANSPORT_LIBRARY_ALLOCATION_H_
