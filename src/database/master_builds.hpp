// What each full-recording build was made from, in "project.db": the build's facts and the
// exact segments it joined. The project's recording_masters row shows the build in progress
// and is replaced by every new build; these records keep the last completed build beside it,
// so that the clean-up deletes exactly the segments that build holds, a rebuild replaces only
// a file that build made, and a rebuild that does not complete can hand the row back to it.
//
// A project holds at most the last completed build (or the build whose file failed its check at
// the final name) and the build in progress: completing a build drops every other record, a
// build that does not complete drops its own, and a build whose file took the final name is
// settled as completed or failed, dropping every other record.
#pragma once

#include "model/app_error.hpp"
#include "model/file_identity.hpp"
#include "model/full_recording_contents.hpp"
#include "model/records.hpp"
#include "model/statuses.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct FullRecordingBuild {
    std::string id;  // the recording_masters id the build was queued under
    std::string project_id;
    std::string output_path;
    std::string status;
    std::optional<std::string> encoding_path;
    std::int64_t source_duration_ms = 0;
    std::int64_t source_segment_count = 0;
    // False for a full recording made before builds recorded their segments: nobody knows
    // which segments it holds.
    bool sources_listed = true;
    // The validated file, once it has one.
    std::optional<StoredFileIdentity> file;
    std::string created_at_utc;
    std::optional<std::string> completed_at_utc;

    bool operator==(const FullRecordingBuild&) const = default;
};

// One segment a build joined, with the size its file had then.
struct BuildSource {
    std::string segment_id;
    std::int64_t file_size_bytes = 0;

    bool operator==(const BuildSource&) const = default;
};

// In one transaction: writes the queued row (as upsert_recording_master does), drops the
// records of builds that made no file at the final name, and records the new build ("building", under the
// row's id) with its sources.
Status record_queued_build(const std::filesystem::path& database_path, const MasterRecording& queued,
                           const std::vector<BuildSource>& sources);

// Records a completed full recording made before builds recorded their segments (sources
// not listed), so that a rebuild over its file can hand the row back to it.
Status record_earlier_build(const std::filesystem::path& database_path, const FullRecordingBuild& build);

// The build's validated file, noted before it takes its final name.
Status record_build_file(const std::filesystem::path& database_path, std::string_view build_id,
                         const StoredFileIdentity& file);

// The build's validated file, of this identity, made by `route`, is about to take its final
// name `output_path` (the row and the build's record name it from now on). Committed before the
// rename, so that whoever finds the build's file there later (the build itself, or the next
// opening after a kill) knows whose it is.
Status record_build_placed(const std::filesystem::path& database_path, std::string_view build_id,
                           const StoredFileIdentity& file, std::string_view route, std::string_view output_path);

// In one transaction: the row "completed" (as update_master_progress does) with the build's
// note of what it left out, if any, the build "completed" with the route, and every other
// build's record dropped.
Status record_completed_build(const std::filesystem::path& database_path, std::string_view build_id,
                              std::string_view route, const std::optional<std::string>& note = std::nullopt);

// In one transaction: the row "failed" with the error's text, naming the build's file; the build
// "failed"; and every other build's record dropped (an earlier build's file was replaced).
Status record_failed_build(const std::filesystem::path& database_path, std::string_view build_id,
                           std::string_view error);

// Drops the record of a build whose file did not take the final name. A build whose file did
// is kept.
Status drop_unfinished_build(const std::filesystem::path& database_path, std::string_view build_id);

// The last completed build, if any.
Result<std::optional<FullRecordingBuild>> load_completed_build(const std::filesystem::path& database_path);

// The build whose file took, or was taking, the final name and is not settled yet, if any.
Result<std::optional<FullRecordingBuild>> load_placed_build(const std::filesystem::path& database_path);

// The build whose file failed its check at the final name, if any.
Result<std::optional<FullRecordingBuild>> load_failed_build(const std::filesystem::path& database_path);

// The build of this id, if it is recorded.
Result<std::optional<FullRecordingBuild>> load_build(const std::filesystem::path& database_path,
                                                     std::string_view build_id);

// The segments the build joined.
Result<std::vector<BuildSource>> list_build_sources(const std::filesystem::path& database_path,
                                                    std::string_view build_id);

// Makes the row name the build (its id, file, route and sources), for a build settled after the
// job that made it ended: "completed" (progress 1, completed now, `error` its note of what it
// leaves out, if any) or "failed" with the error's text; the build takes that status and every other build's record is dropped, in one
// transaction.
Status record_settled_build(const std::filesystem::path& database_path, const FullRecordingBuild& build,
                            bool completed, const std::optional<std::string>& error = std::nullopt);

// What the full recording of a "completed" row holds: the segments of the build the row names.
// Not listed (every complete segment is taken) when the row is not completed, or its build is
// not recorded as completed with its list (a full recording made before builds kept one).
Result<FullRecordingContents> load_full_recording_contents(const std::filesystem::path& database_path,
                                                           const std::optional<MasterRecording>& row);

// Makes the row say what the completed build made: its id, file, route, sources and
// completion time, status "completed", progress 1 and no error.
Status return_row_to_build(const std::filesystem::path& database_path, const FullRecordingBuild& build);

}  // namespace tarvo
