// Queueing a build of a project's full recording: when a recording ends, and whenever the
// user asks for it.
#pragma once

#include "lib/app_handle.hpp"
#include "master/master_jobs.hpp"
#include "master/build_sources.hpp"
#include "project/active_project.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// Checks that a build may start, writes the project's row as "queued" with a new id, sends
// "master-progress" and starts run_master_job; answers the new id. Refuses while a build of
// the project runs ("The full recording is already being finalized"), without a complete
// segment whose file exists ("No completed source segments are available"), when a full
// recording exists (a completed row's file, or any file at the final path) but some of its
// sources are gone (a rebuild would replace it with a shorter one), and when the project's
// name is not one plain file-name component, and when the disk holding "exports" has no
// room for the file (a Storage error). Segments found not whole are marked
// "incomplete" and left out, and the finished build names them in its note. The
// check for a running build and the storing of the new one are one step under the map's
// lock.
// `indexed_rows`: the project's rows as the recording's closing commit read them, once indexing
// has measured every file they name; the build then looks at the files itself when it runs, and
// fails where one is gone or no longer as it was indexed (check_indexed_build_sources).
Task<Result<std::string>> queue_master_export(AppHandle app, ActiveProject project, MasterJobMap master_jobs,
                                              std::optional<std::vector<Segment>> indexed_rows = std::nullopt);

}  // namespace tarvo
