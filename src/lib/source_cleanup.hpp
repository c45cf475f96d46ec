// Deleting the recorded segments of the open project once its full recording is verified:
// the segment files and "live.m3u8" go, every row stays.
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"
#include "runtime/runtime.hpp"

namespace tarvo {

struct AppState;

// Refuses while the project records, while its full recording is being built and while any
// clip export runs; requires a completed full recording inside "exports" that FFprobe reads,
// that is H.264/AAC and that covers the segments about to be deleted, and the list of the
// segments its build joined. Deletes only those segments, each only while its file has the
// size it had when joined. Every segment file is resolved and checked to lie in the recording
// folder before the first one is deleted; a segment whose file is already gone, or whose path
// does not end in ".ts", is skipped.
// Clears the preview sessions and answers the fresh snapshot.
Task<Result<ProjectSnapshot>> cleanup_source_segments(AppState& state, Runtime& runtime);

}  // namespace tarvo
