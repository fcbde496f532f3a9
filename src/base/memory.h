// How the process gives memory back to the system. The plug-in runs in the
// background all day, so one large request must not leave it large.
#pragma once

namespace base {

// Sets the allocator up so that every block of 128 KiB or more is mapped on
// its own and goes back to the system as soon as it is freed, and so that
// all threads share one heap, which releaseFreeMemory can shrink whole.
// Call once at start, before any other thread runs.
void tuneAllocator();

// Gives the freed memory that the allocator still holds back to the system.
// Costs a walk over the heap: call it after large work, not per request.
void releaseFreeMemory();

}  // namespace base
