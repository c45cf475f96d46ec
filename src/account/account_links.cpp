/*
 * Reads the system clock as whole milliseconds since the Unix epoch.
 */
#include "account/account_links.hpp"

#include <chrono>

namespace tarvo {

std::int64_t utc_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarvo
