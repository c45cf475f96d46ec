// The full-recording job: joins a project's complete segments into one MP4 in "exports",
// by stream copy when the segments allow it and the result validates, else by one
// re-encode, and replaces an earlier full recording only once the new file has validated.
// Its state lives in the project's recording_masters row and its events.
#pragma once

#include "lib/app_handle.hpp"
#include "master/segment_stream_parameters.hpp"
#include "model/file_identity.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "runtime/signal.hpp"
#include "runtime/source_turns.hpp"
#include "tools/tool_paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The route by which the file was made, stored as the row's encoding_path.
namespace master_mode {
inline constexpr std::string_view kStreamCopy = "stream_copy";
inline constexpr std::string_view kReencoded = "reencoded";
}  // namespace master_mode

// "exports/{project name} — Full Recording.mp4" in the project folder.
std::filesystem::path master_output_path(const ActiveProject& project);
// "temp/master-{id}.ffconcat" and "exports/.master-{id}.partial.mp4" in the project folder:
// the partial file lies beside the final one, so that it takes the final name in one rename
// even when "exports" is on a disk of its own.
std::filesystem::path master_manifest_path(const std::filesystem::path& root_dir, std::string_view master_id);
std::filesystem::path master_partial_path(const std::filesystem::path& root_dir, std::string_view master_id);

struct MasterJobInputs {
    AppHandle app;
    ActiveProject project;
    // The complete segments with files, in timeline order, as the build was queued with them.
    std::vector<Segment> segments;
    // What each segment's headers told of its streams when the build was queued, in the same
    // order; none where they could not be read.
    std::vector<std::optional<SegmentStreamParameters>> stream_parameters;
    // False when the build was queued from the rows as indexing measured them, with no look at
    // their files: the build looks at them first (check_indexed_build_sources), which also
    // gives `stream_parameters`.
    bool sources_checked = true;
    std::string master_id;
    std::filesystem::path final_path;
    // The earlier full recording at `final_path` that the build replaces, as its build left it;
    // none when the name was free. Anything else found there when the file takes its name
    // sends the file to the next free name.
    std::optional<StoredFileIdentity> replaces = std::nullopt;
    Signal cancel;
    SharedToolPaths tools;
    // The build's turn on the project's segments, held until the job ends.
    SourceTurn turn;
    // What the build leaves out and why, kept on the finished row (as its error_message) and
    // sent with its "completed" events; none when it holds every recorded segment.
    std::optional<std::string> note = std::nullopt;
};

// The job's task. Its outcome is the row and the events: "completed" with the file in its
// final place, "failed" with the error's text, or "canceled" when the signal fired while
// FFmpeg ran. The temporary files are removed in every case.
Task<void> run_master_job(MasterJobInputs inputs);

}  // namespace tarvo
