/*
 * Creates the shared map of running exports and empties it: pruning drops entries whose task has
 * ended, and cancellation takes out all entries before signalling them.
 */
#include "export/export_jobs.hpp"

namespace tarvo {

ExportJobMap new_shared_job_map(Executor ex, SharedToolPaths tool_paths, std::shared_ptr<const ExitGate> gate) {
    return ExportJobMap::make(std::move(ex), std::move(tool_paths), std::move(gate));
}

Task<void> prune_finished_export_jobs(const ExportJobMap& map) { co_await map.prune_finished(); }

Task<std::vector<TaskHandle>> cancel_all_exports(const ExportJobMap& map) {
    // The map's lock is released before any signal fires.
    std::vector<ExportJob> taken = co_await map.take_all();
    std::vector<TaskHandle> tasks;
    for (auto& job : taken) {
        job.cancel.fire();
        // Each task handle goes back to the caller so the exit can wait for it.
        tasks.push_back(std::move(job.task));
    }
    co_return tasks;
}

}  // namespace tarvo
