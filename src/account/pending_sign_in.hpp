// The device authorization that waits for the user's approval.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

struct PendingSignIn {
    std::string device_code;
    std::string user_code;
    std::int64_t expires_at_ms = 0;
    std::int64_t interval_seconds = 1;
};

}  // namespace tarvo
