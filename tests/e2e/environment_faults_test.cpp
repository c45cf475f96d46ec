// Places the program runs in that users meet: files of another user, a backup restored
// read-only, a disk that holds no file past 4 GiB (modelled with a file-size limit on the
// driver), a read-only disk, a file where a folder should be, outputs and the recording folder
// deleted by hand, a folder nested deep. Each answer names the file or folder, says what is wrong, shows no raw system
// text and claims nothing that did not happen.
//
// Needs root: the driver is run as a user that owns nothing (ownership means nothing to root),
// and tmpfs disks are mounted and turned read-only.
#include "e2e/support/recording_flow_names.hpp"
#include "e2e/support/small_disk.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::Answer;
using testing::json;
using testing::SmallDisk;

// A user with no account and no files of its own.
constexpr uid_t kUser = 54321;

// What a row saw: the message the user is shown (empty when the work went through), the file
// or folder it must name and the words that say what is wrong.
struct Told {
    std::string message;
    fs::path named;
    std::string says;
};

struct Row {
    std::string name;
    std::function<Told(const fs::path& scratch)> run;
};

void give_to_user(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
}

// The driver as kUser, with a home of its own.
testing::DriverOptions as_user(const fs::path& scratch) {
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    give_to_user(home);
    return {.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}}, .uid = kUser};
}

// The driver with a limit on the size of any file it (or a tool it starts) writes (`ulimit -f`):
// a write past it fails with EFBIG instead of ending the writer (SIGXFSZ is ignored, as the
// ignored signal passes on to every child). The answer tells this limit from a disk's (FAT32).
testing::DriverOptions with_file_size_limit(std::uintmax_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    return {.binary = "/usr/bin/prlimit",
            .args = {"--fsize=" + std::to_string(bytes), testing::default_driver_binary()}};
}

std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// The driver with a file-size limit below what any route (copy or re-encode) makes of the
// project's recorded media, and well above its database.
testing::DriverOptions file_size_limit_below_the_media(const testing::RecordedProject& made) {
    const std::uintmax_t limit = folder_bytes(made.recording_dir()) / 6;
    EXPECT_GT(limit, fs::file_size(made.project.database_path) + (64u << 10));
    return with_file_size_limit(limit);
}

std::string clip_of_all(HeadlessDriver& driver, std::int64_t end_ms) {
    return testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", end_ms}}}})["id"];
}

// A completed export of a clip of the open project: its file.
fs::path exported_clip(HeadlessDriver& driver) {
    const std::string clip_id = clip_of_all(driver, 4000);
    const std::string export_id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
    const json ended = testing::final_export_event(driver, export_id);
    EXPECT_EQ(ended["event"], "export-completed") << ended.dump();
    return ended["payload"]["outputPath"].get<std::string>();
}

// A completed full recording of the open project: its file.
fs::path built_full_recording(HeadlessDriver& driver) {
    EXPECT_TRUE(testing::start_build(driver).ok);
    const json ended = testing::wait_for_build(driver);
    EXPECT_EQ(ended["event"], "master-completed") << ended.dump();
    return ended["payload"]["outputPath"].get<std::string>();
}

// An output of a recorded project (`make` makes it in the open project and gives its file)
// deleted by hand, then asked to be shown (`show` asks and gives the refusal).
Told shown_after_deleting_by_hand(const fs::path& scratch, const std::function<fs::path(HeadlessDriver&)>& make,
                                  const std::function<std::string(HeadlessDriver&)>& show) {
    const fs::path root = testing::stopped_recorded_project(scratch / "Show", 4).project.root_dir;
    HeadlessDriver driver;
    testing::open_project(driver, root);
    const fs::path file = make(driver);
    fs::remove(file);
    const std::string told = show(driver);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    return Told{told, file, "is no longer there (it was moved or deleted), so it cannot be shown"};
}

// A recorded project of another user's folder that kUser owns whole, in a folder it can reach.
testing::RecordedProject users_project(const fs::path& scratch, int seconds) {
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    testing::RecordedProject made = testing::stopped_recorded_project(scratch / "Show", seconds);
    give_to_user(made.project.root_dir);
    return made;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"LockLeftByAnotherUser",
         [](const fs::path& scratch) {
             const fs::path root = users_project(scratch, 2).project.root_dir;
             const fs::path lock = root / "project.lock";
             std::ofstream(lock).flush();
             fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);  // root's, 0600
             HeadlessDriver driver(as_user(scratch));
             const std::string told = testing::refusal(driver, "open_project", {{"path", root.string()}});
             EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"), "Project is not open");
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, lock, "cannot be written by this program, so the project could not be opened"};
         }},
        {"ProjectFolderTheUserCannotEnter",
         [](const fs::path& scratch) {
             const fs::path root = users_project(scratch, 2).project.root_dir;
             EXPECT_EQ(::chown(root.c_str(), 0, 0), 0);
             fs::permissions(root, fs::perms::owner_all);  // root's, 0700
             HeadlessDriver driver(as_user(scratch));
             const std::string told = testing::refusal(driver, "open_project", {{"path", root.string()}});
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, root, "cannot be opened by this program, so the project could not be opened"};
         }},
        {"JournalRestoredReadOnly",
         [](const fs::path& scratch) {
             // Restored from a read-only backup; the user made project.db writable again, as
             // the refusal of the opening told them, but not the journal beside it.
             const fs::path root = users_project(scratch, 2).project.root_dir;
             const fs::path journal = root / "project.db-journal";
             EXPECT_TRUE(fs::is_regular_file(journal));
             fs::permissions(journal, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             HeadlessDriver driver(as_user(scratch));
             Answer opened = driver.call("open_project", {{"path", root.string()}});
             std::string told = opened.ok ? std::string() : opened.error;
             if (opened.ok) {
                 Answer clip = driver.call("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 1000}}}});
                 if (!clip.ok) told = clip.error;
                 const json snapshot = testing::success(driver, "get_project_snapshot");
                 EXPECT_EQ(snapshot["clips"].size(), clip.ok ? 1u : 0u);
             }
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, journal, ""};
         }},
        {"FileSizeLimitUnderTheFullRecording",
         [](const fs::path& scratch) {
             const testing::RecordedProject made = testing::stopped_recorded_project(scratch / "Show", 12);
             const fs::path root = made.project.root_dir;
             HeadlessDriver driver(file_size_limit_below_the_media(made));
             testing::open_project(driver, root);
             EXPECT_TRUE(testing::start_build(driver).ok);
             const json ended = testing::wait_for_build(driver);
             EXPECT_EQ(ended["event"], "master-failed") << ended.dump();
             // No re-encode in vain: a file as large by any route.
             for (const json& line : driver.lines()) {
                 if (testing::is_event(line, "master-progress")) {
                     EXPECT_NE(line["payload"]["encodingPath"], "reencoded");
                 }
             }
             const json snapshot = testing::success(driver, "get_project_snapshot");
             EXPECT_EQ(snapshot["masterRecording"]["status"], "failed") << snapshot["masterRecording"].dump();
             EXPECT_EQ(snapshot["masterRecording"]["error"], ended["payload"]["error"]);
             EXPECT_FALSE(fs::exists(root / "exports" / "Show \u2014 Full Recording.mp4"));
             EXPECT_EQ(testing::segment_files(made.recording_dir()).size(), 6u);
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{ended["payload"]["error"].is_string() ? ended["payload"]["error"].get<std::string>() : "",
                         root / "exports", "(a file-size limit it was started with, as `ulimit -f` sets), so the full recording was not created"};
         }},
        {"FileSizeLimitUnderAClipExport",
         [](const fs::path& scratch) {
             const testing::RecordedProject made = testing::stopped_recorded_project(scratch / "Show", 12);
             const fs::path root = made.project.root_dir;
             HeadlessDriver driver(file_size_limit_below_the_media(made));
             testing::open_project(driver, root);
             const std::string clip_id = clip_of_all(driver, 12000);
             const std::string export_id =
                 testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
             const json ended = testing::final_export_event(driver, export_id);
             EXPECT_EQ(ended["event"], "export-failed") << ended.dump();
             // No clip file is claimed: nothing but empty files is left in exports.
             for (const auto& entry : fs::directory_iterator(root / "exports")) {
                 EXPECT_EQ(entry.file_size(), 0u) << entry.path();
             }
             // Show file of that export: its file was never made, so nobody moved or deleted it.
             const std::string shown = testing::refusal(driver, "open_export_location", {{"clipId", clip_id}});
             EXPECT_NE(shown.find(" is not there, so it cannot be shown. Export the clip again."), std::string::npos)
                 << shown;
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{ended["payload"]["error"].is_string() ? ended["payload"]["error"].get<std::string>() : "",
                         root / "exports", "(a file-size limit it was started with, as `ulimit -f` sets), so the clip could not be exported"};
         }},
        {"StorageFolderToMakeOnAReadOnlyDisk",
         [](const fs::path&) {
             SmallDisk disk("ro-storage", 8);
             if (!disk.mounted()) return Told{"skipped: " + disk.why(), "", ""};
             disk.remount(true);
             FakeStreamlink stream("ro-storage-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
             HeadlessDriver driver;
             const fs::path storage = disk.path() / "Projects";
             const std::string told = testing::refusal(driver, "start_recording", testing::start_args(storage, "Show"));
             EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"), "Project is not open");
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, storage, "is on a read-only disk, so no new project can be recorded there"};
         }},
        {"FileAsStorage",
         [](const fs::path& scratch) {
             const fs::path file = scratch / "Projects";
             std::ofstream(file) << "not a folder";
             FakeStreamlink stream("file-storage-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
             HeadlessDriver driver;
             const std::string told = testing::refusal(driver, "start_recording", testing::start_args(file, "Show"));
             const std::string below =
                 testing::refusal(driver, "start_recording", testing::start_args(file / "Tarvo", "Show"));
             EXPECT_NE(below.find(file.string() + " is a file, not a folder"), std::string::npos) << below;
             EXPECT_EQ(testing::read_text(file), "not a folder");
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, file, "is a file, not a folder, so no new project can be recorded there"};
         }},
        {"ClipExportDeletedByHand",
         [](const fs::path& scratch) {
             return shown_after_deleting_by_hand(scratch, exported_clip, [](HeadlessDriver& driver) {
                 const std::string clip_id = testing::success(driver, "get_project_snapshot")["clips"][0]["id"];
                 return testing::refusal(driver, "open_export_location", {{"clipId", clip_id}});
             });
         }},
        {"FullRecordingDeletedByHand",
         [](const fs::path& scratch) {
             return shown_after_deleting_by_hand(scratch, built_full_recording, [](HeadlessDriver& driver) {
                 return testing::refusal(driver, "open_master_location");
             });
         }},
        {"RecordingFolderDeletedByHand",
         [](const fs::path& scratch) {
             const testing::RecordedProject made = testing::stopped_recorded_project(scratch / "Show", 2);
             const fs::path root = made.project.root_dir;
             HeadlessDriver driver;
             testing::open_project(driver, root);
             fs::remove_all(made.recording_dir());
             const std::string shown = testing::refusal(driver, "get_project_snapshot");
             EXPECT_NE(shown.find(made.recording_dir().string() + " is missing (it was moved or deleted), so the "
                                  "project could not be shown"),
                       std::string::npos)
                 << shown;
             const std::string told = testing::refusal(driver, "open_project", {{"path", root.string()}});
             EXPECT_TRUE(fs::exists(root / "project.db"));
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, made.recording_dir(), "is missing (it was moved or deleted), so the project could not be opened"};
         }},
        {"FullRecordingTheUserMayNotRead",
         [](const fs::path& scratch) {
             const testing::RecordedProject made = users_project(scratch, 4);
             const fs::path root = made.project.root_dir;
             fs::path file;
             {
                 HeadlessDriver driver;
                 testing::open_project(driver, root);
                 file = built_full_recording(driver);
                 EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             }
             give_to_user(root);
             EXPECT_EQ(::chown(file.c_str(), 0, 0), 0);
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // root's, 0600
             HeadlessDriver driver(as_user(scratch));
             testing::open_project(driver, root);
             const std::string told = testing::refusal(driver, "cleanup_source_segments");
             EXPECT_EQ(testing::segment_files(made.recording_dir()).size(), 2u);
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, file, "cannot be read by this program, so the source segments were not removed"};
         }},
        {"WorkFileOnAReadOnlyDisk",
         [](const fs::path& scratch) {
             // The project's work folder on a disk of its own that turns read-only.
             const fs::path root = testing::stopped_recorded_project(scratch / "Show", 4).project.root_dir;
             SmallDisk disk(8, root / "temp");
             if (!disk.mounted()) return Told{"skipped: " + disk.why(), "", ""};
             HeadlessDriver driver;
             testing::open_project(driver, root);
             const std::string clip_id = clip_of_all(driver, 4000);
             disk.remount(true);
             Answer started = driver.call("start_export", {{"clipId", clip_id}});
             std::string told = started.error;
             if (started.ok) {
                 const json ended = testing::final_export_event(driver, started.value.get<std::string>());
                 EXPECT_EQ(ended["event"], "export-failed") << ended.dump();
                 told = ended["payload"]["error"].is_string() ? ended["payload"]["error"].get<std::string>() : "";
             }
             EXPECT_EQ(told.find("concat-"), std::string::npos) << told;
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, root / "temp", "is on a read-only disk"};
         }},
        {"PathLongerThanTheDatabaseTakes",
         [](const fs::path& scratch) {
             // 2 bytes to a letter: about 250 letters of a non-Latin script pass the 504 bytes.
             fs::path deep = scratch;
             for (int i = 0; i < 5; ++i) deep /= std::string(80, 'x') + "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6";
             deep /= "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82\xd1\x8b";  // "Проекты"
             fs::create_directories(deep);
             FakeStreamlink stream("long-path-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
             HeadlessDriver driver;
             const std::string made =
                 testing::refusal(driver, "start_recording", testing::start_args(deep, std::string(60, 'n')));
             EXPECT_NE(made.find(" is too long for the project's database"), std::string::npos) << made;
             EXPECT_TRUE(fs::is_empty(deep)) << "a half-made project was left in " << deep;
             // A project moved that deep.
             const fs::path root = testing::stopped_recorded_project(scratch / "Show", 2).project.root_dir;
             const fs::path moved = deep / std::string(60, 'n');
             fs::rename(root, moved);
             const std::string told = testing::refusal(driver, "open_project", {{"path", moved.string()}});
             EXPECT_TRUE(fs::exists(moved / "project.db"));
             EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
             return Told{told, moved / "project.db", "is too long for the project's database"};
         }},
    };
    return table;
}

class EnvironmentFault : public ::testing::TestWithParam<Row> {};

TEST_P(EnvironmentFault, TheAnswerNamesTheFileOrFolderAndSaysWhatIsWrong) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the driver as another user and to mount disks";
    TempDir scratch("environment-fault");
    const Told told = GetParam().run(scratch.path());
    if (HasFatalFailure()) return;
    if (told.message.rfind("skipped: ", 0) == 0) GTEST_SKIP() << told.message;
    if (told.says.empty()) {
        // The program puts its own file right: the work goes through.
        EXPECT_EQ(told.message, "");
        EXPECT_EQ(::access(told.named.c_str(), F_OK), 0) << told.named;
        struct stat info {};
        ASSERT_EQ(::stat(told.named.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kUser) << "the journal is not the user's own";
        return;
    }
    EXPECT_NE(told.message.find(told.named.string()), std::string::npos) << told.message;
    EXPECT_NE(told.message.find(told.says), std::string::npos) << told.message;
    for (std::string_view raw : {"os error", "External process failed", "Database error", "I/O error"}) {
        EXPECT_EQ(told.message.find(raw), std::string::npos) << told.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, EnvironmentFault, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace tarvo
