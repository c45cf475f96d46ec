// The `source_resolution` slot of AppState: the cancellation signal of the newest running
// quality resolution, if any. Signals are compared by identity (the shared pointer).
#pragma once

#include "lib/async_mutex.hpp"
#include "lib/signal.hpp"

#include <memory>

namespace tarvo {

// Empty (null) at start-up and whenever no resolution runs.
using SourceResolution = AsyncGuarded<std::shared_ptr<const Signal>>;

}  // namespace tarvo
