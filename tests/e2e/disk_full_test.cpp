// A project on a small disk of its own through the headless driver: the disk fills up while a
// recording runs, a start finds it full, it turns read-only under a recording, a project
// holds segments that an earlier version indexed although they were not whole, and the disk
// fills up under a clip export, a full-recording build and the commands that change a project.
//
// The disk is a tmpfs the test mounts (the tests run as root); where mounting is not allowed
// the test is skipped and says why.
#include "e2e/support/recording_flow_names.hpp"
#include "e2e/support/small_disk.hpp"
#include "export/support/export_media.hpp"
#include "support/file_manager_stand_in.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::SmallDisk;
using testing::json;

std::vector<json> payloads(const std::vector<json>& lines, std::string_view event) {
    std::vector<json> found;
    for (const auto& line : lines) {
        if (testing::is_event(line, event)) found.push_back(line["payload"]);
    }
    return found;
}

bool whole_file(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return !ec && size > 0 && size % 188 == 0;
}

// The disk fills up while the stream goes on (another program takes the last of it): the
// recording ends within seconds, failed, with a message that names the cause and the folder;
// what was recorded stays indexed; the session and the project are closed; the full recording
// is refused for want of room and built once there is room again.
TEST(DiskFull, AFullDiskEndsTheRecordingAndKeepsWhatWasRecorded) {
    SmallDisk disk("disk-full", 40);
    REQUIRE_SMALL_DISK(disk);
    FakeStreamlink fake("disk-full-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(disk.path() / "Projects", "Full Disk"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();

    const auto filled = std::chrono::steady_clock::now();
    disk.fill_leaving(0);
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 60s)) << "the recording went on on a full disk";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - filled);
    std::cout << "a full disk ended the recording after " << took.count() << " ms\n";
    EXPECT_LT(took, 30s);

    const std::string expected = "The disk holding " + (folder / "recording").string() +
                                 " is full, so the recording stopped. Everything recorded until then is kept. Free "
                                 "some space on that disk, then record again.";
    const auto updates = payloads(driver.lines(), "recording-update");
    EXPECT_EQ(updates.back()["status"], "failed");
    EXPECT_EQ(updates.back()["message"], expected);
    // No room for the full recording: said where the user sees it, since no card shows it. The
    // full recording is queued after the final status, so its refusal comes after it.
    const std::string no_room =
        "There is not enough free space on the disk holding " + (folder / "exports").string() + " for the full recording";
    const auto refused = [&](const std::vector<json>& lines) {
        for (const auto& error : payloads(lines, "process-error")) {
            if (error["message"].get<std::string>().rfind(no_room, 0) == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(driver.wait_for(refused, 60s)) << "no refusal of the full recording was reported\n"
                                               << driver.stderr_text();

    auto stopped = driver.call("stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "failed");
    EXPECT_EQ(stopped.value["masterRecording"], nullptr);
    const auto& segments = stopped.value["segments"];
    std::size_t complete = 0;
    for (const auto& segment : segments) {
        const fs::path file = folder / segment["filePath"].get<std::string>();
        if (segment["status"] == "complete") {
            ++complete;
            EXPECT_TRUE(whole_file(file)) << segment.dump();
        } else {
            EXPECT_EQ(segment["status"], "incomplete") << segment.dump();
            EXPECT_TRUE(fs::exists(file)) << segment.dump();
        }
    }
    EXPECT_GE(complete, 2u);
    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT status, error_message FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "failed");
    EXPECT_EQ(sessions[0]["error_message"], expected);
    const auto log = testing::log_entries(folder / "logs" / "recording.log");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().header.find("Recording stopped"), std::string::npos);
    EXPECT_EQ(log.back().text, expected);
    EXPECT_FALSE(fs::exists(folder / "temp" / "recording-reserve.bin"));

    // Room again: the full recording of what was recorded.
    disk.remove_filler();
    auto queued = driver.call("start_master_export");
    ASSERT_TRUE(queued.ok) << queued.error;
    const json built = testing::wait_for_build(driver, 0, 120s);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();
    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["masterRecording"]["status"], "completed");
    EXPECT_EQ(snapshot.value["masterRecording"]["sourceSegmentCount"], complete);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A start on a disk without room for a recording is refused before anything is made there: no
// project folder, no empty project.db. Also when the disk has room for the database but not
// for the recording.
TEST(DiskFull, AStartRefusedForLackOfSpaceLeavesNothingBehind) {
    SmallDisk disk("disk-start", 40);
    REQUIRE_SMALL_DISK(disk);
    const fs::path storage = disk.path() / "Projects";
    fs::create_directories(storage);
    disk.fill_leaving(2u << 20);
    HeadlessDriver driver;
    for (std::uintmax_t left : {std::uintmax_t{2} << 20, std::uintmax_t{0}}) {
        disk.fill_leaving(left);
        auto refused = driver.call("start_recording", testing::start_args(storage, "No Room"));
        ASSERT_FALSE(refused.ok) << left;
        EXPECT_EQ(refused.error, "The disk holding " + storage.string() +
                                     " is full, so no new project can be recorded there. Free some space on it or "
                                     "choose another storage location.")
            << left;
        EXPECT_TRUE(fs::is_empty(storage)) << left;
    }
    EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"), "Project is not open");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The disk turns read-only under a recording: the recording ends at once with the watch's
// words; its end cannot be written, yet stop_recording and the snapshot answer that it failed;
// the full recording, a new note and opening the project are refused with the read-only disk,
// project.db and what to do.
TEST(DiskFull, ADiskTurnedReadOnlyEndsTheRecordingAndTheAnswersStayTrue) {
    SmallDisk disk("disk-read-only", 40, SmallDisk::ReadOnlyTurn::WithFilesOpen);
    REQUIRE_SMALL_DISK(disk);
    FakeStreamlink fake("disk-read-only-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(disk.path() / "Projects", "Read Only"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 60s)) << driver.stderr_text();

    disk.remount(true);
    // The watch saw the disk turn read-only: the recording says so in its own words, although
    // neither its last rows nor its ending could be written.
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 60s)) << driver.stderr_text();
    const auto updates = payloads(driver.lines(), "recording-update");
    const std::string advice =
        "Make the disk writable (or copy the project folder to a disk you can write to and open that copy)";
    EXPECT_EQ(updates.back()["message"], "The folder " + (folder / "recording").string() +
                                              " is on a read-only disk, so the recording stopped. Everything recorded "
                                              "until then is kept. " + advice + ", then record again.");
    const std::string database = (folder / "project.db").string();
    // The full recording is queued after the final status, so its refusal comes after it.
    EXPECT_TRUE(driver.wait_for(testing::events_at_least("process-error", 1), 60s)) << driver.stderr_text();
    const auto errors = payloads(driver.lines(), "process-error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back()["message"], "The file " + database +
                                            " is on a read-only disk, so the full recording was not created. "
                                            "Everything recorded is kept. " +
                                            advice + ", then create the full recording again.");

    auto stopped = driver.call("stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "failed");
    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["project"]["status"], "failed");
    EXPECT_EQ(testing::refusal(driver, "add_note", {{"timestampMs", 1000}, {"text", "kept?"}}),
              "The file " + database + " is on a read-only disk, so the note was not added. Everything saved before "
                                       "is kept. " + advice + ", then try again.");

    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.string()}}),
              "The file " + database + " is on a read-only disk, so the project could not be opened. Nothing in it "
                                       "was changed. " + advice + ", then open it again.");

    // Writable again: the next change writes the recording's ending first, with its true reason.
    disk.remount(false);
    EXPECT_TRUE(driver.call("add_note", {{"timestampMs", 1000}, {"text", "kept"}}).ok);
    const auto sessions = testing::sql_rows(database, "SELECT status, error_message FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "failed");
    EXPECT_EQ(sessions[0]["error_message"], updates.back()["message"]);
    EXPECT_EQ(testing::sql_rows(database, "SELECT status FROM projects")[0]["status"], "failed");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Segments that an earlier version indexed as "complete" although the disk had left them
// empty or cut short: the full recording is built from the readable ones with a note naming
// the others, and the clean-up keeps their files.
TEST(DiskFull, RowsOfSegmentsThatAreNotWholeStillGiveAFullRecording) {
    TempDir scratch("disk-legacy");
    const auto recorded = testing::make_recorded_project(scratch.path() / "Show");
    testing::segment_like_the_recorder(recorded.recording_dir(), testing::generated_source({.seconds = 24}));
    recorded.index_playlist();
    const fs::path rec = recorded.recording_dir();
    std::ofstream(rec / "segment_000001.ts", std::ios::binary | std::ios::trunc);
    fs::resize_file(rec / "segment_000002.ts", 4096);

    HeadlessDriver driver;
    testing::open_project(driver, recorded.project.root_dir);
    auto queued = driver.call("start_master_export");
    ASSERT_TRUE(queued.ok) << queued.error;
    const json built = testing::wait_for_build(driver, 0, 120s);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();
    const std::string note =
        "The full recording leaves out 2 segments that were not recorded whole (recording/segment_000001.ts, "
        "recording/segment_000002.ts); their files are kept in the project folder.";
    EXPECT_EQ(built["payload"]["error"], note);

    auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["masterRecording"]["error"], note);
    EXPECT_FALSE(fs::exists(rec / "segment_000000.ts"));
    EXPECT_FALSE(fs::exists(rec / "segment_000003.ts"));
    EXPECT_TRUE(fs::exists(rec / "segment_000001.ts"));
    EXPECT_EQ(fs::file_size(rec / "segment_000002.ts"), 4096u);
    for (const auto& segment : cleaned.value["segments"]) {
        const bool broken = segment["filePath"] == "recording/segment_000001.ts" ||
                            segment["filePath"] == "recording/segment_000002.ts";
        EXPECT_EQ(segment["status"], broken ? "incomplete" : "complete") << segment.dump();
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}


// A project of 24 s of recorded segments on a small disk of its own, open in a driver whose
// FFmpeg fills the disk and fails (as FFmpeg does when another program takes the last of the
// disk) while a flag file is there, and is the real FFmpeg otherwise. While a hold file is there
// too, it fills nothing: it says it started and waits for word to fail, so that the test can do
// to the disk what it likes meanwhile.
class DiskFillsUnderAJob : public ::testing::Test {
protected:
    DiskFillsUnderAJob() : disk_("disk-job", 64, SmallDisk::ReadOnlyTurn::WithFilesOpen), scratch_("disk-job-tools") {}

    void SetUp() override {
        REQUIRE_SMALL_DISK(disk_);
        recorded_ = testing::make_recorded_project(disk_.path() / "Show");
        testing::segment_like_the_recorder(recorded_->recording_dir(), testing::generated_source({.seconds = 24}));
        recorded_->index_playlist();
        recorded_->close_session();
        testing::write_script(ffmpeg(), "#!/bin/sh\nif [ -e '" + flag().string() + "' ]; then\n  echo run >> '" +
                                            runs_file().string() + "'\n  if [ -e '" + hold().string() +
                                            "' ]; then\n    touch '" + started().string() + "'\n    while [ ! -e '" +
                                            go().string() + "' ]; do sleep 0.05; done\n  else\n    cat /dev/zero > '" +
                                            (disk_.path() / "ffmpeg-filler").string() +
                                            "' 2>/dev/null\n  fi\n  echo 'Conversion failed!' >&2\n  exit 1\nfi\n"
                                            "exec ffmpeg \"$@\"\n");
        driver_.emplace(testing::DriverOptions{.env = {{"TARVO_FFMPEG_PATH", ffmpeg().string()}}});
        testing::open_project(*driver_, root());
        std::ofstream(flag()).put('1');
    }

    fs::path root() const { return recorded_->project.root_dir; }
    // The database keeps its journal between transactions, with room of its own: a small change
    // still fits there on a full disk. These cases are about writes the disk refuses, so the
    // journal goes before the disk fills.
    void fill_the_disk() {
        fs::remove(root() / "project.db-journal");
        disk_.fill_leaving(0);
    }
    fs::path ffmpeg() const { return scratch_.path() / "ffmpeg"; }
    fs::path flag() const { return scratch_.path() / "fill-the-disk"; }
    fs::path runs_file() const { return scratch_.path() / "runs"; }
    fs::path hold() const { return scratch_.path() / "hold"; }
    fs::path started() const { return scratch_.path() / "started"; }
    fs::path go() const { return scratch_.path() / "go"; }
    std::size_t ffmpeg_failures() const {
        const std::string text = fs::exists(runs_file()) ? testing::read_text(runs_file()) : std::string();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Room again, and FFmpeg is the real one.
    void free_the_disk() {
        fs::remove(flag());
        fs::remove(disk_.path() / "ffmpeg-filler");
    }

    // "The disk holding <the project's exports folder> is full, so …" with the given ending.
    void expect_full_disk_message(const std::string& message, const std::string& ending) const {
        const std::string start = "The disk holding " + (root() / "exports").string();
        EXPECT_EQ(message.rfind(start, 0), 0u) << message;
        EXPECT_TRUE(message.size() > ending.size() &&
                    message.compare(message.size() - ending.size(), ending.size(), ending) == 0)
            << message;
    }

    SmallDisk disk_;
    TempDir scratch_;
    std::optional<testing::RecordedProject> recorded_;
    std::optional<HeadlessDriver> driver_;
};

// A stopped project of 12 s in six segments; `before_media` runs once its folders exist and
// before any segment is written.
template <typename BeforeMedia>
testing::RecordedProject stopped_project(const fs::path& folder, BeforeMedia before_media) {
    auto project = testing::make_recorded_project(folder);
    before_media(project);
    testing::segment_every(project.recording_dir(), testing::generated_source({.seconds = 12}), 2);
    project.index_playlist();
    project.close_session();
    return project;
}

std::vector<std::string> partial_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(".partial.mp4")) found.push_back(entry.path().filename().string());
    }
    return found;
}

// A folder of the project on a disk of its own (exports on a big disk, the recording on a fast
// one): a clip export and the full recording are made there in one rename each, and nothing
// partial is left anywhere.
class ProjectFolderOnItsOwnDisk : public ::testing::TestWithParam<std::string> {};

TEST_P(ProjectFolderOnItsOwnDisk, ExportAndFullRecordingSucceed) {
    TempDir scratch("disk-own-folder");
    std::optional<SmallDisk> disk;
    const auto made = stopped_project(scratch.path() / "Show", [&](const testing::RecordedProject& project) {
        disk.emplace(60, project.project.root_dir / GetParam());
    });
    REQUIRE_SMALL_DISK(*disk);
    const fs::path root = made.project.root_dir;

    HeadlessDriver driver;
    testing::open_project(driver, root);
    const std::string clip_id =
        testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}})["id"];
    testing::success(driver, "update_clip",
                     {{"request", {{"id", clip_id}, {"startTimeMs", 0}, {"endTimeMs", 4000}, {"title", "Clip"}, {"notes", ""}}}});
    const std::string export_id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
    const json exported = final_export_event(driver, export_id);
    ASSERT_EQ(exported["event"], "export-completed") << exported.dump() << driver.stderr_text();
    EXPECT_EQ(exported["payload"]["outputPath"], (root / "exports" / "Clip.mp4").string());
    EXPECT_NEAR(testing::probe_duration_ms(root / "exports" / "Clip.mp4"), 4000, 300);

    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json built = testing::wait_for_build(driver, 0, 120s);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();
    EXPECT_NEAR(testing::probe_duration_ms(root / "exports" / "Show \u2014 Full Recording.mp4"), 12000, 500);
    EXPECT_TRUE(partial_files(root / "exports").empty());
    EXPECT_TRUE(partial_files(root / "temp").empty());
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Folders, ProjectFolderOnItsOwnDisk, ::testing::Values("exports", "temp", "recording"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The build's room is measured on the disk it writes: a full disk under "exports" refuses the
// build by that folder, however much room the rest of the project has.
TEST(DiskFull, TheFullRecordingsRoomIsMeasuredWhereItIsWritten) {
    TempDir scratch("disk-exports-room");
    std::optional<SmallDisk> disk;
    const auto made = stopped_project(scratch.path() / "Show", [&](const testing::RecordedProject& project) {
        disk.emplace(40, project.project.root_dir / "exports");
    });
    REQUIRE_SMALL_DISK(*disk);
    disk->fill_leaving(256 * 1024);
    HeadlessDriver driver;
    testing::open_project(driver, made.project.root_dir);
    const std::string refused = testing::refusal(driver, "start_master_export");
    EXPECT_TRUE(refused.starts_with("There is not enough free space on the disk holding " +
                                    (made.project.root_dir / "exports").string() + " for the full recording"))
        << refused;
    disk->remove_filler();
    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json built = testing::wait_for_build(driver, 0, 120s);
    EXPECT_EQ(built["event"], "master-completed") << built.dump();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The disk fills while FFmpeg writes: it empties the playlist and renames an empty segment into
// place. After the stop no segment file lies there without a row, and the playlist names
// every row again, so the preview plays what was kept.
TEST(DiskFull, WhatTheStopLeavesIsIndexedAndThePlaylistIsWholeAgain) {
    SmallDisk disk("disk-playlist", 40);
    REQUIRE_SMALL_DISK(disk);
    FakeStreamlink fake("disk-playlist-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(disk.path() / "Projects", "Playlist"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    const fs::path recording = folder / "recording";
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();

    disk.fill_leaving(0);
    // What FFmpeg leaves when its writes fail: an emptied playlist and an empty segment.
    std::ofstream(recording / "live.m3u8", std::ios::trunc);
    std::ofstream(recording / "segment_900000.ts");
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 60s)) << driver.stderr_text();
    auto stopped = driver.call("stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.error;

    std::vector<std::string> rows;
    for (const auto& segment : stopped.value["segments"]) {
        rows.push_back(fs::path(segment["filePath"].get<std::string>()).filename().string());
    }
    ASSERT_GE(rows.size(), 2u);
    std::set<std::string> named(rows.begin(), rows.end());
    for (const std::string& file : testing::segment_files(recording)) {
        EXPECT_TRUE(named.contains(file)) << file << " lies in the recording folder without a row";
    }
    EXPECT_EQ(testing::playlist_entries(recording / "live.m3u8"), rows);
    const std::string url = stopped.value["previewUrl"].get<std::string>();
    ASSERT_EQ(stopped.value["previewKind"], "hls");
    EXPECT_NO_THROW(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"}));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// An ext4 disk on a loop device, mounted to turn read-only at a file-system error.
class LoopDisk {
public:
    explicit LoopDisk(const std::string& name) : dir_(name) {
        const fs::path image = dir_.path() / "disk.img";
        mount_point_ = dir_.path() / "mnt";
        fs::create_directories(mount_point_);
        if (!fs::exists("/dev/loop-control") || !fs::exists("/sys/fs/ext4")) {
            why_ = "no loop devices or no ext4 here";
            return;
        }
        try {
            testing::run_program({"truncate", "-s", "96M", image.string()});
            testing::run_program({"mkfs.ext4", "-q", image.string()});
            const fs::path device_file = dir_.path() / "device";
            testing::run_program({"sh", "-c", "losetup -f --show '" + image.string() + "' > '" + device_file.string() + "'"});
            std::ifstream(device_file) >> device_;
            if (device_.empty()) throw std::runtime_error("losetup named no device");
            testing::run_program({"mount", "-o", "errors=remount-ro", device_, mount_point_.string()});
            mounted_ = true;
        } catch (const std::exception& e) {
            why_ = e.what();
        }
    }
    ~LoopDisk() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
        if (!device_.empty()) std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return mount_point_; }

    // What a failing disk does: the kernel records a file-system error and, by the mount's
    // option, refuses every write from then on.
    bool trigger_error() const {
        std::ofstream trigger(fs::path("/sys/fs/ext4") / fs::path(device_).filename() / "trigger_fs_error");
        trigger << "1\n";
        return static_cast<bool>(trigger.flush());
    }

private:
    TempDir dir_;
    fs::path mount_point_;
    std::string device_;
    bool mounted_ = false;
    std::string why_;
};

// A file-system error turns the disk read-only under the recording, while neither the mount's
// flags nor access() change: the recording ends as a storage fault, not as a dropped stream.
TEST(DiskFull, ADiskTurnedReadOnlyByAnErrorEndsTheRecording) {
    LoopDisk disk("disk-ext4-error");
    if (!disk.mounted()) {
        GTEST_SKIP() << "An ext4 image cannot be mounted on a loop device here (" << disk.why()
                     << "): this test needs root where loop devices are allowed";
    }
    FakeStreamlink fake("disk-ext4-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(disk.path() / "Projects", "Failing"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();

    ASSERT_TRUE(disk.trigger_error());
    const auto ended = [](const std::vector<json>& lines) {
        return testing::events_named_count(lines, "process-error", "failed") > 0 ||
               testing::events_named_count(lines, "recording-update", "failed") > 0;
    };
    ASSERT_TRUE(driver.wait_for(ended, 60s)) << driver.stderr_text();
    EXPECT_EQ(testing::events_named_count(driver.lines(), "recording-update", "reconnecting"), 0u)
        << "the recording took the failing disk for a dropped stream";
    std::string said;
    for (const char* event : {"process-error", "recording-update"}) {
        for (const auto& payload : payloads(driver.lines(), event)) {
            if (payload["status"] == "failed" && payload["message"].is_string()) said = payload["message"];
        }
    }
    EXPECT_NE(said.find("read-only"), std::string::npos) << said;
    auto stopped = driver.call("stop_recording");
    EXPECT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A relative storage folder would be taken from wherever the program was started: refused,
// and nothing is made there.
TEST(DiskFull, ARelativeStorageFolderIsRefused) {
    const std::string name = "tarvo-relative-" + std::to_string(::getpid());
    HeadlessDriver driver;
    for (const std::string& location : {name, "./" + name, "~/" + name}) {
        auto refused = driver.call("start_recording", testing::start_args(location, "Relative"));
        EXPECT_FALSE(refused.ok) << location;
        EXPECT_EQ(refused.error, "Project storage must be a full folder path, starting with \"/\": \"" + location +
                                     "\" is not one. Choose the folder with the folder button, or type its full path.");
    }
    const fs::path tilde = fs::path("~") / name;
    const bool made = fs::exists(name) || fs::exists(tilde);
    fs::remove_all(name);
    fs::remove_all(tilde);
    EXPECT_FALSE(made) << "a folder was made in the working directory " << fs::current_path();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A project folder moved or copied elsewhere: "Show file" shows the exported clip and the full
// recording in the project's own "exports", not where the folder was.
TEST(DiskFull, AMovedOrCopiedProjectShowsItsOwnFiles) {
    TempDir scratch("disk-moved");
    const auto made = stopped_project(scratch.path() / "Show", [](const testing::RecordedProject&) {});
    const std::string final_name = "Show \u2014 Full Recording.mp4";
    {
        HeadlessDriver driver;
        testing::open_project(driver, made.project.root_dir);
        const std::string clip_id =
            testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}})["id"];
        testing::success(driver, "update_clip", {{"request", {{"id", clip_id}, {"startTimeMs", 0}, {"endTimeMs", 4000},
                                                              {"title", "Clip"}, {"notes", ""}}}});
        const std::string export_id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
        ASSERT_EQ(final_export_event(driver, export_id)["event"], "export-completed");
        ASSERT_TRUE(driver.call("start_master_export").ok);
        ASSERT_EQ(testing::wait_for_build(driver, 0, 120s)["event"], "master-completed");
        EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    }
    const fs::path copied = scratch.path() / "Copied";
    fs::copy(made.project.root_dir, copied, fs::copy_options::recursive);
    // Moved to another disk: every file is new there (another device and inode), with its times kept.
    const fs::path carried = scratch.path() / "Carried";
    testing::run_program({"cp", "-a", made.project.root_dir.string(), carried.string()});
    const fs::path moved = scratch.path() / "Moved";
    fs::rename(made.project.root_dir, moved);

    for (const fs::path& folder : {copied, carried, moved}) {
        testing::PrivateSessionBus bus;
        HeadlessDriver driver({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
        const json opened = testing::open_project(driver, folder);
        ASSERT_EQ(opened["clips"].size(), 1u);
        auto clip = driver.call("open_export_location", {{"clipId", opened["clips"][0]["id"]}});
        EXPECT_TRUE(clip.ok) << folder << ": " << clip.error;
        auto master = driver.call("open_master_location");
        EXPECT_TRUE(master.ok) << folder << ": " << master.error;
        const auto calls = bus.wait_for_calls(2);
        ASSERT_EQ(calls.size(), 2u) << folder;
        const std::vector<fs::path> expected = {folder / "exports" / "Clip.mp4", folder / "exports" / final_name};
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(calls[i].uris.size(), 1u);
            gchar* uri = g_filename_to_uri(expected[i].c_str(), nullptr, nullptr);
            EXPECT_EQ(calls[i].uris[0], uri) << folder;
            g_free(uri);
        }
        // Moved, on this disk or another, the full recording is the file its build made, found in its own
        // "exports": the sources may go. (A copy has new modification times, and is refused.)
        if (folder != copied) {
            auto removed = driver.call("cleanup_source_segments");
            EXPECT_TRUE(removed.ok) << removed.error;
        }
        EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    }
}

// A project whose "exports" is a link to a folder elsewhere (a bigger disk), from end to end: a
// clip exports there and is shown, the full recording is built there and shown, the sources are
// removed, and then the preview plays the full recording, also after reopening, and a clip is
// cut from it. (Before, the preview fell back to the emptied live playlist: the full
// recording's file resolved outside the project folder.)
TEST(DiskFull, AnExportsFolderThatIsALinkServesShowFileAndTheSourcesRemoval) {
    TempDir scratch("disk-exports-link");
    const fs::path elsewhere = scratch.path() / "Big disk" / "Show exports";
    const auto made = stopped_project(scratch.path() / "Show", [&](const testing::RecordedProject& project) {
        fs::create_directories(elsewhere);
        fs::remove_all(project.project.root_dir / "exports");
        fs::create_directory_symlink(elsewhere, project.project.root_dir / "exports");
    });
    const fs::path root = made.project.root_dir;
    const fs::path full_recording = elsewhere / "Show \u2014 Full Recording.mp4";
    testing::PrivateSessionBus bus;
    HeadlessDriver driver({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    // A busy machine may take long over the opening and the checks of the media.
    constexpr auto kPatient = 120s;
    const auto open = [&] {
        const testing::Answer opened = driver.call("open_project", {{"path", root.string()}}, kPatient);
        EXPECT_TRUE(opened.ok) << opened.error;
        return opened.value;
    };
    open();
    const auto export_clip = [&](std::int64_t start_ms, std::int64_t end_ms) {
        const testing::Answer clip =
            driver.call("create_clip", {{"request", {{"startTimeMs", start_ms}, {"endTimeMs", end_ms}}}}, kPatient);
        EXPECT_TRUE(clip.ok) << clip.error;
        const std::string clip_id = clip.value["id"];
        const testing::Answer started = driver.call("start_export", {{"clipId", clip_id}}, kPatient);
        EXPECT_TRUE(started.ok) << started.error;
        const std::string export_id = started.value.get<std::string>();
        const json exported = final_export_event(driver, export_id);
        EXPECT_EQ(exported["event"], "export-completed") << exported.dump() << driver.stderr_text();
        EXPECT_NEAR(testing::probe_duration_ms(exported["payload"]["outputPath"].get<std::string>()),
                    static_cast<double>(end_ms - start_ms), 300);
        return clip_id;
    };
    const std::string first_clip = export_clip(0, 4000);
    auto shown = driver.call("open_export_location", {{"clipId", first_clip}}, kPatient);
    EXPECT_TRUE(shown.ok) << shown.error;
    ASSERT_TRUE(driver.call("start_master_export", json::object(), kPatient).ok);
    ASSERT_EQ(testing::wait_for_build(driver, 0, 120s)["event"], "master-completed");
    EXPECT_TRUE(fs::exists(full_recording));
    shown = driver.call("open_master_location", json::object(), kPatient);
    EXPECT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(bus.wait_for_calls(2).size(), 2u);
    auto removed = driver.call("cleanup_source_segments", json::object(), kPatient);
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.value["sourceSegmentsAvailable"], false);

    // The preview plays the full recording from the other disk, also once the project is
    // opened again; FFmpeg reads it whole from the preview server.
    for (int opening = 0; opening < 2; ++opening) {
        const json snapshot = opening == 0 ? removed.value : open();
        EXPECT_EQ(snapshot["previewKind"], "master") << snapshot.dump();
        const std::string url = snapshot["previewUrl"].get<std::string>();
        EXPECT_TRUE(url.ends_with("/master.mp4")) << url;
        EXPECT_NO_THROW(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"}));
    }
    // A clip is now cut from the full recording.
    export_clip(6000, 9000);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The disk fills while a clip exports: the export fails with the disk's words and tries no
// second route; its failure could not be written, yet the clip reads as failed at once; once
// there is room the clip exports again without reopening, and the first export's row then
// holds the true reason.
TEST_F(DiskFillsUnderAJob, AnExportThatRunsOutOfRoomSaysSoAndCanBeExportedAgain) {
    HeadlessDriver& driver = *driver_;
    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 6000}}}});
    const std::string clip_id = clip["id"].get<std::string>();
    const std::string first = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
    const json failed = final_export_event(driver, first);
    ASSERT_EQ(failed["event"], "export-failed") << failed.dump();
    const std::string message = failed["payload"]["error"].get<std::string>();
    expect_full_disk_message(message,
                             " is full, so the clip could not be exported. The clip and the recording are kept. Free "
                             "some space on that disk, then export the clip again.");
    EXPECT_EQ(ffmpeg_failures(), 1u) << "a disk without room was given a second FFmpeg run";

    const json snapshot = testing::snapshot(driver);
    ASSERT_EQ(snapshot["clips"].size(), 1u);
    EXPECT_EQ(snapshot["clips"][0]["exportStatus"], "failed");
    EXPECT_TRUE(testing::success(driver, "cancel_export", {{"exportId", first}}).is_null());
    const std::string still_full = testing::refusal(driver, "delete_clip", {{"id", clip_id}});
    EXPECT_NE(still_full.find(" is full, so the clip was not deleted."), std::string::npos) << still_full;

    free_the_disk();
    const std::string second = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
    const json done = final_export_event(driver, second);
    EXPECT_EQ(done["event"], "export-completed") << done.dump();
    const auto rows = testing::sql_rows(root() / "project.db", "SELECT id, status, error_message FROM exports");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        if (row["id"] == first) {
            EXPECT_EQ(row["status"], "failed");
            EXPECT_EQ(row["error_message"], message);
        } else {
            EXPECT_EQ(row["status"], "completed");
        }
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The disk fills while the full recording is built: the build fails with the disk's words and
// does not go on to re-encode; the snapshot shows it failed at once, whether or not its row
// could be written; once there is room it builds without reopening.
TEST_F(DiskFillsUnderAJob, ABuildThatRunsOutOfRoomSaysSoAndBuildsOnceThereIsRoom) {
    HeadlessDriver& driver = *driver_;
    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json failed = testing::wait_for_build(driver, 0, 120s);
    ASSERT_EQ(failed["event"], "master-failed") << failed.dump() << driver.stderr_text();
    const std::string message = failed["payload"]["error"].get<std::string>();
    expect_full_disk_message(message,
                             " is full, so the full recording was not created. The recording and any earlier full "
                             "recording are kept. Free some space on that disk, then create the full recording "
                             "again.");
    EXPECT_EQ(ffmpeg_failures(), 1u) << "the build tried the re-encode on a disk without room";
    const json snapshot = testing::snapshot(driver);
    EXPECT_EQ(snapshot["masterRecording"]["status"], "failed") << snapshot["masterRecording"].dump();
    EXPECT_EQ(snapshot["masterRecording"]["error"], message);

    free_the_disk();
    ASSERT_TRUE(testing::start_build(driver).ok);
    const json built = testing::wait_for_build(driver, 1, 120s);
    EXPECT_EQ(built["event"], "master-completed") << built.dump() << driver.stderr_text();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A job that ends while its disk refuses every write, filled or turned read-only under it: it
// says so in the disk's words; the running program shows it ended at once although its row
// still says it runs (a clip export is free again, a full recording shows its failure); once
// the disk takes writes again the next command writes the ending with its true reason (a
// rebuild's row goes back to the last completed full recording), and the job runs again
// without reopening.
TEST_F(DiskFillsUnderAJob, AJobsEndingTheDiskRefusedIsTrueAtOnceAndWrittenOnceItCan) {
    HeadlessDriver& driver = *driver_;
    enum class Job { Export, Build };
    enum class Disk { Filled, ReadOnly };
    struct Case {
        std::string name;
        Job job;
        Disk disk;
        // The row's status once the ending is written.
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"an export on a disk filled meanwhile", Job::Export, Disk::Filled, "failed"},
        {"an export on a disk turned read-only", Job::Export, Disk::ReadOnly, "failed"},
        {"a first build on a disk turned read-only", Job::Build, Disk::ReadOnly, "failed"},
        {"a rebuild on a disk filled meanwhile", Job::Build, Disk::Filled, "completed"},
    };
    const fs::path database = root() / "project.db";
    const std::string clip_id =
        testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 6000}}}})["id"];
    std::size_t builds = 0;
    std::ofstream(hold()).put('1');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(started());
        fs::remove(go());
        std::ofstream(flag()).put('1');
        const std::size_t runs_before = ffmpeg_failures();
        std::string export_id;
        if (c.job == Job::Export) {
            export_id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
        } else {
            ASSERT_TRUE(testing::start_build(driver).ok);
        }
        for (int i = 0; i < 1200 && !fs::exists(started()); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(started())) << driver.stderr_text();
        if (c.disk == Disk::Filled) {
            fill_the_disk();
        } else {
            disk_.remount(true);
        }
        std::ofstream(go()).put('1');

        json ended;
        if (c.job == Job::Export) {
            ended = final_export_event(driver, export_id);
        } else {
            ended = testing::wait_for_build(driver, builds++, 120s);
        }
        ASSERT_FALSE(ended.is_null()) << driver.stderr_text();
        ASSERT_EQ(ended["event"], c.job == Job::Export ? "export-failed" : "master-failed") << ended.dump();
        const std::string message = ended["payload"]["error"].get<std::string>();
        const std::string fact = c.disk == Disk::Filled ? "The disk holding " + (root() / "exports").string() + " is full"
                                                        : "The folder " + (root() / "exports").string() +
                                                              " is on a read-only disk";
        const std::string not_done =
            c.job == Job::Export ? ", so the clip could not be exported." : ", so the full recording was not created.";
        EXPECT_EQ(message.rfind(fact + not_done, 0), 0u) << message;
        EXPECT_EQ(ffmpeg_failures(), runs_before + 1) << "a disk that refused the first route was given another";

        const json snapshot = testing::snapshot(driver);
        if (c.job == Job::Export) {
            EXPECT_EQ(snapshot["clips"][0]["exportStatus"], "failed");
            EXPECT_TRUE(testing::success(driver, "cancel_export", {{"exportId", export_id}}).is_null());
        } else {
            EXPECT_EQ(snapshot["masterRecording"]["status"], "failed") << snapshot["masterRecording"].dump();
            EXPECT_EQ(snapshot["masterRecording"]["error"], message);
        }

        if (c.disk == Disk::Filled) {
            disk_.remove_filler();
        } else {
            disk_.remount(false);
        }
        const std::string query = c.job == Job::Export
                                      ? "SELECT status, error_message FROM exports WHERE id = '" + export_id + "'"
                                      : std::string("SELECT status, error_message FROM recording_masters");
        EXPECT_NE(testing::sql_rows(database, query)[0]["status"], c.stored) << "the disk took the ending at once";
        (void)testing::snapshot(driver);
        const json stored = testing::sql_rows(database, query)[0];
        EXPECT_EQ(stored["status"], c.stored);
        if (c.stored == "failed") {
            EXPECT_EQ(stored["error_message"], message);
        }

        fs::remove(flag());
        if (c.job == Job::Export) {
            const std::string again = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
            EXPECT_EQ(final_export_event(driver, again)["event"], "export-completed") << driver.stderr_text();
        } else {
            ASSERT_TRUE(testing::start_build(driver).ok);
            EXPECT_EQ(testing::wait_for_build(driver, builds++, 120s)["event"], "master-completed")
                << driver.stderr_text();
        }
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// An export's ending that the disk refused is written at the exit, once the disk takes it again,
// with its true reason: not left for the next opening to take for work the exit cut off.
TEST_F(DiskFillsUnderAJob, AnEndingTheDiskRefusedIsWrittenAtTheExit) {
    HeadlessDriver& driver = *driver_;
    const std::string clip_id =
        testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 6000}}}})["id"];
    std::ofstream(hold()).put('1');
    const std::string export_id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
    for (int i = 0; i < 1200 && !fs::exists(started()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(started())) << driver.stderr_text();
    disk_.remount(true);
    std::ofstream(go()).put('1');
    const json ended = final_export_event(driver, export_id);
    ASSERT_EQ(ended["event"], "export-failed") << ended.dump() << driver.stderr_text();

    disk_.remount(false);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    const auto rows =
        testing::sql_rows(root() / "project.db", "SELECT status, error_message FROM exports WHERE id = '" + export_id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[0]["error_message"], ended["payload"]["error"]);
}

// Removing the sources from a disk turned read-only: refused in the disk's words, naming the
// recording folder, with nothing removed; once the disk is writable again they go.
TEST_F(DiskFillsUnderAJob, RemovingTheSourcesFromAReadOnlyDiskSaysWhatToDo) {
    HeadlessDriver& driver = *driver_;
    free_the_disk();
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(testing::wait_for_build(driver, 0, 120s)["event"], "master-completed") << driver.stderr_text();
    const std::set<std::string> segments = testing::segment_files(root() / "recording");
    ASSERT_FALSE(segments.empty());

    disk_.remount(true);
    EXPECT_EQ(testing::cleanup(driver).error,
              "The folder " + (root() / "recording").string() +
                  " is on a read-only disk, so the source segments were not removed. The full recording and every "
                  "segment not removed yet are kept. Make the disk writable (or copy the project folder to a disk you "
                  "can write to and open that copy), then remove the source segments again.");
    EXPECT_EQ(testing::segment_files(root() / "recording"), segments);

    disk_.remount(false);
    const auto removed = testing::cleanup(driver);
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.value["sourceSegmentsAvailable"], false);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Commands that change a project on a full disk: each is refused with the disk, what was not
// done and what to do; with room again they work.
TEST_F(DiskFillsUnderAJob, CommandsOnAFullDiskSayWhatWasNotSavedAndWhatToDo) {
    HeadlessDriver& driver = *driver_;
    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 6000}}}});
    const json marker = testing::success(
        driver, "add_marker", {{"request", {{"timestampMs", 500}, {"markerType", "marker"}, {"text", "a"}, {"priority", 1}}}});
    fill_the_disk();

    struct Case {
        std::string command;
        json args;
        std::string not_done;
    };
    const std::vector<Case> cases = {
        {"add_marker",
         {{"request", {{"timestampMs", 900}, {"markerType", "marker"}, {"text", "b"}, {"priority", 0}}}},
         "the marker was not added"},
        {"add_note", {{"timestampMs", 900}, {"text", "c"}}, "the note was not added"},
        {"update_marker",
         {{"request", {{"id", marker["id"]}, {"timestampMs", 700}, {"markerType", "note"}, {"text", "d"}, {"priority", 2}}}},
         "the marker was not changed"},
        {"delete_marker", {{"id", marker["id"]}}, "the marker was not deleted"},
        {"create_clip", {{"request", {{"startTimeMs", 1000}, {"endTimeMs", 3000}}}}, "the clip was not created"},
        {"update_clip",
         {{"request", {{"id", clip["id"]}, {"startTimeMs", 0}, {"endTimeMs", 5000}, {"title", "Renamed"}, {"notes", ""}}}},
         "the clip was not changed"},
        {"start_export", {{"clipId", clip["id"]}}, "the export was not started"},
    };
    const std::string database = (root() / "project.db").string();
    for (const Case& c : cases) {
        EXPECT_EQ(testing::refusal(driver, c.command, c.args),
                  "The disk holding " + database + " is full, so " + c.not_done +
                      ". Everything saved before is kept. Free some space on that disk, then try again.")
            << c.command;
    }
    EXPECT_TRUE(fs::is_empty(root() / "exports")) << "a refused export left its reserved name";

    disk_.remove_filler();
    for (const Case& c : cases) {
        if (c.command == "start_export") continue;  // its FFmpeg is the one that fills the disk
        const testing::Answer answer = driver.call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.error;
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
