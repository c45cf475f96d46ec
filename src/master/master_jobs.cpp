/*
 * Free-function wrappers over the shared map of full-recording builds, keyed by project id:
 * pruning, the running check and the exit-time cancel each await the map's own operations.
 */
#include "master/master_jobs.hpp"

namespace tarvo {

MasterJobMap new_master_job_map(Executor ex, SharedToolPaths tool_paths, std::shared_ptr<const ExitGate> gate) {
    return MasterJobMap::make(std::move(ex), std::move(tool_paths), std::move(gate));
}

Task<void> prune_finished_master_job(const MasterJobMap& map) { co_await map.prune_finished(); }

Task<bool> master_job_running(const MasterJobMap& map, std::string project_id) {
    co_await map.prune_finished();
    bool running = co_await map.contains(std::move(project_id));
    co_return running;
}

Task<void> cancel_all_master_exports(const MasterJobMap& map) {
    std::vector<MasterJob> taken = co_await map.take_all();
    for (auto& job : taken) {
        // Fired before the join, or the join would wait for the build to run to its own end.
        job.cancel.fire();
        // join() completes whether the task returned, threw or was abandoned.
        co_await job.task.join();
    }
}

}  // namespace tarvo
