/*
 * Adjusts glibc's malloc: zero turns fast bins off, and a set threshold stays fixed.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace quorvel::platform {

void configureAllocator() {
  mallopt(M_MXFAST, 0);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void releaseFreeMemory() { malloc_trim(0); }

}  // namespace quorvel::platform
