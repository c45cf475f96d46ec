// The running full-recording builds, by project id.
#pragma once

#include "runtime/job_map.hpp"
#include "tools/tool_paths.hpp"

namespace tarvo {

using MasterJob = JobHandle;
using MasterJobMap = SharedJobMap<MasterJob, SharedToolPaths>;

MasterJobMap new_master_job_map(Executor ex, SharedToolPaths tool_paths, std::shared_ptr<const ExitGate> gate);

// Drops the entries of builds whose task has ended, of every project.
Task<void> prune_finished_master_job(const MasterJobMap& map);

// True while a build of that project is running: prunes ended builds first, then looks the
// project up.
Task<bool> master_job_running(const MasterJobMap& map, std::string project_id);

// Exit step 3: empties the map, then for each taken job in turn fires its signal and waits
// for its task to end before going on to the next. Outcomes are discarded.
Task<void> cancel_all_master_exports(const MasterJobMap& map);

}  // namespace tarvo
