// The full recording's completed build and its file: which file in "exports" is one a build
// made (and may be replaced by the next build), and handing the project's row back to the
// completed build when a rebuild over it does not complete.
#pragma once

#include "database/master_builds.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "project/project_paths.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_paths.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// True when the file the build names, by its name in the project's "exports", is still there
// as the build left it and is the program's own (is_own_export_file).
bool build_file_unchanged(const std::filesystem::path& root_dir, const FullRecordingBuild& build);

// Records again what the completed full recording's file is, when its record no longer
// describes it by its cheap facts, so that every later check is cheap again. Its file is looked
// for by its stored name directly in the project's "exports":
// - the record matches it: a record without a fingerprint (made by an earlier version) gets one;
// - what it holds matches the record's fingerprint (a disk plugged in again, a copy, a restore):
//   its new facts are recorded;
// - the record keeps no fingerprint (an earlier version made it, or made the row and no build
//   record at all): the file is taken for the build's when it is the size the record says and
//   FFprobe finds it as long as its sources (for a row without a build record: written no
//   later than the row says it completed), and recorded like a file of this version.
// Anything else is left unrecorded, and stays refused where the rule refuses it. Run when the
// project is opened, never while a build of the project runs; reads run on `blocking_pool`.
// True when a record was written.
Task<Result<bool>> recognise_full_recording_file(const ActiveProject& project, const ToolPaths& tools,
                                                 asio::thread_pool& blocking_pool);

// The project's last completed build. A full recording completed by an earlier version of the
// program, which recorded no build, is taken in as one (its segments unknown) while its file is
// a regular file of the project's own "exports" (not reached through a link or on another
// disk) last written no later than the row says it completed: a file written after that is
// someone else's.
Result<std::optional<FullRecordingBuild>> last_completed_build(const ActiveProject& project,
                                                               const std::optional<MasterRecording>& row);

// When the row does not say "completed" but the last completed build's file is still there as
// that build left it (its size and modification time, recorded once it had validated), the row
// is handed back to that build. True when it was. Used when a rebuild ends without completing:
// a build that is ending (on Cancel, at the exit, after a failure that may be a hung FFprobe)
// must not wait on FFprobe again for a file that it did not touch.
Result<bool> return_to_unchanged_completed_build(const ActiveProject& project);

// The same, once FFprobe has validated that file again against its sources: when a project is
// opened after a rebuild was cut off.
Task<Result<bool>> return_to_completed_build(const ActiveProject& project, const ToolPaths& tools);

// What settle_placed_build found.
enum class PlacedBuildSettled {
    None,         // no build was cut off after its file took the final name
    Completed,    // its file is at the final name and the build is recorded completed
    Failed,       // its file is at the final name and failed its check there: the row says failed
    NotThere,     // its file is not at the final name (cut off before the rename, or replaced since)
};

// A build cut off once its validated file was taking or had taken the final name (the program
// was killed, or the database refused its completed row) is settled: while the file there is
// still that build's, it is checked there again and the build recorded completed, or failed with
// the row naming the file when the file fails the check; without a verdict it completes, its file
// having validated before the rename. A build whose file is not there is dropped, so that the
// last completed build can take the row back. Run when the project is opened and before a build
// is queued, never while a build of the project runs.
Task<Result<PlacedBuildSettled>> settle_placed_build(const ActiveProject& project, const ToolPaths& tools);

}  // namespace tarvo
