// Queueing the full recording of a project when its recording ends.
#pragma once

#include "lib/app_handle.hpp"
#include "master/master_jobs.hpp"
#include "project/active_project.hpp"

#include <string>

namespace tarvo {

// The id of the queued full-recording row, or why nothing was queued. The recording task
// calls it when a recording with at least one segment row ends, and only logs a failure.
Task<Result<std::string>> queue_master_export(AppHandle app, ActiveProject project, MasterJobMap master_jobs);

}  // namespace tarvo
