// Clip exports from start to final event on real segments with the real FFmpeg and FFprobe,
// and with stand-in tools where a failure, a slow run or a flood of output is needed.
#include "export/start_export.hpp"

#include "export/concat_manifest.hpp"
#include "export/export_run.hpp"
#include "project/support/project_driver.hpp"

#include "export/support/export_fixture.hpp"
#include "support/counted_frames.hpp"
#include "support/launch_counter.hpp"
#include "support/recorded_segments.hpp"
#include "model/editor_state.hpp"
#include "logs_and_paths/file_writes.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Event;
using testing::ExportFixture;
using testing::SegmentCache;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TextLayer box_layer(std::string text, std::int64_t start_ms, std::int64_t end_ms) {
    TextLayer l;
    l.id = "layer-1";
    l.text = std::move(text);
    l.x = 0;
    l.y = 1;  // bottom left, where the test picture is cyan
    l.font_size = 60;
    l.color = "#FF2020";
    l.background_color = "#FF2020";
    l.background_opacity = 1.0;
    l.start_ms = start_ms;
    l.end_ms = end_ms;
    return l;
}

bool reddish(const std::array<int, 3>& rgb) { return rgb[0] > 190 && rgb[1] < 90 && rgb[2] < 90; }

class ExportJob : public ExportFixture {
protected:
    ExportJob() { rows_ = SegmentCache::standard().add_to(project_, session_); }

    std::int64_t end_of(std::size_t i) const { return rows_[i].timeline_start_ms + rows_[i].duration_ms; }

    // A stand-in FFmpeg that notes its arguments, one run a line, then runs `body`.
    fs::path runs_log() const { return scratch_.path() / "ffmpeg-runs.txt"; }
    void stand_in_ffmpeg(const std::string& body) {
        stand_in("ffmpeg", "echo \"$*\" >> '" + runs_log().string() + "'\necho $$ > '" +
                               (scratch_.path() / "ffmpeg.pid").string() + "'\n" + body);
    }
    // The stand-in's body that writes a real MP4 to its last argument.
    std::string writes_output() const {
        return "for last; do :; done\ncp '" + SegmentCache::standard().small_mp4().string() + "' \"$last\"\n";
    }

    std::vector<Segment> rows_;
};

// An aligned, unedited clip goes by stream copy and starts with its first segment's first
// frame (an output seek would drop video up to the next keyframe).
TEST_F(ExportJob, AnAlignedUneditedClipIsCopiedFromItsFirstFrame) {
    const Clip clip = project_.add_clip(rows_[1].timeline_start_ms, end_of(2), "Copy me");
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    ASSERT_EQ(done.name, "export-completed") << done.payload.dump();

    const fs::path output = project_.root() / "exports" / "Copy me.mp4";
    EXPECT_EQ(done.payload, (nlohmann::json{{"exportId", id}, {"clipId", clip.id}, {"status", "completed"},
                                            {"progress", 1.0}, {"outputPath", output.string()}, {"error", nullptr}}));
    const auto& media = SegmentCache::standard();
    EXPECT_EQ(testing::first_frame_hashes(output, 1), testing::first_frame_hashes(media.file(media.segments()[1]), 1));
    EXPECT_NEAR(testing::probe_duration_ms(output), end_of(2) - rows_[1].timeline_start_ms, 120);

    // Events: "exporting" at 0, the run's progress, "completed" at 1, then the final event.
    const auto events = events_->of_export(id);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().name, "export-progress");
    EXPECT_EQ(events.front().payload["status"], "exporting");
    EXPECT_EQ(events.front().payload["progress"], 0.0);
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "export-progress");
        EXPECT_EQ(events[i].payload["status"], "exporting");
        EXPECT_LE(events[i].payload["progress"].get<double>(), 0.99);
        EXPECT_EQ(events[i].payload["outputPath"], nullptr);
    }
    const Event& last_progress = events[events.size() - 2];
    EXPECT_EQ(last_progress.name, "export-progress");
    EXPECT_EQ(last_progress.payload["status"], "completed");
    EXPECT_EQ(last_progress.payload["progress"], 1.0);
    EXPECT_EQ(events.back().name, "export-completed");

    const auto row = export_row(id);
    EXPECT_EQ(row["status"], "completed");
    EXPECT_EQ(row["progress"], 1.0);
    EXPECT_EQ(row["error"], "");
    EXPECT_NE(row["completed"], "");
    EXPECT_EQ(row["output"], output.string());

    const auto log = lines_of(read_file(project_.root() / "logs" / "export.log"));
    // An entry's text is one line: the log writer joins its words with single spaces.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(log[1].ends_with("] Export started"));
    EXPECT_EQ(log[2], "Clip: Copy me Output: " + output.string());
    EXPECT_TRUE(log[4].ends_with("] Export completed"));
    EXPECT_EQ(log[5], output.string());
    EXPECT_FALSE(fs::exists(temp("concat-" + id + ".txt")));
}

// A clip 20 s into the source with rotation, the vertical canvas, a volume and a text layer:
// the layer shows at its own clip times.
TEST_F(ExportJob, AnEditedClipIsReencodedWithTheLayerAtClipTimes) {
    ClipEditorState state;
    state.rotation = 90;
    state.canvas_preset = CanvasPreset::Vertical;
    state.volume = 0.5;
    // Short: every frame of a 1080x1920 re-encode costs.
    state.text_layers = {box_layer("Hi 50% off", 500, 1000)};
    const Clip clip = project_.add_clip(20000, 21500, "Edited", state);
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    ASSERT_EQ(done.name, "export-completed") << done.payload.dump();

    const fs::path output = done.payload["outputPath"].get<std::string>();
    const auto video = testing::probe_stream(output, "video");
    EXPECT_EQ(video["width"], 1080);
    EXPECT_EQ(video["height"], 1920);
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(testing::probe_stream(output, "audio")["codec_name"], "aac");
    EXPECT_NEAR(testing::probe_duration_ms(output), 1500, 150);

    auto corner = [&](double seconds) { return testing::picture_at(output, seconds).at(8, 1911); };
    EXPECT_FALSE(reddish(corner(0.3)));
    EXPECT_TRUE(reddish(corner(0.6)));
    EXPECT_TRUE(reddish(corner(0.9)));
    EXPECT_FALSE(reddish(corner(1.2)));
    EXPECT_FALSE(fs::exists(temp("text-" + id + "-0.txt")));
}

// Seeking on the input picks the same frames as seeking on the output would.
TEST_F(ExportJob, AReencodeIsFrameAccurate) {
    ClipEditorState state;
    state.volume = 0.9;  // any edit: the clip is re-encoded
    const Clip clip = project_.add_clip(2500, 7500, "Accurate", state);
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    ASSERT_EQ(done.name, "export-completed") << done.payload.dump();
    const fs::path output = done.payload["outputPath"].get<std::string>();

    const fs::path manifest = scratch_.path() / "reference.txt";
    ASSERT_TRUE(write_whole_file(manifest, *write_concat_list(project_.root(), {rows_[0], rows_[1]})).ok());
    const fs::path reference = scratch_.path() / "reference.mp4";
    testing::run_checked("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                    manifest.string(), "-ss", "2.500", "-t", "5.000", "-map", "0:v:0?", "-an",
                                    "-fps_mode", "vfr", "-enc_time_base:v", "-1", "-c:v", "libx264", "-preset",
                                    "medium", "-crf", "20", "-pix_fmt", "yuv420p", reference.string()});
    EXPECT_EQ(testing::first_frame_hashes(output, 5), testing::first_frame_hashes(reference, 5));
}

// Segments cut with the recorder's own arguments from a stream whose pictures carry their
// numbers, their rows back to back from 0, and every picture at its time on the timeline (a
// segment's pictures counted from its earliest packet, where its row starts).
class NumberedPicturesExport : public ExportFixture {
protected:
    NumberedPicturesExport() {
        const fs::path cut = scratch_.path() / "cut";
        fs::create_directories(cut);
        testing::segment_every(cut, testing::counted_frames_source(12), 4);
        std::int64_t at = 0;
        std::int64_t sequence = 0;
        for (const auto& [name, duration_ms] : testing::playlist_durations(cut / "live.m3u8")) {
            const Segment row = project_.add_segment(session_, sequence++, at, duration_ms, -1);
            fs::copy_file(cut / name, project_.root() / row.file_path);
            const double origin = testing::earliest_packet_seconds(cut / name);
            for (testing::NumberedFrame f : testing::numbered_frames(cut / name)) {
                f.seconds += static_cast<double>(at) / 1000.0 - origin;
                timeline_.push_back(f);
            }
            rows_.push_back(row);
            at += duration_ms;
        }
        std::sort(timeline_.begin(), timeline_.end(),
                  [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    }

    // The first picture at or after `ms` on the timeline.
    const testing::NumberedFrame& picture_from(std::int64_t ms) const {
        for (const auto& f : timeline_) {
            if (f.seconds * 1000.0 >= static_cast<double>(ms)) return f;
        }
        throw std::runtime_error("no picture after " + std::to_string(ms));
    }

    // The numbers of the pictures in [start, end).
    std::vector<std::int64_t> pictures_between(std::int64_t start_ms, std::int64_t end_ms) const {
        std::vector<std::int64_t> numbers;
        for (const auto& f : timeline_) {
            const double ms = f.seconds * 1000.0;
            if (ms >= static_cast<double>(start_ms) && ms < static_cast<double>(end_ms)) numbers.push_back(f.number);
        }
        return numbers;
    }

    std::vector<Segment> rows_;
    std::vector<testing::NumberedFrame> timeline_;
};

// A clip cut from the segments holds every picture from its start to its end once, in order,
// whether its start falls on a picture or between two (at a constant output rate the picture
// after a start between two was shown twice and the last one before the end was lost), here
// across the join of two segments.
TEST_F(NumberedPicturesExport, AClipStartingBetweenTwoPicturesHoldsEachPictureOnce) {
    ASSERT_GE(rows_.size(), 3u);
    // About 1 s before the second segment ends; the pictures are 16.7 ms apart.
    const testing::NumberedFrame& near = picture_from(rows_[2].timeline_start_ms - 1000);
    const auto on_picture = static_cast<std::int64_t>(std::floor(near.seconds * 1000.0));
    const struct {
        const char* name;
        std::int64_t start_ms;
    } cases[] = {{"10 ms before a picture", on_picture - 10}, {"on a picture", on_picture}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t end_ms = c.start_ms + 2000;
        const Clip clip = project_.add_clip(c.start_ms, end_ms, c.name);
        const std::string id = started(clip.id);
        const Event done = final_event(id);
        ASSERT_EQ(done.name, "export-completed") << done.payload.dump();

        std::vector<std::int64_t> exported;
        for (const auto& f : testing::numbered_frames(done.payload["outputPath"].get<std::string>())) {
            exported.push_back(f.number);
        }
        const std::vector<std::int64_t> expected = pictures_between(c.start_ms, end_ms);
        ASSERT_NEAR(static_cast<double>(expected.size()), 120.0, 1.0);
        EXPECT_EQ(exported.front(), near.number);
        EXPECT_EQ(exported, expected) << "exported " << fmt::format("{}", fmt::join(exported, " ")) << "\nexpected "
                                      << fmt::format("{}", fmt::join(expected, " "));
    }
}

TEST_F(ExportJob, TheFullRecordingServesWhenSegmentFilesAreGone) {
    const fs::path master = project_.master_path();
    testing::run_checked("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", SegmentCache::standard().source().string(),
                                    "-c", "copy", "-movflags", "+faststart", master.string()});
    project_.set_master("completed", master);
    fs::remove(project_.root() / rows_[4].file_path);

    const Clip clip = project_.add_clip(rows_[4].timeline_start_ms, end_of(4));  // aligned, but not copied
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    ASSERT_EQ(done.name, "export-completed") << done.payload.dump();
    EXPECT_NEAR(testing::probe_duration_ms(done.payload["outputPath"].get<std::string>()), rows_[4].duration_ms, 150);
    EXPECT_FALSE(fs::exists(temp("concat-" + id + ".txt")));
}

// Canceled during the copy: FFmpeg is stopped at once, the copy's output is emptied, no
// re-encode is started, and the export ends "canceled" with nothing reported after its final
// event.
TEST_F(ExportJob, CancelStopsFfmpegWithinASecondAndReportsCanceled) {
    const fs::path bin = scratch_.path() / "counted-bin";
    fs::create_directories(bin);
    testing::LaunchCounter ffmpeg(
        bin / "ffmpeg", "echo \"$*\" >> '" + runs_log().string() + "'\necho $$ > '" +
                            (scratch_.path() / "ffmpeg.pid").string() +
                            "'\nfor last; do :; done\ncase \"$*\" in *'-c copy'*) echo 'partial copy' > \"$last\";; esac\n"
                            "i=0\nwhile :; do echo \"out_time_us=$((i * 100000))\"; i=$((i + 1)); sleep 0.05; done\n");
    use_tool_dir(bin);
    const Clip clip = project_.add_clip(rows_[0].timeline_start_ms, end_of(1), "Slow");
    const std::string id = started(clip.id);
    // The copy is running: it has reported progress.
    ASSERT_TRUE(events_->wait_for([&](const auto& events) {
        for (auto& e : events) {
            if (e.payload.value("exportId", "") == id && e.payload.value("progress", 0.0) > 0) return true;
        }
        return false;
    }));
    ASSERT_EQ(ffmpeg.launches(), 1u);
    const pid_t pid = std::stoi(read_file(scratch_.path() / "ffmpeg.pid"));

    const auto began = std::chrono::steady_clock::now();
    auto answer = cancel(id);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(answer->text, "null");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(testing::process_gone(pid));

    // The copy was the only run; its output was emptied and, nothing else written there, given
    // back.
    EXPECT_EQ(ffmpeg.launches(), 1u) << "a re-encode was started after the cancel";
    const auto runs = lines_of(read_file(runs_log()));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].find("-c copy"), std::string::npos);
    EXPECT_FALSE(fs::exists(project_.root() / "exports" / "Slow.mp4"));

    const auto events = events_->of_export(id);
    EXPECT_EQ(events.back().name, "export-completed");
    EXPECT_EQ(events.back().payload, (nlohmann::json{{"exportId", id}, {"clipId", clip.id}, {"status", "canceled"},
                                                     {"progress", 0.0}, {"outputPath", nullptr},
                                                     {"error", "The requested operation was canceled"}}));
    const auto row = export_row(id);
    EXPECT_EQ(row["status"], "canceled");
    EXPECT_EQ(row["progress"], 0.0);
    EXPECT_EQ(row["error"], "The requested operation was canceled");
    EXPECT_NE(row["completed"], "");

    EXPECT_EQ(cancel(id).error().display(), "Export job was not found");
    EXPECT_EQ(cancel("no-such-export").error().display(), "Export job was not found");
}

// FFmpeg's progress still buffered in its pipe when it is stopped goes out before the final
// event, never after it.
TEST_F(ExportJob, NoProgressFollowsTheFinalEvent) {
    stand_in_ffmpeg("exec yes out_time_us=1000\n");
    ClipEditorState state;
    state.muted = true;
    const Clip clip = project_.add_clip(0, 3000, "Flood", state);
    const std::string id = started(clip.id);
    ASSERT_TRUE(events_->wait_for([&](const auto& events) { return events.size() > 50; }));
    ASSERT_TRUE(cancel(id).ok());
    std::this_thread::sleep_for(300ms);
    const auto events = events_->of_export(id);
    EXPECT_EQ(events.back().name, "export-completed");
    EXPECT_EQ(events.back().payload["status"], "canceled");
}

TEST_F(ExportJob, AFailedRunReportsFfmpegsLastLineRedactedAndKeepsTheTemporaryFiles) {
    stand_in_ffmpeg(
        "printf 'frame=1\\nError opening input https://cdn.example/live.m3u8?token=secret&sig=2 now\\r\\n\\r\\n"
        "   \\r\\n' >&2\nexit 1\n");
    ClipEditorState state;
    state.text_layers = {box_layer("first layer's text", 0, 1000), box_layer("second", 500, 2000)};
    const Clip clip = project_.add_clip(0, 3000, "Broken", state);
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    const std::string error = "External process failed: Error opening input https://cdn.example/live.m3u8?<redacted> now";
    EXPECT_EQ(done.name, "export-failed");
    EXPECT_EQ(done.payload, (nlohmann::json{{"exportId", id}, {"clipId", clip.id}, {"status", "failed"},
                                            {"progress", 0.0}, {"outputPath", nullptr}, {"error", error}}));
    const auto row = export_row(id);
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], error);
    EXPECT_EQ(read_file(temp("text-" + id + "-0.txt")), "first layer's text");
    EXPECT_EQ(read_file(temp("text-" + id + "-1.txt")), "second");
    EXPECT_TRUE(fs::exists(temp("concat-" + id + ".txt")));
    // Only the re-encode ran: an edited clip is never copied.
    EXPECT_EQ(lines_of(read_file(runs_log())).size(), 1u);
    // FFmpeg wrote nothing, so the name claimed for the export is free again.
    EXPECT_FALSE(fs::exists(project_.root() / "exports" / "Broken.mp4"));
}

TEST_F(ExportJob, AFailedCopyIsFollowedByAReencode) {
    stand_in_ffmpeg("case \"$*\" in *'-c copy'*) echo 'copy refused' >&2; exit 1;; esac\n" + writes_output());
    const Clip clip = project_.add_clip(rows_[0].timeline_start_ms, end_of(0), "Fallback");
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    EXPECT_EQ(done.name, "export-completed") << done.payload.dump();
    EXPECT_EQ(done.payload["status"], "completed");
    EXPECT_EQ(lines_of(read_file(runs_log())).size(), 2u);
}

// An output that falls short of the clip is no export: FFmpeg that stops early (a source it
// skipped, a run cut off) still exits with 0. Nothing is left under the export's name.
TEST_F(ExportJob, AnOutputShorterThanTheClipFails) {
    stand_in_ffmpeg(writes_output());  // one segment's worth, whatever was asked
    const Clip clip = project_.add_clip(rows_[0].timeline_start_ms, end_of(2), "Too short");
    const std::string id = started(clip.id);
    const Event done = final_event(id);
    EXPECT_EQ(done.name, "export-failed") << done.payload.dump();
    const std::string error = done.payload["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("The exported clip is shorter than its recorded media (")) << error;
    EXPECT_TRUE(fs::is_empty(project_.root() / "exports"));
    EXPECT_FALSE(fs::exists(project_.root() / "exports" / (".export-" + id + ".partial.mp4")));
}

// A duration FFprobe prints as "nan" or "inf" is no duration: the export fails.
TEST_F(ExportJob, AnOutputWithoutAFiniteDurationFailsValidation) {
    for (const char* printed : {"nan", "inf", "0.000000", "N/A"}) {
        stand_in_ffmpeg(writes_output());
        stand_in("ffprobe", std::string("echo ") + printed + "\n");
        ClipEditorState state;
        state.volume = 1.2;
        const Clip clip = project_.add_clip(0, 3000, std::string("Probe ") + printed, state);
        const std::string id = started(clip.id);
        const Event done = final_event(id);
        EXPECT_EQ(done.name, "export-failed") << printed;
        EXPECT_EQ(done.payload["error"], "External process failed: FFprobe could not validate the exported MP4");
        // Nothing that looks like a finished file is left in "exports".
        EXPECT_FALSE(fs::exists(export_row(id)["output"].get<std::string>())) << printed;
        EXPECT_FALSE(fs::exists(project_.root() / "exports" / (".export-" + id + ".partial.mp4"))) << printed;
    }
}

TEST_F(ExportJob, StartRefusesWhatCannotBeExportedAndRecordsNothing) {
    EXPECT_EQ(start("no-such-clip").error().display(), "Database error: Query returned no rows");
    const Clip beyond = project_.add_clip(end_of(5) + 1000, end_of(5) + 5000);
    EXPECT_EQ(start(beyond.id).error().display(), "No completed media segments intersect this clip");
    const Clip first = project_.add_clip(0, 3000);
    fs::remove(project_.root() / rows_[0].file_path);
    EXPECT_EQ(start(first.id).error().display(), "Source segments are unavailable and the full recording is not ready");
    EXPECT_EQ(project_.scalar("SELECT COUNT(*) FROM exports"), "0");
    EXPECT_TRUE(fs::is_empty(project_.root() / "exports"));

    run([](AppState& s) -> Task<void> {
        auto slot = co_await s.project.lock();
        slot->reset();
    }(*state_));
    EXPECT_EQ(start(first.id).error().display(), "Project is not open");
}

// A segment marked "incomplete" earlier is looked at again when a clip needs it: one whose
// file is whole now (put back from a copy) is measured, stored "complete" and exported; one
// whose file is still cut short stays out.
TEST_F(ExportJob, AnIncompleteSegmentWhoseFileIsWholeNowIsUsedAgain) {
    for (std::size_t i : {1u, 3u}) {
        project_.sql("UPDATE segments SET status = 'incomplete' WHERE id = '" + rows_[i].id + "'");
    }
    const fs::path cut = project_.root() / rows_[3].file_path;
    fs::resize_file(cut, fs::file_size(cut) - 100);  // ends inside a packet

    const Clip restored = project_.add_clip(rows_[1].timeline_start_ms, end_of(1), "Restored");
    const std::string id = started(restored.id);
    const Event done = final_event(id);
    ASSERT_EQ(done.name, "export-completed") << done.payload.dump();
    EXPECT_NEAR(testing::probe_duration_ms(done.payload["outputPath"].get<std::string>()), rows_[1].duration_ms, 150);
    EXPECT_EQ(project_.scalar("SELECT status FROM segments WHERE id = '" + rows_[1].id + "'"), "complete");
    // Its length measured from its packets, as the indexer gives it.
    EXPECT_NEAR(std::stoll(project_.scalar("SELECT duration_ms FROM segments WHERE id = '" + rows_[1].id + "'")),
                rows_[1].duration_ms, 100);

    const Clip still_cut = project_.add_clip(rows_[3].timeline_start_ms + 500, end_of(3) - 500, "Still cut");
    EXPECT_EQ(start(still_cut.id).error().display(), "No completed media segments intersect this clip");
    EXPECT_EQ(project_.scalar("SELECT status FROM segments WHERE id = '" + rows_[3].id + "'"), "incomplete");
}

// Two exports of one title started together never share an output file.
TEST_F(ExportJob, ExportsOfOneTitleGetTheirOwnFiles) {
    const Clip clip = project_.add_clip(rows_[1].timeline_start_ms, end_of(1), "Twice");
    const std::string a = started(clip.id);
    const std::string b = started(clip.id);
    const Event done_a = final_event(a);
    const Event done_b = final_event(b);
    EXPECT_EQ(done_a.payload["outputPath"], (project_.root() / "exports/Twice.mp4").string());
    EXPECT_EQ(done_b.payload["outputPath"], (project_.root() / "exports/Twice (2).mp4").string());
    EXPECT_EQ(done_a.name, "export-completed");
    EXPECT_EQ(done_b.name, "export-completed");
}

// One FFmpeg run's progress, from a stand-in run through /bin/sh: each accepted
// "out_time_us=" line is one "exporting" event whose fraction of the media is kept within
// 0 and 0.99; other lines and values that are no plain 64-bit integer are skipped.
class ExportRun : public ExportFixture {
protected:
    Status run_script(const std::string& script, std::int64_t media_duration_ms) {
        return run(run_export_ffmpeg("/bin/sh", {"-c", script}, "export-1", "clip-1", media_duration_ms, app_,
                                     Signal(runtime_.executor())));
    }
    std::vector<double> progress_reported() const {
        std::vector<double> values;
        for (const Event& e : events_->of_export("export-1")) {
            EXPECT_EQ(e.name, "export-progress");
            EXPECT_EQ(e.payload, (nlohmann::json{{"exportId", "export-1"}, {"clipId", "clip-1"}, {"status", "exporting"},
                                                 {"progress", e.payload["progress"]}, {"outputPath", nullptr},
                                                 {"error", nullptr}}));
            values.push_back(e.payload["progress"].get<double>());
        }
        return values;
    }
};

TEST_F(ExportRun, ProgressLinesBecomeClampedEvents) {
    const Status ran = run_script(
        "printf 'frame=12\\nout_time_us=5000000\\nout_time_us=+2500000\\r\\nout_time_us=-7\\nout_time_us=\\n"
        "out_time_us=+\\nout_time_us=12x\\nout_time_us=99999999999999999999\\nout_time=00:00:01.000000\\n"
        "out_time_us=9990000\\nout_time_us=20000000\\nprogress=end\\n'",
        10'000);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(progress_reported(), (std::vector<double>{0.5, 0.25, 0.0, 0.99, 0.99}));
}

// A line that is not UTF-8 ends the reading, not the run: its result is FFmpeg's exit code.
TEST_F(ExportRun, AnUnreadableLineStopsTheProgressOnly) {
    const Status ran = run_script("printf 'out_time_us=1000000\\n\\377\\nout_time_us=2000000\\n'", 10'000);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(progress_reported(), (std::vector<double>{0.1}));

    const Status failed = run_script("echo 'out_time_us=1' ; echo 'Conversion failed!' >&2; exit 1", 10'000);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "External process failed: Conversion failed!");
}

TEST(ExportFileName, CleansTheTitleAndReservesAFreeName) {
    testing::ScratchFolder scratch;
    const fs::path dir = scratch.path() / "exports";
    auto name = [&](std::string_view title) { return export_file_name(dir, title, "mp4").value().filename().string(); };
    EXPECT_EQ(name("CON"), "_CON.mp4");
    EXPECT_EQ(name("CON"), "_CON (2).mp4");
    EXPECT_EQ(name("   "), "clip.mp4");
    EXPECT_EQ(name(" ... "), "clip (2).mp4");
    EXPECT_EQ(name("a/b: c?"), "a_b_ c_.mp4");
    for (int n : {3, 4}) std::ofstream(dir / fmt::format("Show ({}).mp4", n));
    std::ofstream(dir / "Show.mp4");
    std::ofstream(dir / "Show (2).mp4");
    EXPECT_EQ(name("Show"), "Show (5).mp4");
    EXPECT_EQ(fs::file_size(dir / "Show (5).mp4"), 0u);  // reserved at once

    for (int n = 2; n <= 9999; ++n) std::ofstream(dir / fmt::format("Full ({}).mp4", n));
    std::ofstream(dir / "Full.mp4");
    const std::string last = name("Full");
    EXPECT_TRUE(testing::matches_shape(last, "Full-################################.mp4")) << last;
}

}  // namespace
}  // namespace tarvo
