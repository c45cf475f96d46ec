// A clip export or a full-recording build cut off by the end of the program: what an exit
// (SIGTERM, as when the window is closed) and a kill -9 leave in "exports" and "temp", and what
// opening the project again leaves there.
#include "e2e/support/full_recording_flow.hpp"
#include "e2e/support/headless_driver.hpp"
#include "database/connection.hpp"
#include "database/master_builds.hpp"
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/held_ffprobe.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "e2e/support/small_disk.hpp"
#include "export/support/export_media.hpp"
#include "project/support/project_driver.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <cctype>
#include <set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDriver;
using testing::HeldFfmpeg;
using testing::HeldFfprobe;
using testing::json;
using testing::TempDir;

const std::string kFinalName = "Show \u2014 Full Recording.mp4";

// `name` with each job id (a hyphenated UUID) shown as "{id}".
std::string without_ids(const std::string& name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size();) {
        bool id = i + 36 <= name.size();
        for (std::size_t k = 0; id && k < 36; ++k) {
            const char c = name[i + k];
            id = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (id) {
            shown += "{id}";
            i += 36;
        } else {
            shown += name[i++];
        }
    }
    return shown;
}

// The files of a folder by name, a job id shown as "{id}", with their sizes.
std::map<std::string, std::uintmax_t> files_in(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[without_ids(entry.path().filename().string())] = entry.file_size();
    }
    return files;
}

std::set<std::string> names_of(const std::map<std::string, std::uintmax_t>& files) {
    std::set<std::string> names;
    for (const auto& [name, size] : files) names.insert(name);
    return names;
}

std::string describe(const std::map<std::string, std::uintmax_t>& files) {
    std::string text;
    for (const auto& [name, size] : files) text += name + " (" + std::to_string(size) + " bytes) ";
    return text.empty() ? "nothing" : text;
}

enum class Stop { Kill, Terminate };

struct Case {
    std::string name;
    HeldFfmpeg::Job job;
    Stop stop;
    // What the program leaves behind once it has ended, and the row it leaves.
    std::map<std::string, std::uintmax_t> exports_after_end;
    std::set<std::string> temp_after_end;
    std::string row_after_open;
};

class InterruptedJobs : public ::testing::TestWithParam<Case> {
protected:
    TempDir storage_{"interrupted-jobs"};
};

// Whatever ends the program, opening the project again leaves nothing of the job in "temp"
// and no empty file in "exports"; a clip exported again takes the name its cut-off export had.
TEST_P(InterruptedJobs, OpeningTheProjectAgainRemovesWhatTheJobLeft) {
    const Case& c = GetParam();
    const auto made = testing::stopped_recorded_project(storage_.path() / "Show", 12);
    const fs::path exports = made.project.root_dir / "exports";
    const fs::path temp = made.project.root_dir / "temp";
    HeldFfmpeg ffmpeg(storage_.path() / "tools");

    std::string clip_id;
    {
        HeadlessDriver driver({.env = ffmpeg.env()});
        testing::open_project(driver, made.project.root_dir);
        clip_id = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}})["id"]
                      .get<std::string>();
        testing::success(driver, "update_clip",
                         {{"request",
                           {{"id", clip_id}, {"startTimeMs", 0}, {"endTimeMs", 4000}, {"title", "Clip"}, {"notes", ""}}}});
        ffmpeg.hold(c.job);
        if (c.job == HeldFfmpeg::Job::Export) {
            ASSERT_TRUE(driver.call("start_export", {{"clipId", clip_id}}).ok);
        } else {
            ASSERT_TRUE(driver.call("start_master_export").ok);
        }
        ASSERT_TRUE(ffmpeg.wait_until_held()) << driver.stderr_text();
        ::kill(driver.pid(), c.stop == Stop::Kill ? SIGKILL : SIGTERM);
        const int ended = driver.finish();
        EXPECT_EQ(ended, c.stop == Stop::Kill ? 128 + SIGKILL : 0) << driver.stderr_text();
    }
    EXPECT_EQ(files_in(exports), c.exports_after_end) << describe(files_in(exports));
    EXPECT_EQ(names_of(files_in(temp)), c.temp_after_end) << describe(files_in(temp));
    ffmpeg.release(c.job);

    HeadlessDriver driver({.env = ffmpeg.env()});
    const json opened = testing::open_project(driver, made.project.root_dir);
    EXPECT_TRUE(files_in(temp).empty()) << describe(files_in(temp));
    EXPECT_TRUE(files_in(exports).empty()) << describe(files_in(exports));
    if (c.job == HeldFfmpeg::Job::Export) {
        const json& clip = opened["clips"][0];
        EXPECT_EQ(clip["exportStatus"], c.row_after_open);
        const std::string id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
        const json exported = final_export_event(driver, id);
        ASSERT_EQ(exported["event"], "export-completed") << exported.dump();
        EXPECT_EQ(exported["payload"]["outputPath"], (exports / "Clip.mp4").string());
    } else {
        EXPECT_EQ(opened["masterRecording"]["status"], c.row_after_open);
    }
    EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EndedByExitOrKill, InterruptedJobs,
    ::testing::Values(
        // The exit waits for the export to give its name back; the manifest stays until the
        // project is opened again.
        Case{"ExportEndedByTheExit", HeldFfmpeg::Job::Export, Stop::Terminate, {}, {"concat-{id}.txt"}, "canceled"},
        Case{"ExportKilled", HeldFfmpeg::Job::Export, Stop::Kill, {{"Clip.mp4", 0}, {".export-{id}.partial.mp4", 7}},
             {"concat-{id}.txt"}, "failed"},
        Case{"BuildEndedByTheExit", HeldFfmpeg::Job::Build, Stop::Terminate, {}, {}, "canceled"},
        Case{"BuildKilled", HeldFfmpeg::Job::Build, Stop::Kill, {{".master-{id}.partial.mp4", 7}},
             {"master-{id}.ffconcat"}, "canceled"}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

class InterruptedRebuild : public ::testing::TestWithParam<Stop> {
protected:
    TempDir storage_{"interrupted-rebuild"};
};

// A rebuild cut off over a full recording that is still there and whole: that full recording
// is the project's again, and the clean-up accepts it.
TEST_P(InterruptedRebuild, TheCompletedFullRecordingStaysTheProjects) {
    const auto made = testing::stopped_recorded_project(storage_.path() / "Show", 12);
    const fs::path final_file = made.project.root_dir / "exports" / kFinalName;
    HeldFfmpeg ffmpeg(storage_.path() / "tools");
    std::string built_id;
    {
        HeadlessDriver driver({.env = ffmpeg.env()});
        testing::open_project(driver, made.project.root_dir);
        ASSERT_TRUE(driver.call("start_master_export").ok);
        const json built = testing::wait_for_build(driver);
        ASSERT_EQ(built["event"], "master-completed") << built.dump();
        built_id = built["payload"]["id"].get<std::string>();

        ffmpeg.hold(HeldFfmpeg::Job::Build);
        ASSERT_TRUE(testing::start_build(driver).ok);
        ASSERT_TRUE(ffmpeg.wait_until_held()) << driver.stderr_text();
        ::kill(driver.pid(), GetParam() == Stop::Kill ? SIGKILL : SIGTERM);
        driver.finish();
    }
    ffmpeg.release(HeldFfmpeg::Job::Build);
    ASSERT_TRUE(fs::exists(final_file));

    HeadlessDriver driver({.env = ffmpeg.env()});
    const json opened = testing::open_project(driver, made.project.root_dir);
    const json& master = opened["masterRecording"];
    EXPECT_EQ(master["status"], "completed") << master.dump();
    EXPECT_EQ(master["id"], built_id);
    EXPECT_EQ(master["outputPath"], final_file.string());
    EXPECT_EQ(master["error"], nullptr);
    const auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    EXPECT_NEAR(testing::probe_duration_ms(final_file), 12000, 500);
    EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(EndedByExitOrKill, InterruptedRebuild, ::testing::Values(Stop::Terminate, Stop::Kill),
                         [](const ::testing::TestParamInfo<Stop>& param_info) {
                             return std::string(param_info.param == Stop::Kill ? "Killed" : "EndedByTheExit");
                         });


// A rebuild cut off once its validated file has replaced the full recording at the final name,
// before its completed row (held there by the driver's test hook), or whose completed row is
// refused: whatever ends it, the file at the final name is that build's and the project says
// so, either completed (the file validated before the rename) or, when the next opening's check
// of a build that was cut off judges the file bad, failed naming the file with no earlier build
// left pointing at a file that is gone. The running program says so at once, in its events and
// its snapshot, also when the database refuses the ending, and a Cancel after the end changes
// nothing. There is never a second file beside it: the next build replaces it.
enum class Ending {
    None,       // the build ends on its own
    Cancel,     // cancel_master_export while it is held after its rename
    Terminate,  // the program is ended (as when the window is closed) while it is held there
    Kill,       // kill -9 while it is held there
};

// What the database does with the build's ending.
enum class Commit {
    Taken,
    Refused,       // it refuses the completed row (a trigger), for a reason that is not the disk's
    DiskReadOnly,  // the project's disk turns read-only while the build is held after its rename
};

struct AfterRenameCase {
    std::string name;
    Commit commit;
    Ending ending;
    HeldFfprobe::Mode opening_check;  // what the next opening's check of the file at the final name does
    std::string final_event;  // "" when the program does not live to send one
    std::string event_status;
    std::string status_after_open;
};

class RebuildCutOffAfterItsRename : public ::testing::TestWithParam<AfterRenameCase> {
protected:
    TempDir storage_{"rebuild-after-rename"};
    std::optional<testing::SmallDisk> disk_;
};

std::optional<StoredFileIdentity> identity_of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return StoredFileIdentity{static_cast<std::int64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                              static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino)};
}

TEST_P(RebuildCutOffAfterItsRename, TheFileAtTheFinalNameIsTheProjectsInATrueState) {
    const AfterRenameCase& c = GetParam();
    fs::path projects = storage_.path();
    if (c.commit == Commit::DiskReadOnly) {
        disk_.emplace("rebuild-read-only", 64, testing::SmallDisk::ReadOnlyTurn::WithFilesOpen);
        REQUIRE_SMALL_DISK(*disk_);
        projects = disk_->path();
    }
    const auto made = testing::stopped_recorded_project(projects / "Show", 12);
    const fs::path exports = made.project.root_dir / "exports";
    const fs::path final_file = exports / kFinalName;
    const fs::path& database = made.project.database_path;
    HeldFfprobe ffprobe(storage_.path() / "tools");
    std::string first_id;
    {
        HeadlessDriver driver({.test_hooks = true, .env = ffprobe.env()});
        testing::open_project(driver, made.project.root_dir);
        ASSERT_TRUE(driver.call("start_master_export").ok);
        const json built = testing::wait_for_build(driver);
        ASSERT_EQ(built["event"], "master-completed") << built.dump();
        first_id = built["payload"]["id"].get<std::string>();
        const auto first_file = identity_of(final_file);

        if (c.commit == Commit::Refused) {
            auto db = open_connection(database);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(db->execute_batch("CREATE TRIGGER refuse_completion BEFORE UPDATE OF status ON "
                                          "recording_master_builds WHEN NEW.status = 'completed' "
                                          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;")
                            .ok());
        }
        const bool held = c.ending != Ending::None || c.commit == Commit::DiskReadOnly;
        if (held) ASSERT_TRUE(driver.call("test:hold_placed_full_recording").ok);
        ASSERT_TRUE(testing::start_build(driver).ok);
        if (held) {
            ASSERT_TRUE(driver.wait_for(testing::events_at_least("test-held", 1), 120s)) << driver.stderr_text();
            // The new file has replaced the first build's at the final name.
            EXPECT_NE(identity_of(final_file), first_file);
        }
        if (c.commit == Commit::DiskReadOnly) {
            disk_->remount(true);
            // The build goes on to its completed row.
            ASSERT_TRUE(driver.call("test:release_placed_full_recording").ok);
        }
        if (c.ending == Ending::Cancel) {
            ASSERT_TRUE(driver.call("cancel_master_export").ok);
        }
        if (c.ending == Ending::Terminate || c.ending == Ending::Kill) {
            ::kill(driver.pid(), c.ending == Ending::Kill ? SIGKILL : SIGTERM);
            driver.finish();
        } else {
            const json ended = testing::wait_for_build(driver, 1);
            EXPECT_EQ(ended["event"], c.final_event) << ended.dump();
            EXPECT_EQ(ended["payload"]["status"], c.event_status) << ended.dump();
            EXPECT_NE(ended["payload"]["id"], first_id);
            if (c.event_status == "completed") {
                EXPECT_EQ(ended["payload"]["outputPath"], final_file.string()) << ended.dump();
                EXPECT_EQ(ended["payload"]["error"], nullptr) << ended.dump();
            }
            // The running program shows that ending at once, whatever the database took, and a
            // Cancel that comes after it changes nothing.
            const auto expect_shown = [&](const std::string& when) {
                const json shown = testing::snapshot(driver)["masterRecording"];
                EXPECT_EQ(shown["id"], ended["payload"]["id"]) << when;
                EXPECT_EQ(shown["status"], c.event_status) << when << ": " << shown.dump();
                EXPECT_EQ(shown["progress"], c.event_status == "completed" ? 1.0 : 0.0) << when;
                EXPECT_EQ(shown["outputPath"], final_file.string()) << when;
            };
            expect_shown("after the end");
            if (c.ending != Ending::Cancel) {
                const auto canceled = driver.call("cancel_master_export");
                EXPECT_TRUE(canceled.ok) << canceled.error;
                expect_shown("after a Cancel");
            }
            EXPECT_EQ(names_of(files_in(exports)), std::set<std::string>{kFinalName}) << describe(files_in(exports));
            if (c.commit == Commit::DiskReadOnly) {
                EXPECT_EQ(testing::sql_rows(database, "SELECT status FROM recording_masters")[0]["status"],
                          "finalizing");
                // Writable again: the next command writes the ending the disk refused.
                disk_->remount(false);
                expect_shown("once the disk takes writes");
                const json row = testing::sql_rows(database, "SELECT id, status, progress FROM recording_masters")[0];
                EXPECT_EQ(row["id"], ended["payload"]["id"]);
                EXPECT_EQ(row["status"], "completed");
                const auto written = load_completed_build(database);
                ASSERT_TRUE(written.ok() && written->has_value());
                EXPECT_EQ((*written)->id, ended["payload"]["id"]);
            }
            EXPECT_EQ(driver.finish(), 0);
        }
    }
    ffprobe.set(c.opening_check);
    if (c.commit == Commit::Refused) {
        auto db = open_connection(database);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute_batch("DROP TRIGGER refuse_completion;").ok());
    }
    EXPECT_EQ(names_of(files_in(exports)), std::set<std::string>{kFinalName}) << describe(files_in(exports));

    HeadlessDriver driver({.env = ffprobe.env()});
    const json opened = testing::open_project(driver, made.project.root_dir);
    ffprobe.set(HeldFfprobe::Mode::Real);
    const json& master = opened["masterRecording"];
    EXPECT_EQ(master["status"], c.status_after_open) << master.dump();
    EXPECT_NE(master["id"], first_id);
    EXPECT_EQ(master["outputPath"], final_file.string());
    const std::string second_id = master["id"].get<std::string>();
    // The builds recorded: the second one, whose file is the one at the final name, and no other.
    const auto completed = load_completed_build(database);
    const auto failed = load_failed_build(database);
    ASSERT_TRUE(completed.ok() && failed.ok());
    const auto& kept = c.status_after_open == "completed" ? *completed : *failed;
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->id, second_id);
    // The record names the file at the final name (its content fingerprint aside, which the
    // build records too).
    ASSERT_TRUE(kept->file.has_value());
    const auto found = identity_of(final_file);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(same_file(*found, *kept->file) && found->device == kept->file->device &&
                found->inode == kept->file->inode);
    EXPECT_TRUE(kept->file->fingerprint.has_value());
    EXPECT_FALSE((c.status_after_open == "completed" ? *failed : *completed).has_value());
    EXPECT_FALSE(load_build(database, first_id)->has_value());
    EXPECT_TRUE(files_in(made.project.root_dir / "temp").empty()) << describe(files_in(made.project.root_dir / "temp"));

    if (c.status_after_open != "completed") {
        EXPECT_EQ(testing::cleanup(driver).error, "A verified full recording is required before cleanup");
    }
    // The next build replaces that file under the same name.
    ASSERT_TRUE(testing::start_build(driver).ok);
    const json next = testing::wait_for_build(driver);
    ASSERT_EQ(next["event"], "master-completed") << next.dump();
    EXPECT_EQ(next["payload"]["outputPath"], final_file.string());
    EXPECT_EQ(names_of(files_in(exports)), std::set<std::string>{kFinalName}) << describe(files_in(exports));
    const auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_NEAR(testing::probe_duration_ms(final_file), 12000, 500);
    EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheRename, RebuildCutOffAfterItsRename,
    ::testing::Values(
        // Too late to cancel: the earlier file is gone and this one validated before the rename.
        AfterRenameCase{"Cancel", Commit::Taken, Ending::Cancel, HeldFfprobe::Mode::Real, "master-completed",
                        "completed", "completed"},
        // The next opening checks the file of a build cut off there: a check that ends without a
        // verdict (FFprobe killed, as its time limit does) says nothing against a file that
        // validated before the rename.
        AfterRenameCase{"CheckWithoutVerdict", Commit::Taken, Ending::Kill, HeldFfprobe::Mode::Killed, "", "",
                        "completed"},
        // A file that fails that check stays at the final name, named by the failed build.
        AfterRenameCase{"CheckFails", Commit::Taken, Ending::Kill, HeldFfprobe::Mode::JudgeBad, "", "", "failed"},
        // The new file is in place and whole: the build completed. The database keeps the
        // build's record of its file at the final name; the next opening settles it.
        AfterRenameCase{"CommitRefused", Commit::Refused, Ending::None, HeldFfprobe::Mode::Real, "master-completed",
                        "completed", "completed"},
        // The disk refuses the ending; it is written once the disk takes writes again.
        AfterRenameCase{"CommitRefusedByAReadOnlyDisk", Commit::DiskReadOnly, Ending::None, HeldFfprobe::Mode::Real,
                        "master-completed", "completed", "completed"},
        AfterRenameCase{"EndedByTheExit", Commit::Taken, Ending::Terminate, HeldFfprobe::Mode::Real, "", "",
                        "completed"},
        AfterRenameCase{"Killed", Commit::Taken, Ending::Kill, HeldFfprobe::Mode::Real, "", "", "completed"}),
    [](const ::testing::TestParamInfo<AfterRenameCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tarvo
