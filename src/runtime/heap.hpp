// How the process's heap behaves: freed memory stays in the process for the next request.
#pragma once

#include <cstddef>

namespace tarvo {

// Freed heap memory the allocator keeps in the process above what is in use.
inline constexpr std::size_t kRetainedHeapBytes = 64u << 20;

// The allocator's arenas, shared by all threads. By default every thread that allocates while
// the others hold theirs gets an arena of its own (up to 8 a core), and with the top pad above
// none of them ever gives back what it held (malloc_trim gives back nothing at the top of a
// thread's arena either). The runtime's threads take turns building the project's snapshot, so
// every arena kept room for the latest and largest one: the program grew with the project's
// rows once per arena, about 2.5 KB a segment with four. In one arena what one thread freed
// serves the next, and each thread's own cache of small blocks keeps most requests off its
// lock (the recording memory benchmark measures it).
inline constexpr int kHeapArenas = 1;

// By default glibc hands freed heap memory back to the system after each large free, and the
// next snapshot or segment list faults it in again page by page: about 2,000 page faults for a
// list of 10,000 segments, more than the reading itself. Keeping it costs only memory that was
// already in use once, in a few arenas. Called once, early at start-up.
void retain_freed_heap();

}  // namespace tarvo
