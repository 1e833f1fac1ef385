#include "support/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zq {

void returnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void giveLargeBuffersOwnPages() {
#if defined(__GLIBC__)
  // Setting the bound explicitly also stops the allocator from raising it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFromBytes));
#endif
}

}  // namespace zq
