/*
 * Raises the open-descriptor soft limit to the hard one, keeping under one mutex the limit seen on
 * the first successful read, which both functions report from then on.
 */
#include "runtime/descriptor_limit.hpp"

#include <mutex>

namespace tarvo {

namespace {

std::mutex limit_mutex;
bool raised = false;
rlimit before{};

}  // namespace

rlimit raise_descriptor_limit() {
    std::lock_guard lock(limit_mutex);
    rlimit current{};
    // A failed read records nothing, so a later call can still record the original limit.
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return current;
    if (!raised) {
        before = current;
        raised = true;
    }
    if (current.rlim_cur < current.rlim_max) {
        rlimit wanted = current;
        wanted.rlim_cur = current.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &wanted);
    }
    return before;
}

rlimit inherited_descriptor_limit() {
    std::lock_guard lock(limit_mutex);
    if (raised) return before;
    rlimit current{};
    (void)::getrlimit(RLIMIT_NOFILE, &current);
    return current;
}

}  // namespace tarvo
