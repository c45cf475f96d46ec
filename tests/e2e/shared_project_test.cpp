// Two processes of the program and one project folder: the project is open in one of them at a
// time. A second process that opened it would take the first one's running work for a crash to
// repair, and its clean-up would delete what the first one still records.
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/recording_flow_names.hpp"
#include "project/project_hold.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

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

// What tells one file from another in a folder: its inode, size and last change.
struct FileFacts {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileFacts&) const = default;
};

std::optional<FileFacts> facts_of(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    return FileFacts{info.st_ino, info.st_size, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

std::map<std::string, std::optional<FileFacts>> folder_files(const fs::path& folder) {
    std::map<std::string, std::optional<FileFacts>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = facts_of(entry.path());
    }
    return files;
}

// A copy of a project folder (cp -a) whose "exports" links elsewhere leads to the same folder,
// and its rows name the files there as their own: while the original is open in one process,
// the copy opened in another removes none of them and replaces none. (Before, the copy's
// opening deleted the running export's partial file and reserved name, and the export failed;
// its build replaced the original's full recording, which still read "completed".)
TEST(SharedProject, ACopySharingTheLinkedExportsFolderLeavesTheOriginalsFilesAlone) {
    constexpr auto kPatient = 120s;
    TempDir storage("shared-exports");
    const fs::path original = storage.path() / "Show";
    const fs::path copy = storage.path() / "Show copy";
    const fs::path shared = storage.path() / "Other disk" / "Show exports";
    testing::stopped_recorded_project(original, 8);
    fs::create_directories(shared);
    fs::remove_all(original / "exports");
    fs::create_directory_symlink(shared, original / "exports");
    HeldFfmpeg ffmpeg(storage.path() / "tools");

    HeadlessDriver first({.env = ffmpeg.env()});
    testing::open_project(first, original);
    ASSERT_TRUE(testing::start_build(first).ok);
    const json built = testing::wait_for_build(first, 0, kPatient);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();
    const fs::path full_recording = shared / "Show \u2014 Full Recording.mp4";
    ASSERT_EQ(built["payload"]["outputPath"], (original / "exports" / full_recording.filename()).string());
    const json clip = testing::success(first, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}});
    ffmpeg.hold(HeldFfmpeg::Job::Export);
    const testing::Answer exporting = first.call("start_export", {{"clipId", clip["id"]}}, kPatient);
    ASSERT_TRUE(exporting.ok) << exporting.error;
    ASSERT_TRUE(ffmpeg.wait_until_held()) << first.stderr_text();
    // The full recording, the export's reserved name and its partial file.
    const auto before = folder_files(shared);
    ASSERT_EQ(before.size(), 3u);

    testing::run_program({"cp", "-a", original.string(), copy.string()});
    ASSERT_TRUE(fs::is_symlink(copy / "exports"));
    HeadlessDriver second;
    const json opened = testing::open_project(second, copy);
    // The copy's own row of the export is no running work of its own.
    EXPECT_EQ(opened["clips"][0]["exportStatus"], "failed");
    EXPECT_EQ(folder_files(shared), before) << second.stderr_text();

    // The copy's build writes beside the original's full recording.
    ASSERT_TRUE(testing::start_build(second).ok);
    const json rebuilt = testing::wait_for_build(second, 0, kPatient);
    ASSERT_EQ(rebuilt["event"], "master-completed") << rebuilt.dump();
    const fs::path beside = shared / "Show \u2014 Full Recording (2).mp4";
    EXPECT_EQ(rebuilt["payload"]["outputPath"], (copy / "exports" / beside.filename()).string());
    EXPECT_TRUE(facts_of(beside).has_value());
    EXPECT_EQ(facts_of(full_recording), before.at(full_recording.filename().string()));

    // The original's export goes on to its end.
    ffmpeg.release(HeldFfmpeg::Job::Export);
    ffmpeg.end_held(HeldFfmpeg::Exit::RealRun);
    const json exported = testing::final_export_event(first, exporting.value.get<std::string>(), kPatient);
    EXPECT_EQ(exported["event"], "export-completed") << exported.dump();
    EXPECT_EQ(testing::success(first, "get_project_snapshot")["masterRecording"]["status"], "completed");
    EXPECT_EQ(facts_of(full_recording), before.at(full_recording.filename().string()));
    EXPECT_EQ(first.finish(), 0) << first.stderr_text();
    EXPECT_EQ(second.finish(), 0) << second.stderr_text();
}

}  // namespace
}  // namespace tarvo
