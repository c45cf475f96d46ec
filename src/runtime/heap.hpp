// How the process's heap behaves: freed memory stays in the process for the next request.
#pragma once

#include <cstddef>

namespace tarvo {

// Freed heap memory the allocator keeps in the process above what is in use.
inline constexpr std::size_t kRetainedHeapBytes = 64u << 20;

// By default glibc hands freed heap memory back to the system after each large free, and the
// next snapshot or segment list faults it in again page by page: about 2,000 page faults for a
// list of 10,000 segments, more than the reading itself. Keeping it costs only memory that was
// already in use once. Called once at start-up.
void retain_freed_heap();

}  // namespace tarvo
