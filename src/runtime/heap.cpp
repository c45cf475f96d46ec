#include "runtime/heap.hpp"

#include <malloc.h>

namespace tarvo {

void retain_freed_heap() {
    // Growing the heap reserves this much more and trimming leaves this much free at the top,
    // in the main arena and in the threads' arenas alike.
    (void)::mallopt(M_TOP_PAD, static_cast<int>(kRetainedHeapBytes));
    // An arena keeps what it once held; the threads share one.
    (void)::mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace tarvo
