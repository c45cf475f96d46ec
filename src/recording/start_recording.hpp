// Starting a recording: the launch view's form becomes a new project folder (subfolders,
// "project.db" with the project row, "project.json"), the open project, and a running
// recording task kept in the recording slot.
#pragma once

#include "lib/app_handle.hpp"
#include "master/master_jobs.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "recording/recording_slot.hpp"
#include "recording/recording_task.hpp"
#include "source/channel_source.hpp"
#include "tools/tool_paths.hpp"

#include <string>
#include <string_view>

namespace tarvo {

// The folders of a new project, created in this order.
inline constexpr std::array<std::string_view, 5> kProjectSubfolders = {"recording", "thumbnails", "exports", "logs",
                                                                       "temp"};

// 1 to 80 bytes of ASCII letters, digits, "+", "-" and "_", not beginning with "-" (which
// Streamlink would read as an option). Validation "The selected stream quality is not valid".
Status validate_quality(std::string_view quality);

// Creates the storage folder, then a project folder of its own in it (the cleaned name,
// numbered when taken; claimed atomically, so two starts never share one), its subfolders,
// "project.db" with the new project row (status "ready") and "project.json".
Task<Result<ActiveProject>> create_project(asio::thread_pool& blocking_pool, std::string storage_location,
                                           std::string project_name, ChannelSource source, std::string quality);

// DependencyMissing naming the first of ffmpeg, ffprobe and streamlink that is not found.
Status require_tools(const ToolPaths& tools);

// Under the slot's lock: refuses while a recording runs, collects a finished one, checks the
// tools and spawns the recording task.
Task<Status> start_recording_job(RecordingSlot slot, AppHandle app, ActiveProject project,
                                 StartRecordingRequest request, MasterJobMap master_jobs);

// The body of the start_recording command.
Task<Result<ProjectSnapshot>> start_recording(AppHandle app, StartRecordingRequest request);

// The body of the stop_recording command: fires the running recording's signal, waits for
// its task to close everything, and answers with the open project's snapshot.
Task<Result<ProjectSnapshot>> stop_recording(AppHandle app);

}  // namespace tarvo
