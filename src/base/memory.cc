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
  // One heap for all threads. glibc gives threads heaps of their own (up to
  // 16 on two cores), and malloc_trim cannot shrink the free end of those:
  // benchmark row 7, 5 s after 100,000 "status", 4.5-6.1 MiB with them
  // against 3.4 MiB idle, 4.3-4.7 MiB with one heap; rows 1 and 5 showed no
  // difference beyond their run-to-run spread.
  mallopt(M_ARENA_MAX, 1);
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
