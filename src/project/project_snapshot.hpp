// The ProjectSnapshot: everything the front end shows of the open project, assembled fresh
// on every call from project.db, the project folder's files and the preview server.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarvo {

struct AppState;
struct PreviewServer;

// Builds the snapshot of `project`, registering the preview session its previewUrl names.
// `recovered_interrupted_recording` is copied into the snapshot as given.
Task<Result<ProjectSnapshot>> build_project_snapshot(const ActiveProject& project, const PreviewServer& preview,
                                                     bool recovered_interrupted_recording);

// The snapshot of the open project (a copy taken with active_project).
Task<Result<ProjectSnapshot>> current_snapshot(AppState& state, bool recovered_interrupted_recording);

// True as soon as one segment's file exists inside the project folder (a file, not a
// folder); false for no segments.
bool has_project_media(const std::vector<Segment>& segments, const std::filesystem::path& root_dir);

// The largest timelineStartMs + durationMs; 0 without segments.
std::int64_t segments_elapsed_ms(const std::vector<Segment>& segments);

// The summed sizes of the segment files as the file system reports them now; a file that is
// missing, unreadable or outside the project folder adds 0.
std::int64_t segments_disk_usage(const std::vector<Segment>& segments, const std::filesystem::path& root_dir);

}  // namespace tarvo
