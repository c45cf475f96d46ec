// A project on a small disk of its own through the headless driver: the disk fills up while a
// recording runs, a start finds it full, it turns read-only under a recording, and a project
// holds segments that an earlier version indexed although they were not whole.
//
// The disk is a tmpfs the test mounts (the tests run as root); where mounting is not allowed
// the test is skipped and says why.
#include "e2e/support/full_recording_flow.hpp"
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "project/support/project_driver.hpp"
#include "support/fake_streamlink.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeStreamlink;
using testing::HeadlessDriver;
using testing::json;
using testing::TempDir;

// A file system of `megabytes` mounted on a fresh folder for the test's lifetime.
class SmallDisk {
public:
    SmallDisk(const std::string& name, int megabytes) : dir_(name) {
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return dir_.path(); }

    std::uintmax_t free_bytes() const {
        struct statvfs info {};
        ::statvfs(path().c_str(), &info);
        return static_cast<std::uintmax_t>(info.f_bfree) * info.f_frsize;
    }

    // Takes all but `leave` bytes with a file of its own, as another program filling the disk.
    void fill_leaving(std::uintmax_t leave) {
        const int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(64 * 1024, 'f');
        while (free_bytes() > leave) {
            const std::uintmax_t want = std::min<std::uintmax_t>(block.size(), free_bytes() - leave);
            if (::write(fd, block.data(), want) <= 0) break;
        }
        ::close(fd);
    }
    void remove_filler() { fs::remove(path() / "filler"); }

    // A file open for writing keeps the disk from turning read-only (EBUSY); FFmpeg always has
    // one open while it records, and closes it only for a moment between segments. So this
    // tries again until such a moment comes.
    void remount(bool read_only) {
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int result = -1;
        while ((result = ::mount("tmpfs", path().c_str(), "tmpfs", flags, nullptr)) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ASSERT_EQ(result, 0) << std::strerror(errno);
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

#define REQUIRE_SMALL_DISK(disk)                                                                              \
    if (!(disk).mounted()) {                                                                                  \
        GTEST_SKIP() << "A tmpfs cannot be mounted here (" << (disk).why()                                    \
                     << "): these tests need to run as root where mounting is allowed to fill a disk for real"; \
    }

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
                                 "some space on that disk before recording to it again.";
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

// The disk turns read-only under a recording: the recording ends at once; its end cannot be
// written, and the error says so, which folder and what to do, after the engine's own words;
// stop_recording does not answer that the project is still recording; opening the project
// names project.db and the read-only disk.
TEST(DiskFull, ADiskTurnedReadOnlyEndsTheRecordingAndTheAnswersStayTrue) {
    SmallDisk disk("disk-read-only", 40);
    REQUIRE_SMALL_DISK(disk);
    FakeStreamlink fake("disk-read-only-stream", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(disk.path() / "Projects", "Read Only"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 60s)) << driver.stderr_text();

    disk.remount(true);
    ASSERT_TRUE(driver.wait_for(
        [](const std::vector<json>& lines) { return testing::events_named_count(lines, "process-error", "failed") > 0; },
        60s))
        << driver.stderr_text();
    const auto errors = payloads(driver.lines(), "process-error");
    const std::string message = errors.back()["message"].get<std::string>();
    EXPECT_EQ(message, "Database error: attempt to write a readonly database. The folder " + folder.string() +
                           " is on a read-only disk: make the disk writable, or copy the project folder to a disk "
                           "you can write to and open that copy.");

    auto stopped = driver.call("stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "failed");
    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["project"]["status"], "failed");

    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.string()}}),
              "I/O error: Read-only file system (os error 30). The file " + (folder / "project.db").string() +
                  " is on a read-only disk: make the disk writable, or copy the project folder to a disk you can "
                  "write to and open that copy.");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    disk.remount(false);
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

}  // namespace
}  // namespace tarvo
