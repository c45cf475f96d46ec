// Clip exports and clip media information through the headless driver: the real back end
// with the real FFmpeg and FFprobe, and a stand-in FFmpeg where a slow run is needed.
#include "e2e/support/full_recording_flow.hpp"
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "export/support/export_media.hpp"
#include "project/support/project_driver.hpp"
#include "support/counted_frames.hpp"
#include "support/fake_streamlink.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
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

class ExportThroughDriver : public ::testing::Test {
protected:
    // Members are built in declaration order, so scratch_ must stay declared before project_,
    // whose constructor takes scratch_.path(); rows_ then holds the segment rows that add_to
    // placed in the project's finished session, in the order it returned them.
    ExportThroughDriver() : project_(scratch_.path(), "Driven") {
        rows_ = SegmentCache::standard().add_to(project_, project_.finished_session());
    }

    // Timeline end of segment i is its start plus its duration; for a row starting at 4000 ms and
    // lasting 2000 ms this gives 6000 ms, so a clip ending here ends exactly where that segment
    // does.
    std::int64_t end_of(std::size_t i) const { return rows_[i].timeline_start_ms + rows_[i].duration_ms; }

    // A stand-in FFmpeg that writes its pid, then reports progress until it is stopped.
    fs::path slow_ffmpeg() {
        const fs::path path = scratch_.path() / "slow-ffmpeg";
        // The script writes its own shell pid ($$) to pid_file, then prints an out_time_us line
        // every 0.05 s that grows by 100000 each time (0, 100000, 200000, ...). It has no exit of
        // its own, so only a cancel or the program's exit can end the export that runs it.
        testing::write_script(path, "#!/bin/sh\necho $$ > '" + pid_file().string() +
                                        "'\ni=0\nwhile :; do echo \"out_time_us=$((i * 100000))\"; i=$((i + 1)); "
                                        "sleep 0.05; done\n");
        return path;
    }
    fs::path pid_file() const { return scratch_.path() / "ffmpeg.pid"; }
    // Polls for the pid file every 5 ms, at most 2000 times (about 10 s). The extra 20 ms sleep
    // gives the echo time to write the number, since the file can exist before its content is
    // written.
    pid_t wait_for_pid() const {
        for (int i = 0; i < 2000 && !fs::exists(pid_file()); ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        return std::stoi(testing::read_text(pid_file()));
    }

    ScratchFolder scratch_;
    ProjectFolder project_;
    // The tests index these rows up to rows_[3].
    std::vector<Segment> rows_;
};

TEST_F(ExportThroughDriver, ExportsAClipAndMeasuresItsMedia) {
    HeadlessDriver driver;
    testing::open_project(driver, project_.root());
    // The clip runs from the start of segment 2 to the end of segment 3, so its expected media
    // length is exactly the span of those two segments.
    const Clip clip = project_.add_clip(rows_[2].timeline_start_ms, end_of(3), "Driven clip");

    // The expected media facts are those of the standard cached segments: 320x180 at 30 fps and no
    // rotation.
    EXPECT_EQ(testing::success(driver, "get_clip_media_info", {{"clipId", clip.id}}),
              (json{{"width", 320}, {"height", 180}, {"frameRate", 30.0}, {"rotation", 0}}));

    // start_export answers with the new export's id right away; its outcome arrives later as an
    // event for that id.
    const json id = testing::success(driver, "start_export", {{"clipId", clip.id}});
    ASSERT_TRUE(id.is_string());
    // Each # stands for any character and the rest must match as written, so the id must have the
    // hyphenated 8-4-4-4-12 shape with a 4 opening its third group.
    EXPECT_TRUE(testing::matches_shape(id.get<std::string>(), "########-####-4###-####-############")) << id;
    const json done = final_export_event(driver, id);
    ASSERT_EQ(done["event"], "export-completed") << done.dump();
    // The output goes into the project's exports folder, named after the clip's title with .mp4
    // added.
    const fs::path output = project_.root() / "exports" / "Driven clip.mp4";
    EXPECT_EQ(done["payload"]["outputPath"], output.string());
    // The exported length must be within 120 ms of the clip's span, measured from segment 2's
    // start to segment 3's end.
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

    // An unknown clip id is refused by both commands with the database's no-row error as the
    // message.
    EXPECT_EQ(testing::refusal(driver, "start_export", {{"clipId", "nope"}}), "Database error: Query returned no rows");
    EXPECT_EQ(testing::refusal(driver, "get_clip_media_info", {{"clipId", "nope"}}),
              "Database error: Query returned no rows");
    EXPECT_EQ(driver.finish(), 0);
}

TEST_F(ExportThroughDriver, CancelStopsFfmpegAndTheExportReadsCanceled) {
    // TARVO_FFMPEG_PATH points the driver at the endless script, so this export can only end by
    // being cancelled.
    HeadlessDriver driver(DriverOptions{.env = {{"TARVO_FFMPEG_PATH", slow_ffmpeg().string()}}});
    testing::open_project(driver, project_.root());
    ClipEditorState edited;
    edited.muted = true;
    const Clip clip = project_.add_clip(1000, 4000, "Slow", edited);
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip.id}}).get<std::string>();
    // The pid file exists only once the script has actually been launched.
    const pid_t pid = wait_for_pid();
    // Three progress events show the export is already reading the script's out_time_us lines
    // before the cancel is sent.
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("export-progress", 3), 20s));

    // The cancel must answer within a second, and by then the script process must already be gone.
    // The cancel therefore ends FFmpeg instead of waiting for it to finish.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::success(driver, "cancel_export", {{"exportId", id}}).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(testing::process_gone(pid));
    // A cancelled export still ends with export-completed, and its status reads canceled. The job
    // is then dropped, so a second cancel is refused.
    const json done = final_export_event(driver, id);
    EXPECT_EQ(done["event"], "export-completed");
    EXPECT_EQ(done["payload"]["status"], "canceled");
    EXPECT_EQ(testing::refusal(driver, "cancel_export", {{"exportId", id}}), "Export job was not found");
    // The database agrees: there is exactly one export row, and its status is canceled.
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
    // The program is ended while the script is still printing. The script process is then allowed
    // up to 2 s to disappear.
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    EXPECT_TRUE(testing::wait_until_gone(pid, 2s));
}

TEST_F(ExportThroughDriver, MissingFfmpegAndABrokenInputFailTheExport) {
    const Clip clip = project_.add_clip(rows_[0].timeline_start_ms, end_of(0), "No tools");
    {
        // PATH is set to the scratch folder and TARVO_FFMPEG_PATH is removed, so neither ffmpeg
        // nor ffprobe can be found. The inner scope closes this driver before the second driver
        // opens the same project.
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
    // The fake streamlink streams forever, so the recording only ends when stop_recording is
    // called.
    testing::FakeStreamlink fake("export-rec", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    testing::TempDir storage("export-rec-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Live"));
    ASSERT_TRUE(started.ok) << started.error;
    // The clip is not cut until two segments have completed, so that the 1000-5000 ms range lies
    // in media that is already recorded.
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();

    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 1000}, {"endTimeMs", 5000}}}});
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
    const json done = final_export_event(driver, id);
    ASSERT_EQ(done["event"], "export-completed") << done.dump();
    // The expected 4000 ms is the clip's end minus its start (5000 - 1000), with 150 ms of
    // tolerance.
    EXPECT_NEAR(testing::probe_duration_ms(done["payload"]["outputPath"].get<std::string>()), 4000, 150);

    // Still recording.
    const auto updates = driver.events("recording-update");
    // The latest recording-update must not read stopped: exporting did not end the recording.
    EXPECT_NE(updates.back()["payload"]["status"], "stopped");
    EXPECT_TRUE(testing::success(driver, "stop_recording").is_object());
    EXPECT_EQ(driver.finish(), 0);
}

// A full recording built while the middle one of three segments had no file holds the first
// and the third back to back. Once the other sources are removed it is the only media: a clip
// is cut from it where its build put each segment, and the part of a clip over the segment it
// lacks gets no other footage, like a gap.
TEST(ExportFromTheFullRecording, AClipIsCutWhereTheBuildPutItsSegmentsAndNeverFromOthers) {
    testing::TempDir storage("export-held");
    auto project = testing::make_recorded_project(storage.path() / "Held");
    // The generated source is cut every 4 units, and the assertion below requires that this gives
    // exactly three segment rows, the second of which is used as the middle one.
    testing::segment_every(project.recording_dir(), testing::counted_frames_source(12), 4);
    project.index_playlist();
    project.close_session();
    const std::vector<Segment> rows = list_segments(project.project.database_path).value();
    ASSERT_EQ(rows.size(), 3u);
    auto start_of = [&](std::size_t k) { return rows[k].timeline_start_ms; };
    auto end_of = [&](std::size_t k) { return rows[k].timeline_start_ms + rows[k].duration_ms; };
    // The picture a segment shows `offset_ms` after its start on the timeline, read from its
    // file while it is there.
    std::vector<std::vector<testing::NumberedFrame>> pictures;
    for (const Segment& row : rows) {
        const fs::path file = project.project.root_dir / row.file_path;
        auto frames = testing::numbered_frames(file);
        // Frame times are shifted by the file's earliest packet, so each frame's seconds become
        // its offset from the start of its own segment. picture_in then reads the frame shown at a
        // given offset within segment k, converting milliseconds to seconds (500 ms becomes 0.5
        // s).
        const double origin = testing::earliest_packet_seconds(file);
        for (auto& f : frames) f.seconds -= origin;
        pictures.push_back(std::move(frames));
    }
    auto picture_in = [&](std::size_t k, std::int64_t offset_ms) {
        return testing::number_shown_at(pictures[k], static_cast<double>(offset_ms) / 1000.0);
    };

    // The middle file goes once the project is open: a file already gone at the opening would have
    // its row marked as not recorded whole, and this is about what the full recording lacks.
    HeadlessDriver driver;
    testing::open_project(driver, project.project.root_dir);
    const fs::path aside = storage.path() / "middle.ts";
    // The middle file is renamed aside rather than deleted, after the project was opened, so its
    // row still counts as recorded and only the build finds the file missing.
    fs::rename(project.project.root_dir / rows[1].file_path, aside);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json built = testing::wait_for_build(driver);
    ASSERT_EQ(built["event"], "master-completed") << built.dump() << driver.stderr_text();
    // Cleanup removes the sources, so the full recording becomes the only media. Its segment ids
    // list segments 0 and 2 only, which shows the build skipped the missing middle segment.
    const auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    ASSERT_EQ(cleaned.value["previewKind"], "master");
    EXPECT_EQ(cleaned.value["fullRecordingSegmentIds"], (json{rows[0].id, rows[2].id}));

    const std::string left_out = "This clip crosses 1 segment that the full recording lacks; exported media will "
                                 "leave it out.";
    // A case with a refusal must have its export refused with that text. Any other case must
    // export media_ms of media starting near frame first_picture. Worked example for the clip
    // across the gap: if segment 0 lasts 4000 ms, media_ms is (4000 - 3000) + 1000 = 2000 ms, and
    // segment 1 adds nothing. The clip inside the gap is still created, with its warning, but has
    // no media to export.
    const struct {
        const char* name;
        std::int64_t start_ms, end_ms;
        std::optional<std::string> refusal;  // else exported
        std::int64_t media_ms;
        std::int64_t first_picture;
        std::optional<std::string> warning;
    } cases[] = {
        {"inside the segment it lacks", start_of(1) + 977, start_of(1) + 2977,
         "No completed media segments intersect this clip", 0, 0, left_out},
        {"after the segment it lacks", start_of(2) + 500, start_of(2) + 2500, std::nullopt, 2000, picture_in(2, 500),
         std::nullopt},
        {"across the segment it lacks", start_of(0) + 3000, start_of(2) + 1000, std::nullopt,
         end_of(0) - (start_of(0) + 3000) + 1000, picture_in(0, 3000), left_out},
    };
    // Each clip id maps to its expected warning so that the snapshot can be checked against it
    // afterwards.
    std::map<std::string, std::optional<std::string>> warnings;
    for (const auto& c : cases) {
        // Every failure inside this iteration is labelled with the case name.
        SCOPED_TRACE(c.name);
        const json clip = testing::success(
            driver, "create_clip", {{"request", {{"startTimeMs", c.start_ms}, {"endTimeMs", c.end_ms}}}});
        warnings[clip["id"]] = c.warning;
        // gapWarning must be the warning text, or JSON null when no warning is expected.
        EXPECT_EQ(clip["gapWarning"], c.warning ? json(*c.warning) : json()) << clip.dump();
        if (c.refusal) {
            EXPECT_EQ(testing::refusal(driver, "start_export", {{"clipId", clip["id"]}}), *c.refusal);
            continue;
        }
        const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
        const json done = final_export_event(driver, id);
        ASSERT_EQ(done["event"], "export-completed") << done.dump();
        const fs::path output = done["payload"]["outputPath"].get<std::string>();
        EXPECT_NEAR(testing::probe_duration_ms(output), c.media_ms, 120);
        const auto frames = testing::numbered_frames(output);
        ASSERT_FALSE(frames.empty());
        // The first picture is taken as the frame with the smallest timestamp, whatever its
        // position in the list.
        const auto first = std::min_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
            return a.seconds < b.seconds;
        });
        // A difference of up to two frame numbers is accepted.
        EXPECT_LE(std::abs(first->number - c.first_picture), 2) << "first picture " << first->number;
    }
    // The snapshot tells the same of every clip.
    const json snapshot = testing::snapshot(driver);
    // The snapshot must list all three clips, including the one whose export was refused.
    ASSERT_EQ(snapshot["clips"].size(), std::size(cases));
    for (const json& clip : snapshot["clips"]) {
        // at() throws for any clip id that the loop did not create.
        const auto& warning = warnings.at(clip["id"].get<std::string>());
        EXPECT_EQ(clip["gapWarning"], warning ? json(*warning) : json()) << clip.dump();
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
