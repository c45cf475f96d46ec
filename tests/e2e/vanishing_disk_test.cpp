// The disk holding a project goes away while the program works on it: shut down under it (every
// access then fails with an I/O error, as an unplugged disk does) or unmounted lazily (its paths
// then lead nowhere). Whatever was running says, in the program's storage words, that the
// project's folder can no longer be reached, what is kept and what to do; nothing claims what
// did not happen (a database error, sources removed, a file FFprobe could not validate); the
// recording keeps its last elapsed time and disk usage; the program answers every command.
//
// The disk is an ext4 image on a loop device; where there is none the test is skipped.
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/loop_disk.hpp"
#include "e2e/support/recording_flow_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::HeldFfmpeg;
using testing::json;
using testing::LoopDisk;

enum class Work { Recording, Export, Build, Idle };
enum class Vanish { ShutDown, Unmounted };

struct Case {
    std::string name;
    Work work;
    Vanish vanish;
    // How the held FFmpeg of an export or a build ends once the disk is gone: with success (the
    // concat input skips every entry it cannot open and FFmpeg still exits with 0) or failing.
    HeldFfmpeg::Exit ffmpeg_exit = HeldFfmpeg::Exit::Failure;
};

// "The folder {root} can no longer be reached, so {outcome}. {kept}. Reconnect the disk, then
// open the project again."
std::string unreachable(const fs::path& root, const std::string& outcome, const std::string& kept) {
    return "The folder " + root.string() + " can no longer be reached, so " + outcome + ". " + kept +
           ". Reconnect the disk, then open the project again.";
}

std::vector<json> payloads(const std::vector<json>& lines, std::string_view event) {
    std::vector<json> found;
    for (const auto& line : lines) {
        if (testing::is_event(line, event)) found.push_back(line["payload"]);
    }
    return found;
}

class VanishingDisk : public ::testing::TestWithParam<Case> {
protected:
    void vanish() {
        if (GetParam().vanish == Vanish::ShutDown) {
            ASSERT_TRUE(disk_.shut_down(LoopDisk::Flush::Journal));
        } else {
            disk_.unmount_lazily();
        }
    }

    LoopDisk disk_{"vanishing-disk", 128};
    TempDir tools_{"vanishing-disk-tools"};
};

TEST_P(VanishingDisk, WhatRanSaysTheFolderCanNoLongerBeReached) {
    const Case& c = GetParam();
    if (!disk_.mounted()) GTEST_SKIP() << "No loop device can be used here: " << disk_.why();
    HeldFfmpeg ffmpeg(tools_.path());
    std::optional<FakeStreamlink> stream;
    if (c.work == Work::Recording) stream.emplace("vanishing-stream", json{{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    std::optional<testing::RecordedProject> made;
    if (c.work != Work::Recording) made.emplace(testing::stopped_recorded_project(disk_.path() / "Show", 12));
    HeadlessDriver driver({.env = ffmpeg.env()});

    fs::path root;
    json before;  // the recording's last state before the disk went
    if (c.work == Work::Recording) {
        auto started = driver.call("start_recording", testing::start_args(disk_.path() / "Projects", "Gone"));
        ASSERT_TRUE(started.ok) << started.error;
        root = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
        ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();
        before = payloads(driver.lines(), "recording-update").back();
        ASSERT_GT(before["elapsedMs"].get<std::int64_t>(), 0);
        ASSERT_GT(before["diskUsageBytes"].get<std::int64_t>(), 0);
        vanish();
    } else {
        root = made->project.root_dir;
        testing::open_project(driver, root);
    }

    std::string export_id;
    if (c.work == Work::Export || c.work == Work::Build) {
        const std::string clip_id =
            testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}})["id"];
        if (c.work == Work::Export) {
            ffmpeg.hold(HeldFfmpeg::Job::Export);
            export_id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
        } else {
            ffmpeg.hold(HeldFfmpeg::Job::Build);
            ASSERT_TRUE(driver.call("start_master_export").ok);
        }
        ASSERT_TRUE(ffmpeg.wait_until_held()) << driver.stderr_text();
        vanish();
        ffmpeg.end_held(c.ffmpeg_exit);
    }
    if (c.work == Work::Idle) vanish();

    switch (c.work) {
        case Work::Recording: {
            ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 60s)) << driver.stderr_text();
            const json ended = payloads(driver.lines(), "recording-update").back();
            EXPECT_EQ(ended["message"],
                      unreachable(root, "the recording stopped", "Everything recorded until then is kept"));
            // What was recorded until then is still what was recorded.
            EXPECT_GE(ended["elapsedMs"], before["elapsedMs"]) << ended.dump();
            EXPECT_GE(ended["diskUsageBytes"], before["diskUsageBytes"]) << ended.dump();
            // Nothing in other words meanwhile: no database error, no bare I/O error.
            for (const json& error : payloads(driver.lines(), "process-error")) {
                EXPECT_GT(error["elapsedMs"], 0) << error.dump();
                const std::string message = error["message"].get<std::string>();
                EXPECT_EQ(message.find("Database error"), std::string::npos) << error.dump();
                EXPECT_EQ(message.find("I/O error"), std::string::npos) << error.dump();
            }
            break;
        }
        case Work::Export: {
            const json ended = testing::final_export_event(driver, export_id);
            ASSERT_EQ(ended["event"], "export-failed") << ended.dump() << driver.stderr_text();
            EXPECT_EQ(ended["payload"]["error"],
                      unreachable(root, "the clip could not be exported", "The clip and the recording are kept"));
            break;
        }
        case Work::Build: {
            const json ended = testing::wait_for_build(driver, 0, 120s);
            ASSERT_EQ(ended["event"], "master-failed") << ended.dump() << driver.stderr_text();
            EXPECT_EQ(ended["payload"]["error"], unreachable(root, "the full recording was not created",
                                                             "The recording and any earlier full recording are kept"));
            break;
        }
        case Work::Idle: break;
    }

    // Idle or not, the next command names the folder it can no longer reach: a command that
    // reads the project, and one that would change it.
    EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"),
              unreachable(root, "the project could not be read", "Everything saved before is kept"));
    EXPECT_EQ(testing::refusal(driver, "add_note", {{"timestampMs", 1000}, {"text", "lost?"}}),
              unreachable(root, "the note was not added", "Everything saved before is kept"));
    if (c.work == Work::Recording) (void)driver.call("stop_recording");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    WhileItRuns, VanishingDisk,
    ::testing::Values(Case{"RecordingOnADiskShutDown", Work::Recording, Vanish::ShutDown},
                      Case{"RecordingOnADiskUnmounted", Work::Recording, Vanish::Unmounted},
                      Case{"ExportOnADiskShutDown", Work::Export, Vanish::ShutDown, HeldFfmpeg::Exit::Failure},
                      Case{"ExportOnADiskUnmounted", Work::Export, Vanish::Unmounted, HeldFfmpeg::Exit::Success},
                      Case{"BuildOnADiskShutDown", Work::Build, Vanish::ShutDown, HeldFfmpeg::Exit::Failure},
                      Case{"BuildOnADiskUnmounted", Work::Build, Vanish::Unmounted, HeldFfmpeg::Exit::Success},
                      Case{"IdleOnADiskShutDown", Work::Idle, Vanish::ShutDown},
                      Case{"IdleOnADiskUnmounted", Work::Idle, Vanish::Unmounted}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tarvo
