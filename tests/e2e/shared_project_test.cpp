// Two processes of the program and one project folder: the project is open in one of them at a
// time. A second process that opened it would take the first one's running work for a crash to
// repair, and its clean-up would delete what the first one still records.
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/recording_flow_names.hpp"
#include "project/project_hold.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::HeldFfmpeg;
using testing::json;

const std::string kOpenElsewhere =
    "The project \"Show\" is open in another Tarvo window on this computer. Close it there, then open it here again.";

// Every file of the project folder with its size and contents' last change; the lock file,
// whose mark its holder refreshes, left out.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> folder_state(const fs::path& root) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (name == ProjectHold::kLockFileName) continue;
        state[name] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    }
    return state;
}

// A process with the project open and a clip export and a full-recording build running in it:
// a second process is refused and changes nothing (its repair would fail the export and cancel
// the build, and its tidying would remove their files). Once the first process is killed, the
// project opens in the second.
TEST(SharedProject, ASecondProcessIsRefusedUntilTheFirstIsGone) {
    TempDir storage("shared-project");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 8);
    const fs::path root = made.project.root_dir;
    HeldFfmpeg ffmpeg(storage.path() / "tools");

    HeadlessDriver first({.env = ffmpeg.env()});
    testing::open_project(first, root);
    const json clip = testing::success(first, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}});
    ffmpeg.hold(HeldFfmpeg::Job::Export);
    ASSERT_TRUE(first.call("start_export", {{"clipId", clip["id"]}}).ok);
    ASSERT_TRUE(ffmpeg.wait_until_held()) << first.stderr_text();
    ffmpeg.hold(HeldFfmpeg::Job::Build);
    ASSERT_TRUE(first.call("start_master_export").ok);
    ASSERT_TRUE(ffmpeg.wait_until_held()) << first.stderr_text();

    const auto before = folder_state(root);
    HeadlessDriver second;
    // The folder, project.db itself, and the folder again after a failed attempt.
    for (const fs::path& picked : {root, root / "project.db", root}) {
        EXPECT_EQ(testing::refusal(second, "open_project", {{"path", picked.string()}}), kOpenElsewhere);
    }
    EXPECT_EQ(testing::refusal(second, "get_project_snapshot"), "Project is not open");
    EXPECT_EQ(folder_state(root), before);
    const json rows = testing::sql_rows(made.project.database_path,
                                        "SELECT (SELECT status FROM exports) AS export_status, "
                                        "(SELECT status FROM recording_masters) AS build_status")[0];
    EXPECT_EQ(rows["export_status"], "exporting");
    EXPECT_EQ(rows["build_status"], "finalizing");

    // However the first process ends, the project is free again.
    ::kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.finish(), 128 + SIGKILL);
    const json opened = testing::open_project(second, root);
    EXPECT_EQ(opened["clips"][0]["exportStatus"], "failed");
    EXPECT_EQ(opened["masterRecording"]["status"], "canceled");
    EXPECT_EQ(second.finish(), 0);
}

// A recording started in one process: the project it creates is held from the start, so another
// process can neither open it nor mark its running session interrupted. After a normal exit of
// the first process the project opens elsewhere.
TEST(SharedProject, AProjectBeingRecordedIsHeldByItsProcess) {
    FakeStreamlink fake("shared-recording", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("shared-recording-storage");
    HeadlessDriver recorder;
    const auto started = recorder.call("start_recording", testing::start_args(storage.path(), "Show"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path root = fs::canonical(storage.path() / "Show");
    ASSERT_TRUE(recorder.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << recorder.stderr_text();

    HeadlessDriver other;
    EXPECT_EQ(testing::refusal(other, "open_project", {{"path", root.string()}}), kOpenElsewhere);
    const auto sessions = testing::sql_rows(root / "project.db", "SELECT status, error_message FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "recording");
    EXPECT_EQ(sessions[0]["error_message"], nullptr);
    EXPECT_EQ(testing::sql_rows(root / "project.db", "SELECT status FROM projects")[0]["status"], "recording");

    ASSERT_TRUE(recorder.call("stop_recording").ok);
    EXPECT_EQ(testing::wait_for_build(recorder)["event"], "master-completed");
    // Stopped and built, but still open in the recorder.
    EXPECT_EQ(testing::refusal(other, "open_project", {{"path", root.string()}}), kOpenElsewhere);
    EXPECT_EQ(recorder.finish(), 0);
    const json opened = testing::open_project(other, root);
    EXPECT_EQ(opened["project"]["status"], "stopped");
    EXPECT_EQ(opened["recoveredInterruptedRecording"], false);
    EXPECT_EQ(other.finish(), 0);
}

}  // namespace
}  // namespace tarvo
