// The `source_resolution` slot of AppState holds, as AsyncGuarded<std::optional<
// SourceResolution>>, the cancellation signal of the newest running quality resolution.
// Empty at start-up and whenever no resolution runs.
#pragma once

#include "runtime/signal.hpp"

#include <cstdint>

namespace tarvo {

struct SourceResolution {
    Signal cancel;
    // Tells one resolution's entry from another's: the slot is tidied only by the
    // resolution that put the entry there.
    std::uint64_t id = 0;
};

}  // namespace tarvo
