// The running clip exports, by export id.
#pragma once

#include "runtime/job_map.hpp"
#include "tools/tool_paths.hpp"

namespace tarvo {

// One export: the only way to stop it is its cancellation signal. Dropping the entry neither
// stops nor aborts the task.
using ExportJob = JobHandle;
using ExportJobMap = SharedJobMap<ExportJob, SharedToolPaths>;

ExportJobMap new_shared_job_map(Executor ex, SharedToolPaths tool_paths, std::shared_ptr<const ExitGate> gate);

// Drops the entries of exports whose task has ended.
Task<void> prune_finished_export_jobs(const ExportJobMap& map);

// Exit step 2: empties the map, then fires every taken job's signal without waiting for it.
// Hands back the jobs' tasks, which the exit may then wait for a little while.
Task<std::vector<TaskHandle>> cancel_all_exports(const ExportJobMap& map);

}  // namespace tarvo
