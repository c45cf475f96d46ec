// Clip exports and clip media information through the headless driver: the real back end
// with the real FFmpeg and FFprobe, and a stand-in FFmpeg where a slow run is needed.
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "export/support/export_media.hpp"
#include "project/support/project_driver.hpp"
#include "support/fake_streamlink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;
using testing::SegmentCache;

// The final event ("export-completed" or "export-failed") of an export, waited for.
json final_export_event(HeadlessDriver& driver, const std::string& export_id,
                        std::chrono::milliseconds limit = 120s) {
    auto is_final = [&](const json& line) {
        return line.contains("event") && (line["event"] == "export-completed" || line["event"] == "export-failed") &&
               line["payload"]["exportId"] == export_id;
    };
    const bool found = driver.wait_for(
        [&](const std::vector<json>& lines) { return std::any_of(lines.begin(), lines.end(), is_final); }, limit);
    if (!found) throw std::runtime_error("no final event for " + export_id + "; stderr:\n" + driver.stderr_text());
    for (const auto& line : driver.lines()) {
        if (is_final(line)) return line;
    }
    throw std::logic_error("unreachable");
}

class ExportThroughDriver : public ::testing::Test {
protected:
    ExportThroughDriver() : project_(scratch_.path(), "Driven") {
        rows_ = SegmentCache::standard().add_to(project_, project_.finished_session());
    }

    std::int64_t end_of(std::size_t i) const { return rows_[i].timeline_start_ms + rows_[i].duration_ms; }

    // A stand-in FFmpeg that writes its pid, then reports progress until it is stopped.
    fs::path slow_ffmpeg() {
        const fs::path path = scratch_.path() / "slow-ffmpeg";
        testing::write_script(path, "#!/bin/sh\necho $$ > '" + pid_file().string() +
                                        "'\ni=0\nwhile :; do echo \"out_time_us=$((i * 100000))\"; i=$((i + 1)); "
                                        "sleep 0.05; done\n");
        return path;
    }
    fs::path pid_file() const { return scratch_.path() / "ffmpeg.pid"; }
    pid_t wait_for_pid() const {
        for (int i = 0; i < 2000 && !fs::exists(pid_file()); ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        return std::stoi(testing::read_text(pid_file()));
    }

    ScratchFolder scratch_;
    ProjectFolder project_;
    std::vector<Segment> rows_;
};

TEST_F(ExportThroughDriver, ExportsAClipAndMeasuresItsMedia) {
    HeadlessDriver driver;
    testing::open_project(driver, project_.root());
    const Clip clip = project_.add_clip(rows_[2].timeline_start_ms, end_of(3), "Driven clip");

    EXPECT_EQ(testing::success(driver, "get_clip_media_info", {{"clipId", clip.id}}),
              (json{{"width", 320}, {"height", 180}, {"frameRate", 30.0}, {"rotation", 0}}));

    const json id = testing::success(driver, "start_export", {{"clipId", clip.id}});
    ASSERT_TRUE(id.is_string());
    EXPECT_TRUE(testing::matches_shape(id.get<std::string>(), "########-####-4###-####-############")) << id;
    const json done = final_export_event(driver, id);
    ASSERT_EQ(done["event"], "export-completed") << done.dump();
    const fs::path output = project_.root() / "exports" / "Driven clip.mp4";
    EXPECT_EQ(done["payload"]["outputPath"], output.string());
    EXPECT_NEAR(testing::probe_duration_ms(output), end_of(3) - rows_[2].timeline_start_ms, 120);

    // The clip now reads as exported.
    const json snapshot = testing::snapshot(driver);
    ASSERT_EQ(snapshot["clips"].size(), 1u);
    EXPECT_EQ(snapshot["clips"][0]["exportStatus"], "completed");
    EXPECT_EQ(snapshot["clips"][0]["exportPath"], output.string());
    // A finished export is no longer running: cancel answers null (it is still in the map)
    // and then no longer finds it.
    EXPECT_TRUE(testing::success(driver, "cancel_export", {{"exportId", id}}).is_null());
    EXPECT_EQ(testing::refusal(driver, "cancel_export", {{"exportId", id}}), "Export job was not found");

    EXPECT_EQ(testing::refusal(driver, "start_export", {{"clipId", "nope"}}), "Database error: Query returned no rows");
    EXPECT_EQ(testing::refusal(driver, "get_clip_media_info", {{"clipId", "nope"}}),
              "Database error: Query returned no rows");
    EXPECT_EQ(driver.finish(), 0);
}

TEST_F(ExportThroughDriver, CancelStopsFfmpegAndTheExportReadsCanceled) {
    HeadlessDriver driver(DriverOptions{.env = {{"TARVO_FFMPEG_PATH", slow_ffmpeg().string()}}});
    testing::open_project(driver, project_.root());
    ClipEditorState edited;
    edited.muted = true;
    const Clip clip = project_.add_clip(1000, 4000, "Slow", edited);
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip.id}}).get<std::string>();
    const pid_t pid = wait_for_pid();
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("export-progress", 3), 20s));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::success(driver, "cancel_export", {{"exportId", id}}).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(testing::process_gone(pid));
    const json done = final_export_event(driver, id);
    EXPECT_EQ(done["event"], "export-completed");
    EXPECT_EQ(done["payload"]["status"], "canceled");
    EXPECT_EQ(testing::refusal(driver, "cancel_export", {{"exportId", id}}), "Export job was not found");
    const auto rows = testing::sql_rows(project_.db(), "SELECT status, error_message FROM exports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "canceled");
    EXPECT_EQ(driver.finish(), 0);
}

// Exit stops a running export: no FFmpeg outlives the program.
TEST_F(ExportThroughDriver, TheExitCleanupEndsARunningExport) {
    HeadlessDriver driver(DriverOptions{.env = {{"TARVO_FFMPEG_PATH", slow_ffmpeg().string()}}});
    testing::open_project(driver, project_.root());
    ClipEditorState edited;
    edited.volume = 0.5;
    const Clip clip = project_.add_clip(1000, 4000, "Left running", edited);
    testing::success(driver, "start_export", {{"clipId", clip.id}});
    const pid_t pid = wait_for_pid();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    EXPECT_TRUE(testing::wait_until_gone(pid, 2s));
}

TEST_F(ExportThroughDriver, MissingFfmpegAndABrokenInputFailTheExport) {
    const Clip clip = project_.add_clip(rows_[0].timeline_start_ms, end_of(0), "No tools");
    {
        HeadlessDriver driver(DriverOptions{.env = {{"PATH", scratch_.path().string()}, {"TARVO_FFMPEG_PATH", std::nullopt}}});
        testing::open_project(driver, project_.root());
        const std::string id = testing::success(driver, "start_export", {{"clipId", clip.id}}).get<std::string>();
        const json done = final_export_event(driver, id);
        EXPECT_EQ(done["event"], "export-failed");
        EXPECT_EQ(done["payload"]["error"], "Required dependency is missing: ffmpeg");
        EXPECT_EQ(testing::refusal(driver, "get_clip_media_info", {{"clipId", clip.id}}),
                  "Required dependency is missing: ffprobe");
        EXPECT_EQ(driver.finish(), 0);
    }
    // A segment whose bytes are not media.
    testing::write_bytes(project_.root() / rows_[0].file_path, 4000, 'z');
    HeadlessDriver driver;
    testing::open_project(driver, project_.root());
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip.id}}).get<std::string>();
    const json done = final_export_event(driver, id);
    EXPECT_EQ(done["event"], "export-failed");
    EXPECT_EQ(done["payload"]["error"], "Source segment " + rows_[0].file_path + " could not be read");
    EXPECT_EQ(testing::refusal(driver, "get_clip_media_info", {{"clipId", clip.id}}),
              "External process failed: FFprobe could not inspect the selected clip");
    EXPECT_EQ(driver.finish(), 0);
}

// An export runs while the recording of the same project goes on.
TEST(ExportDuringRecording, AClipOfTheRecordedPartExportsWhileRecording) {
    testing::FakeStreamlink fake("export-rec", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    testing::TempDir storage("export-rec-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Live"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();

    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 1000}, {"endTimeMs", 5000}}}});
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
    const json done = final_export_event(driver, id);
    ASSERT_EQ(done["event"], "export-completed") << done.dump();
    EXPECT_NEAR(testing::probe_duration_ms(done["payload"]["outputPath"].get<std::string>()), 4000, 150);

    // Still recording.
    const auto updates = driver.events("recording-update");
    EXPECT_NE(updates.back()["payload"]["status"], "stopped");
    EXPECT_TRUE(testing::success(driver, "stop_recording").is_object());
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
