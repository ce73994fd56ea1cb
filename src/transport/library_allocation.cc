/*
 * Hands out C heap blocks under a hard size limit and gives them back again.
 */
#include "transport/library_allocation.h"

#include <cstdlib>

#include "base/logging.h"

namespace net {

void* LibraryAllocate(size_t size) {
  CHECK(size < 100 * 1000 * 1000);
  return malloc(size + kLibraryAllocationSlack);
}

void LibraryFree(void* block) { free(block); }

}  // namespace net
