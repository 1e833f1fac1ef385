#include "support/free_memory.h"

// Under a sanitizer the sanitizer's allocator serves every allocation: glibc's own heap is never
// set up, and trimming it touches memory that is not there.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZQ_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace zq {

void returnFreeMemory() {
#if defined(ZQ_GLIBC_HEAP)
  ::malloc_trim(0);
#endif
}

void giveLargeBuffersOwnPages() {
#if defined(ZQ_GLIBC_HEAP)
  // Setting the bound explicitly also stops the allocator from raising it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFromBytes));
#endif
}

}  // namespace zq
