#include "base/memory.h"

// Any C library header defines __GLIBC__ where glibc is the library.
#include <cstdlib>

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace base {

namespace {

constexpr int kOwnMappingFrom = 128 * 1024;

}  // namespace

void tuneAllocator() {
#if defined(__GLIBC__)
  // Setting the threshold also ends glibc's habit of raising it after each
  // large block freed, which would keep later large blocks in the heap.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
#else
  static_cast<void>(kOwnMappingFrom);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#elif defined(_WIN32)
  _heapmin();
#endif
}

}  // namespace base
