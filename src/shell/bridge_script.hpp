// The page's bridge (bridge/ipc_bridge.js), compiled into the program at build time.
#pragma once

#include <string_view>

namespace tarvo::shell {

std::string_view bridge_script();

// The script message handler the bridge posts to (window.webkit.messageHandlers.<name>).
inline constexpr const char* bridge_channel = "tarvo";

}  // namespace tarvo::shell
