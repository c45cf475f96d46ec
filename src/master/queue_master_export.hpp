// Queueing a build of a project's full recording: when a recording ends, and whenever the
// user asks for it.
#pragma once

#include "lib/app_handle.hpp"
#include "master/master_jobs.hpp"
#include "master/build_sources.hpp"
#include "project/active_project.hpp"
#include "runtime/source_turns.hpp"

#include <memory>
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

// The full recording queued in the commit that ends a recording: on a far share a commit of its
// own is a few dozen round trips, and the stop waits for them. Reserved before that commit (the
// project's build, and the turn on its sources), written inside it by record(), started by
// start() once the commit has saved it; given back otherwise, and the recording then queues it
// with queue_master_export.
class ClosingCommitQueue {
public:
    // None when a build of the project runs or the clean-up holds its sources.
    static Task<std::unique_ptr<ClosingCommitQueue>> reserve(AppHandle app, ActiveProject project,
                                                             MasterJobMap master_jobs);
    ~ClosingCommitQueue();
    ClosingCommitQueue(const ClosingCommitQueue&) = delete;
    ClosingCommitQueue& operator=(const ClosingCommitQueue&) = delete;

    // On the thread of the closing commit, inside its transaction, once the recording's rows are
    // written: the queued row and its sources, from `rows` as indexing measured them (the build
    // looks at their files when it runs, as for queue_master_export's `indexed_rows`). False,
    // with nothing of it written, where the queueing must take its own way: a segment marked
    // "incomplete" (FFprobe looks at it again first), a build cut off after its rename (settled
    // first), or a refusal, which that way tells.
    bool record(const std::vector<Segment>& rows);

    // Once the commit has saved what record() wrote: "master-progress" and the build's task;
    // the build's id.
    Task<Result<std::string>> start();

    // Without a saved row: the project's build is free again.
    Task<void> give_back();

private:
    struct Recorded;
    ClosingCommitQueue(AppHandle app, ActiveProject project, MasterJobMap master_jobs);

    AppHandle app_;
    ActiveProject project_;
    MasterJobMap master_jobs_;
    TaskReservation task_;
    JobHandle reserved_;
    std::optional<SourceTurn> turn_;
    std::unique_ptr<Recorded> recorded_;
    bool settled_ = false;  // started or given back
};

}  // namespace tarvo
