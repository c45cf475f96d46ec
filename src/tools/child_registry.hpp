// Every child process the program has started and not yet reaped, by process group.
//
// Each child leads its own process group, so killing the group also reaches whatever the
// child started. The exit clean-up uses this to make sure no child outlives the program.
//
// Contract for the launcher: track the group right after the child has been started and
// untrack it before reaping the child (waitpid). While tracked, the group's leader is not
// reaped, so its id cannot have been reused by an unrelated process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tarvo {

void track_child_process_group(pid_t pgid);
void untrack_child_process_group(pid_t pgid);
std::vector<pid_t> tracked_child_process_groups();

// Sends SIGKILL to every tracked group and forgets them. Returns how many there were.
std::size_t kill_tracked_child_processes();

}  // namespace tarvo
