#include "tools/child_registry.hpp"

#include <csignal>
#include <mutex>
#include <set>

namespace tarvo {
namespace {

struct Registry {
    std::mutex mutex;
    std::set<pid_t> groups;
};

Registry& registry() {
    // Never destroyed: children may be untracked by threads still running at process exit.
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace

void track_child_process_group(pid_t pgid) {
    if (pgid <= 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.groups.insert(pgid);
}

void untrack_child_process_group(pid_t pgid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.groups.erase(pgid);
}

std::vector<pid_t> tracked_child_process_groups() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return {r.groups.begin(), r.groups.end()};
}

std::size_t kill_tracked_child_processes() {
    auto& r = registry();
    // The lock is held while killing so that no launcher reaps a leader in between.
    std::lock_guard lock(r.mutex);
    std::size_t count = r.groups.size();
    for (pid_t pgid : r.groups) ::kill(-pgid, SIGKILL);
    r.groups.clear();
    return count;
}

}  // namespace tarvo
