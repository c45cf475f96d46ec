// The full-recording build against segments made the way a recording makes them.
#include "master/master_job.hpp"

#include "database/connection.hpp"
#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/segments.hpp"
#include "master/build_sources.hpp"
#include "master/full_recording_builds.hpp"
#include "master/queue_master_export.hpp"
#include "master/support/master_fixture.hpp"
#include "project/own_files.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::SourceSpec;

const std::string kFinalName = "Show \u2014 Full Recording.mp4";

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::int64_t summed_duration(const testing::RecordedProject& project) {
    std::int64_t sum = 0;
    const auto segments = list_segments(project.project.database_path);
    for (const Segment& s : *segments) sum += s.duration_ms;
    return sum;
}

class MasterJobTest : public testing::MasterFixture {
protected:
    fs::path final_path(const testing::RecordedProject& project) const {
        return project.project.root_dir / "exports" / kFinalName;
    }
    // What the build keeps of its own: the files in "temp" and the partial file in "exports".
    std::vector<fs::path> temp_files(const testing::RecordedProject& project) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(project.project.root_dir / "temp")) files.push_back(entry.path());
        for (const auto& entry : fs::directory_iterator(project.project.root_dir / "exports")) {
            if (entry.path().filename().string().ends_with(".partial.mp4")) files.push_back(entry.path());
        }
        return files;
    }
    // A stand-in ffmpeg in a tool folder of its own; every run appends its pid to runs.log.
    fs::path stand_in_ffmpeg(const std::string& body) {
        const fs::path dir = dir_.path() / "tools";
        fs::create_directories(dir);
        testing::write_script(dir / "ffmpeg",
                              "#!/bin/bash\necho $$ >> '" + (dir / "runs.log").string() + "'\n" + body + "\n");
        use_tool_dir(dir);
        return dir / "runs.log";
    }
    // Stand-in runs so far.
    std::size_t runs(const fs::path& log) const { return lines_of(log).size(); }
    void wait_for_runs(const fs::path& log, std::size_t count) const {
        for (int i = 0; i < 2000 && runs(log) < count; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_GE(runs(log), count);
    }
    // Takes the job out of the map, fires its signal and waits for it, as the cancel command does.
    void cancel(const testing::RecordedProject& project) {
        auto job = run(jobs_.take(project.project.project.id));
        ASSERT_TRUE(job.has_value());
        job->cancel.fire();
        job->task.join_blocking();
    }
};

TEST_F(MasterJobTest, StreamCopyOfCompleteSegments) {
    const auto project = record();
    const std::string id = build(project);

    const auto events = master_events();
    ASSERT_GE(events.size(), 5u);
    const std::string pid = project.project.project.id;
    EXPECT_EQ(events.front().payload, json({{"id", id}, {"projectId", pid}, {"status", "queued"}, {"progress", 0},
                                            {"outputPath", nullptr}, {"encodingPath", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(events[1].payload["status"], "finalizing");
    EXPECT_EQ(events[1].payload["encodingPath"], "stream_copy");
    // FFmpeg's progress blocks, each with the route left out.
    std::size_t progress_lines = 0;
    for (std::size_t i = 2; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "master-progress");
        EXPECT_EQ(events[i].payload["status"], "finalizing");
        EXPECT_TRUE(events[i].payload["encodingPath"].is_null());
        EXPECT_LE(events[i].payload["progress"].get<double>(), 0.99);
        ++progress_lines;
    }
    EXPECT_GE(progress_lines, 1u);
    const json done = {{"id", id},           {"projectId", pid},
                       {"status", "completed"}, {"progress", 1},
                       {"outputPath", final_path(project).string()}, {"encodingPath", "stream_copy"},
                       {"error", nullptr}};
    EXPECT_EQ(events[events.size() - 2].name, "master-progress");
    EXPECT_EQ(events[events.size() - 2].payload, done);
    EXPECT_EQ(events.back().name, "master-completed");
    EXPECT_EQ(events.back().payload, done);

    const MasterRecording master = row(project);
    EXPECT_EQ(master.id, id);
    EXPECT_EQ(master.status, "completed");
    EXPECT_EQ(master.progress, 1.0);
    EXPECT_EQ(master.encoding_path, "stream_copy");
    EXPECT_EQ(master.error, std::nullopt);
    EXPECT_TRUE(master.completed_at_utc.has_value());
    EXPECT_EQ(master.output_path, final_path(project).string());
    const auto segments = *list_segments(project.project.database_path);
    EXPECT_EQ(master.source_segment_count, static_cast<std::int64_t>(segments.size()));
    EXPECT_EQ(master.source_duration_ms, summed_duration(project));

    const auto media = testing::probe_media(final_path(project));
    EXPECT_EQ(media.video_codec, "h264");
    EXPECT_EQ(media.audio_codec, "aac");
    EXPECT_EQ(media.width, 320);
    EXPECT_NEAR(media.duration, 12.0, 0.5);
    EXPECT_TRUE(temp_files(project).empty());
}

// A copy whose audio is not AAC does not validate: one re-encode follows, at the first
// segment's size, and its progress starts again at 0.
TEST_F(MasterJobTest, FallsBackToOneReencode) {
    const auto project = record({.width = 480, .height = 270, .audio = "mp3", .seconds = 6});
    build(project);

    std::vector<std::pair<std::string, json>> routes;
    for (const auto& event : master_events()) {
        if (!event.payload["encodingPath"].is_null()) routes.emplace_back(event.name, event.payload);
    }
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].second["encodingPath"], "stream_copy");
    EXPECT_EQ(routes[1].second["encodingPath"], "reencoded");
    EXPECT_EQ(routes[1].second["progress"], 0);
    EXPECT_EQ(routes[1].second["status"], "finalizing");
    EXPECT_EQ(routes[3].first, "master-completed");
    EXPECT_EQ(routes[3].second["encodingPath"], "reencoded");
    EXPECT_EQ(row(project).encoding_path, "reencoded");
    const auto media = testing::probe_media(final_path(project));
    EXPECT_EQ(media.audio_codec, "aac");
    EXPECT_EQ(media.width, 480);
    EXPECT_EQ(media.height, 270);
}

// A quality change after a reconnect: the copy would exit 0 and probe well, yet play wrongly.
// The segments are compared first and the build goes straight to the re-encode.
TEST_F(MasterJobTest, SegmentsOfDifferentSizesAreReencoded) {
    const auto project = record({.width = 320, .height = 180, .seconds = 6});
    record_more(project, {.width = 480, .height = 270, .seconds = 6});
    build(project);

    const auto events = master_events();
    std::size_t copy_event = 0, reencode_event = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].payload["encodingPath"] == "stream_copy" && copy_event == 0) copy_event = i;
        if (events[i].payload["encodingPath"] == "reencoded" && reencode_event == 0) reencode_event = i;
    }
    ASSERT_GT(copy_event, 0u);
    EXPECT_EQ(reencode_event, copy_event + 1) << "no copy run in between";
    EXPECT_EQ(events.back().name, "master-completed");
    EXPECT_EQ(row(project).encoding_path, "reencoded");
    const auto media = testing::probe_media(final_path(project));
    EXPECT_EQ(media.width, 320);
    EXPECT_EQ(media.height, 180);
    EXPECT_NEAR(media.duration, 12.0, 0.5);
}

// libx264 refuses odd frame sizes: the probed size is rounded down to even.
TEST_F(MasterJobTest, OddFrameSizeIsReencodedAtAnEvenSize) {
    const auto project =
        record({.width = 321, .height = 181, .audio = "mp3", .seconds = 4, .pixel_format = "yuv444p"});
    build(project);
    ASSERT_EQ(row(project).status, "completed") << row(project).error.value_or("");
    const auto media = testing::probe_media(final_path(project));
    EXPECT_EQ(media.width, 320);
    EXPECT_EQ(media.height, 180);
}

TEST_F(MasterJobTest, AFailingFfmpegIsRunTwiceAndReportedRedacted) {
    const auto project = record({.seconds = 4});
    const fs::path log = stand_in_ffmpeg(
        "printf 'frame=    1\\nError opening https://cdn.example.invalid/live.m3u8?sig=abc&token=secret   for"
        "   writing\\r\\n\\r\\n   \\n' >&2\nexit 1");
    build(project);

    EXPECT_EQ(runs(log), 2u);
    const std::string text =
        "External process failed: Error opening https://cdn.example.invalid/live.m3u8?<redacted> for writing";
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "failed");
    EXPECT_EQ(master.error, text);
    EXPECT_EQ(master.progress, 0.0);
    EXPECT_EQ(master.encoding_path, "reencoded");  // the route it last had
    EXPECT_EQ(master.completed_at_utc, std::nullopt);
    const auto events = master_events();
    ASSERT_GE(events.size(), 2u);
    const json failed = {{"id", master.id},  {"projectId", project.project.project.id},
                         {"status", "failed"}, {"progress", 0},
                         {"outputPath", nullptr}, {"encodingPath", nullptr},
                         {"error", text}};
    EXPECT_EQ(events[events.size() - 2].name, "master-progress");
    EXPECT_EQ(events[events.size() - 2].payload, failed);
    EXPECT_EQ(events.back().name, "master-failed");
    EXPECT_EQ(events.back().payload, failed);
    EXPECT_FALSE(fs::exists(final_path(project)));
    EXPECT_TRUE(temp_files(project).empty());
}

// The join keeps its freed heap and takes its blocks from it: with glibc trimming and regrowing
// the heap, or mapping and unmapping every block of 128 KiB or more, for every segment, a long
// recording's copy took several times as long. What glibc makes of FFmpeg's environment is read
// by the dynamic loader the stand-in runs under; tunables given to the program stay.
TEST_F(MasterJobTest, FfmpegKeepsFreedHeapAndTheTunablesGiven) {
    const auto project = record({.seconds = 4});
    const fs::path seen = dir_.path() / "tunables.txt";
    stand_in_ffmpeg("loader=$(grep -m1 -o '/[^ ]*/ld-linux[^ ]*' /proc/$$/maps)\n\"$loader\" --list-tunables > '" +
                    seen.string() + "'\nexec ffmpeg \"$@\"");
    const char* given = std::getenv("GLIBC_TUNABLES");
    const std::string saved = given ? given : "";
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2", 1);
    build(project);
    if (given) ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
    EXPECT_EQ(row(project).status, "completed");

    std::map<std::string, std::uint64_t> tunables;
    for (const std::string& line : lines_of(seen)) {
        const auto colon = line.find(": ");
        if (line.starts_with("glibc.malloc.") && colon != std::string::npos) tunables[line.substr(0, colon)] = std::stoull(line.substr(colon + 2), nullptr, 0);
    }
    ASSERT_TRUE(tunables.contains("glibc.malloc.mmap_threshold")) << read_file(seen);
    EXPECT_EQ(tunables["glibc.malloc.arena_max"], 2u);
    // Set at all, the mapping threshold stops following the blocks freed: left at 128 KiB, a
    // decoder's larger buffers would be mapped anew for every segment.
    EXPECT_GT(tunables["glibc.malloc.mmap_threshold"], 128u * 1024);
    // A block freed from the heap never leaves more free top than is kept.
    EXPECT_GE(tunables["glibc.malloc.trim_threshold"], tunables["glibc.malloc.mmap_threshold"]);
}

// FFmpeg's concat demuxer can end with exit 0 and a shorter file: a full recording that does
// not cover its sources never replaces the one there.
TEST_F(MasterJobTest, AShortOutputIsRefusedAndTheEarlierFileKept) {
    const auto project = record();
    build(project);
    const std::string earlier = read_file(final_path(project));
    ASSERT_FALSE(earlier.empty());

    const fs::path log = stand_in_ffmpeg(
        "args=(\"$@\"); out=\"${args[-1]}\"; unset 'args[-1]'\nexec ffmpeg \"${args[@]}\" -t 3 \"$out\"");
    build(project);
    EXPECT_EQ(runs(log), 2u);
    // The refusal is reported; the row goes back to the earlier build, whose file stays.
    const auto events = master_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "master-failed");
    const std::string error = events.back().payload.value("error", "");
    EXPECT_EQ(error.rfind("The full recording is shorter than its source segments (", 0), 0u) << error;
    EXPECT_EQ(row(project).status, "completed");
    EXPECT_EQ(read_file(final_path(project)), earlier);
    EXPECT_TRUE(temp_files(project).empty());
}

// A source that vanishes during the run would be missing from any route: the build fails at
// once, without a re-encode.
TEST_F(MasterJobTest, ASourceRemovedDuringTheRunFailsTheBuild) {
    const auto project = record();
    const fs::path victim = project.recording_dir() / "segment_000001.ts";
    ASSERT_TRUE(fs::exists(victim));
    const fs::path log = stand_in_ffmpeg("rm -f '" + victim.string() + "'\nexec ffmpeg \"$@\"");
    build(project);
    EXPECT_EQ(runs(log), 1u);
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "failed");
    // FFmpeg's concat demuxer names the entry it could not open.
    EXPECT_EQ(master.error, "Source segment recording/segment_000001.ts could not be read");
    EXPECT_FALSE(fs::exists(final_path(project)));
}

// A file named like a segment that links out of the recording folder is not one of its
// sources: the build leaves it out as it leaves out a missing file, and what it builds from the
// others is complete and verified.
TEST_F(MasterJobTest, ASegmentLinkingOutOfTheRecordingFolderIsNoSource) {
    const auto project = record();
    const std::size_t segments = list_segments(project.project.database_path)->size();
    ASSERT_GE(segments, 2u);
    const fs::path linked = project.recording_dir() / "segment_000001.ts";
    fs::rename(linked, dir_.path() / "outside.ts");
    fs::create_symlink(dir_.path() / "outside.ts", linked);

    build(project);
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "completed") << master.error.value_or("");
    EXPECT_EQ(master.source_segment_count, static_cast<std::int64_t>(segments - 1));
    EXPECT_TRUE(fs::is_regular_file(final_path(project)));
}

// Stored durations whose sum passes the 64-bit range: the build's figure saturates. Wrapped to
// a negative sum, it would let any file pass as covering its sources.
TEST_F(MasterJobTest, DurationsSummingPastTheRangeSaturate) {
    const auto project = record();
    {
        auto connection = open_connection(project.project.database_path);
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(connection->execute_batch("UPDATE segments SET duration_ms = 9223372036854775000").ok());
    }
    ASSERT_GE(list_segments(project.project.database_path)->size(), 2u);

    build(project);
    const MasterRecording master = row(project);
    EXPECT_EQ(master.source_duration_ms, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(master.status, "failed");
    EXPECT_FALSE(fs::exists(final_path(project)));
}

TEST_F(MasterJobTest, CancelKillsFfmpegAndRecordsCanceled) {
    const auto project = record({.seconds = 4});
    const fs::path log = stand_in_ffmpeg("exec sleep 60");
    ASSERT_TRUE(queue(project).ok());
    wait_for_runs(log, 1);
    cancel(project);

    // The killed copy ends the build: no re-encode is started after a cancel.
    const auto pids = lines_of(log);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(testing::wait_until_gone(std::stoi(pids.front()), 5s)) << pids.front();
    for (const auto& event : master_events()) EXPECT_NE(event.payload["encodingPath"], "reencoded");
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "canceled");
    EXPECT_EQ(master.progress, 0.0);
    EXPECT_EQ(master.error, "The requested operation was canceled");
    const auto events = master_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].name, "master-progress");
    EXPECT_EQ(events[events.size() - 2].payload["status"], "canceled");
    EXPECT_EQ(events.back().name, "master-completed");
    EXPECT_EQ(events.back().payload["status"], "canceled");
    EXPECT_EQ(events.back().payload["error"], "The requested operation was canceled");
    EXPECT_TRUE(temp_files(project).empty());
    // Nothing of the killed runs arrives afterwards.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(master_events().size(), events.size());
    EXPECT_EQ(row(project).status, "canceled");
}

// A run killed while its progress pipe is full: the reader still holds thousands of lines
// when the build closes, and none of them may overwrite the "canceled" row or follow the
// final event.
TEST_F(MasterJobTest, ProgressOfAKilledRunNeverFollowsTheCancellation) {
    const auto project = record({.seconds = 4});
    const fs::path log =
        stand_in_ffmpeg("while :; do printf 'out_time_us=1000000\\nprogress=continue\\n'; done");
    ASSERT_TRUE(queue(project).ok());
    wait_for_runs(log, 1);
    // Let the stand-in fill its pipe well beyond what the reader keeps up with.
    for (int i = 0; i < 500 && master_events().size() < 5; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    cancel(project);

    const auto events = master_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().name, "master-completed");
    EXPECT_EQ(events.back().payload["status"], "canceled");
    EXPECT_EQ(row(project).status, "canceled");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(master_events().size(), events.size());
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "canceled");
    EXPECT_EQ(master.progress, 0.0);
    EXPECT_EQ(master.error, "The requested operation was canceled");
}

TEST_F(MasterJobTest, OnlyOneBuildPerProject) {
    const auto project = record({.seconds = 4});
    const fs::path log = stand_in_ffmpeg("exec sleep 60");
    auto first = queue(project);
    ASSERT_TRUE(first.ok());
    auto second = queue(project);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "The full recording is already being finalized");
    EXPECT_EQ(row(project).id, *first);
    cancel(project);

    // Two starts at the same moment: the check and the storing are one step, so exactly one
    // build runs.
    std::vector<Result<std::string>> answers;
    std::mutex answers_mutex;
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([&] {
            auto answer = queue(project);
            std::lock_guard lock(answers_mutex);
            answers.push_back(std::move(answer));
        });
    }
    for (auto& t : starters) t.join();
    std::size_t started = 0;
    for (const auto& answer : answers) {
        if (answer.ok()) ++started;
        else EXPECT_EQ(answer.error().display(), "The full recording is already being finalized");
    }
    EXPECT_EQ(started, 1u);
    cancel(project);
}

// Rows written before segments were checked for being whole: a disk that filled up left an
// empty file, one cut after a block and one of bytes no reader makes sense of, each indexed
// as "complete" with a length it does not hold. The build leaves them out (they would stop
// FFmpeg's concat demuxer every time), marks them, names them, and keeps their files.
TEST_F(MasterJobTest, SegmentsThatAreNotWholeAreLeftOutAndNamed) {
    const auto project = record({.seconds = 30});
    const auto before = *list_segments(project.project.database_path);
    ASSERT_GE(before.size(), 5u);
    std::int64_t kept_ms = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (i < 1 || i > 3) kept_ms += before[i].duration_ms;
    }
    const fs::path rec = project.recording_dir();
    const std::string whole = read_file(rec / "segment_000002.ts");
    std::ofstream(rec / "segment_000001.ts", std::ios::binary | std::ios::trunc);
    std::ofstream(rec / "segment_000002.ts", std::ios::binary | std::ios::trunc) << whole.substr(0, 4096);
    std::string noise(188 * 64, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i % 188 == 0 ? 0 : (i * 7919) % 251);
    std::ofstream(rec / "segment_000003.ts", std::ios::binary | std::ios::trunc) << noise;

    build(project);
    const MasterRecording master = row(project);
    ASSERT_EQ(master.status, "completed") << master.error.value_or("");
    const std::string note =
        "The full recording leaves out 3 segments that were not recorded whole (recording/segment_000001.ts, "
        "recording/segment_000002.ts, recording/segment_000003.ts); their files are kept in the project folder.";
    EXPECT_EQ(master.error, note);
    EXPECT_EQ(master.source_segment_count, static_cast<std::int64_t>(before.size()) - 3);
    EXPECT_EQ(master.source_duration_ms, kept_ms);
    EXPECT_EQ(master_events().back().name, "master-completed");
    EXPECT_EQ(master_events().back().payload["error"], note);
    EXPECT_NEAR(testing::probe_media(final_path(project)).duration,
                static_cast<double>(master.source_duration_ms) / 1000.0, 0.3);
    const auto after = *list_segments(project.project.database_path);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].status, i >= 1 && i <= 3 ? "incomplete" : "complete") << after[i].file_path;
        EXPECT_TRUE(fs::exists(project.project.root_dir / after[i].file_path)) << after[i].file_path;
    }

    // Looked at again, they are still not whole: they stay out.
    build(project);
    EXPECT_EQ(row(project).status, "completed");
    EXPECT_EQ(row(project).error, note);

    // One of them is whole again (its file put back): the next build measures it and takes it
    // in, and names only the two still left out.
    std::ofstream(rec / "segment_000002.ts", std::ios::binary | std::ios::trunc) << whole;
    build(project);
    const MasterRecording rebuilt = row(project);
    ASSERT_EQ(rebuilt.status, "completed") << rebuilt.error.value_or("");
    EXPECT_EQ(rebuilt.error,
              "The full recording leaves out 2 segments that were not recorded whole (recording/segment_000001.ts, "
              "recording/segment_000003.ts); their files are kept in the project folder.");
    EXPECT_EQ(rebuilt.source_segment_count, static_cast<std::int64_t>(before.size()) - 2);
    const Segment restored = list_segments(project.project.database_path)->at(2);
    EXPECT_EQ(restored.status, "complete");
    EXPECT_EQ(restored.file_size_bytes, static_cast<std::int64_t>(whole.size()));
    // Its length measured from its packets, as the indexer gives it: the playlist's within a
    // few frames.
    EXPECT_NEAR(static_cast<double>(restored.duration_ms), static_cast<double>(before[2].duration_ms), 100.0);
    EXPECT_EQ(rebuilt.source_duration_ms, kept_ms + restored.duration_ms);
}

// A source whose file is gone by the time the build screens it is missing, not damaged: its
// row is not marked "incomplete" (which would spare a rebuild the refusal to replace a full
// recording with a shorter one).
TEST_F(MasterJobTest, ASourceGoneBeforeItsScreeningIsMissingNotIncomplete) {
    const auto project = record({.seconds = 12});
    const auto rows = *list_segments(project.project.database_path);
    ASSERT_GE(rows.size(), 2u);
    fs::remove(project.project.root_dir / rows[1].file_path);
    // The build's own tools, FFprobe among them.
    const auto screened = run(screen_build_sources(project.project, rows, rows, jobs_.tool_paths,
                                                   runtime_.blocking_pool(), Signal(runtime_.executor())));
    ASSERT_TRUE(screened.ok()) << screened.error().display();
    EXPECT_TRUE(screened->some_missing);
    EXPECT_TRUE(screened->left_out.empty());
    EXPECT_EQ(screened->kept.size(), rows.size() - 1);
    EXPECT_EQ(list_segments(project.project.database_path)->at(1).status, "complete");
}

// A build queued at a recording's stop takes its sources from the rows indexing measured and
// does not look at their files while the stop waits: the build looks at them when it runs, reads
// their headers there (a stream copy, as from a queueing that looked), and fails rather than
// join a file that is gone, leads out of the recording folder, or is no longer as it was indexed.
TEST_F(MasterJobTest, ABuildQueuedFromIndexedRowsLooksAtTheirFilesWhenItRuns) {
    const std::string removed =
        "Source segments were removed while the full recording was being built, so it would be incomplete";
    const std::string changed =
        "Source segments changed after they were recorded, so the full recording was not built from them; create the "
        "full recording again";
    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> change;
        std::optional<std::string> error;  // none: completed by stream copy
        std::string second_row_status = "complete";
    };
    const std::vector<Case> cases = {
        {"Untouched", [](const fs::path&) {}, std::nullopt},
        {"Removed", [](const fs::path& file) { fs::remove(file); }, removed},
        {"AllRemoved",
         [](const fs::path& file) {
             for (const auto& entry : fs::directory_iterator(file.parent_path())) {
                 if (entry.path().extension() == ".ts") fs::remove(entry.path());
             }
         },
         removed},
        {"LinksOut",
         [this](const fs::path& file) {
             fs::rename(file, dir_.path() / "outside.ts");
             fs::create_symlink(dir_.path() / "outside.ts", file);
         },
         removed},
        {"CutShort",
         [](const fs::path& file) {
             const std::string whole = read_file(file);
             std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 188);
         },
         changed},
        // The size it was indexed with, and not whole: its row is marked so that the next build
        // leaves it out.
        {"SameSizeNoise",
         [](const fs::path& file) {
             std::string noise(fs::file_size(file), '\0');
             for (std::size_t i = 0; i < noise.size(); ++i) {
                 noise[i] = static_cast<char>(i % 188 == 0 ? 0 : (i * 7919) % 251);
             }
             std::ofstream(file, std::ios::binary | std::ios::trunc) << noise;
         },
         changed, "incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto project = record({.seconds = 12}, c.name);
        const std::vector<Segment> rows = *list_segments(project.project.database_path);
        ASSERT_GE(rows.size(), 2u);
        c.change(project.project.root_dir / rows[1].file_path);

        auto queued = run(queue_master_export(app_, project.project, jobs_, rows));
        ASSERT_TRUE(queued.ok()) << queued.error().display();
        wait_for_jobs();
        const MasterRecording master = row(project);
        const fs::path final_file = project.project.root_dir / "exports" / (c.name + " \u2014 Full Recording.mp4");
        if (!c.error) {
            ASSERT_EQ(master.status, "completed") << master.error.value_or("");
            EXPECT_EQ(master.encoding_path, "stream_copy");
            EXPECT_EQ(master.source_segment_count, static_cast<std::int64_t>(rows.size()));
            EXPECT_NEAR(testing::probe_media(final_file).duration, 12.0, 0.5);
        } else {
            EXPECT_EQ(master.status, "failed");
            EXPECT_EQ(master.error, c.error);
            EXPECT_FALSE(fs::exists(final_file));
        }
        EXPECT_TRUE(temp_files(project).empty());
        EXPECT_EQ(list_segments(project.project.database_path)->at(1).status, c.second_row_status);
    }
}

// The re-encode's frame-size probe is an FFprobe of the build like the others: one that hangs
// ends with the build's Cancel, which then answers at once.
TEST_F(MasterJobTest, AHungFrameSizeProbeEndsOnCancel) {
    // Two frame sizes: the build goes straight to the re-encode and probes the first segment.
    const auto project = record({.width = 320, .height = 180, .seconds = 4});
    record_more(project, {.width = 480, .height = 270, .seconds = 4});
    const fs::path dir = dir_.path() / "tools";
    fs::create_directories(dir);
    const fs::path log = dir / "probes.log";
    testing::write_script(dir / "ffprobe", "#!/bin/bash\ncase \"$*\" in *stream=width,height*) echo $$ >> '" +
                                               log.string() + "'; exec sleep 600 ;; esac\nexec /usr/bin/ffprobe \"$@\"\n");
    use_tool_dir(dir);
    ASSERT_TRUE(queue(project).ok());
    wait_for_runs(log, 1);

    auto job = run(jobs_.take(project.project.project.id));
    ASSERT_TRUE(job.has_value());
    job->cancel.fire();
    const pid_t probe = std::stoi(lines_of(log).front());
    for (int i = 0; i < 2000 && !job->task.finished(); ++i) std::this_thread::sleep_for(10ms);
    const bool ended = job->task.finished();
    if (!ended) ::kill(probe, SIGKILL);  // so that the fixture can still end
    ASSERT_TRUE(ended) << "the build still waits for its hung FFprobe 20 s after Cancel";
    EXPECT_TRUE(testing::wait_until_gone(probe, 5s));
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "canceled");
    EXPECT_EQ(master.error, "The requested operation was canceled");
    EXPECT_EQ(master_events().back().name, "master-completed");
}

// A rebuild over a completed full recording, canceled while its FFprobe hangs: the build ends at
// once and the row goes back to the completed one, whose file that build checked when it made
// it; it is not handed to the hung FFprobe again on the way out (Cancel and the exit wait).
TEST_F(MasterJobTest, ARebuildCanceledWhileFfprobeHangsEndsAtOnce) {
    const auto project = record({.seconds = 4});
    const std::string completed_id = build(project);
    ASSERT_EQ(row(project).status, "completed");
    const std::string earlier = read_file(final_path(project));

    const fs::path dir = dir_.path() / "tools";
    fs::create_directories(dir);
    const fs::path log = dir / "probes.log";
    testing::write_script(dir / "ffprobe", "#!/bin/bash\ncase \"$*\" in *codec_type,codec_name*) echo $$ >> '" +
                                               log.string() + "'; exec sleep 600 ;; esac\nexec /usr/bin/ffprobe \"$@\"\n");
    use_tool_dir(dir);
    ASSERT_TRUE(queue(project).ok());
    for (int i = 0; i < 6000 && lines_of(log).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lines_of(log).size(), 1u) << "the rebuild's validation never ran";

    auto job = run(jobs_.take(project.project.project.id));
    ASSERT_TRUE(job.has_value());
    job->cancel.fire();
    for (int i = 0; i < 2000 && !job->task.finished(); ++i) std::this_thread::sleep_for(10ms);
    const bool ended = job->task.finished();
    const std::vector<std::string> probes = lines_of(log);
    for (const std::string& pid : probes) ::kill(std::stoi(pid), SIGKILL);  // so that the fixture can still end
    ASSERT_TRUE(ended) << "the build still waits for a hung FFprobe 20 s after Cancel";
    EXPECT_EQ(probes.size(), 1u);
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "completed");
    EXPECT_EQ(master.id, completed_id);
    EXPECT_EQ(read_file(final_path(project)), earlier);
    EXPECT_EQ(master_events().back().name, "master-completed");
    EXPECT_EQ(master_events().back().payload["status"], "canceled");
}

TEST_F(MasterJobTest, Refusals) {
    // No complete segment with a file.
    const auto gone = record({.seconds = 4}, "Gone");
    for (const auto& entry : fs::directory_iterator(gone.recording_dir())) {
        if (entry.path().extension() == ".ts") fs::remove(entry.path());
    }
    auto refused = queue(gone);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "No completed source segments are available");
    EXPECT_FALSE(load_recording_master(gone.project.database_path)->has_value());

    // A project name from project.db that is not one plain file-name component.
    for (const std::string name : {"../escape", "a/b", "..", ""}) {
        auto renamed = record({.seconds = 4}, "Renamed");
        renamed.project.project.name = name;
        auto answer = queue(renamed);
        ASSERT_FALSE(answer.ok()) << name;
        EXPECT_EQ(answer.error().display(), "The project name cannot be used as a file name for the full recording");
        EXPECT_FALSE(load_recording_master(renamed.project.database_path)->has_value());
        fs::remove_all(renamed.project.root_dir);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "projects" / "escape \u2014 Full Recording.mp4"));
}

// Once sources are gone, the verified full recording is their only copy: no rebuild may
// replace it with a shorter file. Without a verified file there is nothing to protect.
TEST_F(MasterJobTest, NoRebuildOverAVerifiedRecordingWhoseSourcesAreGone) {
    const auto project = record();
    const std::string first = build(project);
    fs::remove(project.recording_dir() / "segment_000000.ts");
    auto refused = queue(project);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "Some source segments have been removed, so rebuilding would replace the full recording with a shorter "
              "one");
    EXPECT_EQ(row(project).id, first);
    EXPECT_EQ(row(project).status, "completed");

    // A rebuild that lost its sources to a clean-up running beside it leaves the row "failed"
    // and the earlier file in place: that file is still the only copy.
    const std::string earlier = read_file(final_path(project));
    ASSERT_TRUE(update_master_progress(project.project.database_path, first, "failed", 0.0, std::nullopt,
                                       std::string("Source segments were removed"), false)
                    .ok());
    refused = queue(project);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "Some source segments have been removed, so rebuilding would replace the full recording with a shorter "
              "one");
    EXPECT_EQ(read_file(final_path(project)), earlier);

    fs::remove(final_path(project));
    EXPECT_TRUE(queue(project).ok());
    wait_for_jobs();
}

TEST_F(MasterJobTest, ASecondBuildReplacesTheFirst) {
    const auto project = record({.seconds = 4});
    const std::string first = build(project);
    const MasterRecording before = row(project);
    const std::string second = build(project);
    EXPECT_NE(first, second);
    const MasterRecording after = row(project);
    EXPECT_EQ(after.id, second);
    EXPECT_EQ(after.status, "completed");
    EXPECT_EQ(after.created_at_utc, before.created_at_utc);
    EXPECT_TRUE(fs::is_regular_file(final_path(project)));
}

// Whatever stands at the full recording's name and is not a full recording of this project
// stays; the build takes the next free name.
TEST_F(MasterJobTest, SomethingElseAtTheFinalNameIsLeftAlone) {
    const auto project = record({.seconds = 4});
    fs::create_directories(final_path(project) / "inside");
    build(project);
    const MasterRecording master = row(project);
    EXPECT_EQ(master.status, "completed") << master.error.value_or("");
    const fs::path next = project.project.root_dir / "exports" / "Show \u2014 Full Recording (2).mp4";
    EXPECT_EQ(master.output_path, next.string());
    EXPECT_NEAR(testing::probe_media(next).duration, 4.0, 0.5);
    EXPECT_TRUE(fs::is_directory(final_path(project) / "inside"));
    EXPECT_TRUE(temp_files(project).empty());
}

// The disk refusing the write that would mark a build completed, as a full or failing one does.
void refuse_build_completion(const fs::path& database) {
    auto db = open_connection(database);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute_batch("CREATE TRIGGER refuse_completion BEFORE UPDATE OF status ON "
                                  "recording_master_builds WHEN NEW.status = 'completed' "
                                  "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;")
                    .ok());
}

// A rebuild whose completed record the database refused leaves its file at the final name under
// its placed record: the file there is whole, so the build ends completed and the row says so;
// asked again in the same run, the program settles that build first and the next build
// replaces its file under the same name: never a second copy beside it.
TEST_F(MasterJobTest, ABuildWhoseCompletedRowWasRefusedIsSettledBeforeTheNext) {
    const auto project = record({.seconds = 4});
    const fs::path& database = project.project.database_path;
    const std::string first = build(project);
    refuse_build_completion(database);
    const std::string second = build(project);
    EXPECT_EQ(master_events().back().name, "master-completed");
    EXPECT_EQ(row(project).id, second);
    EXPECT_EQ(row(project).status, "completed");
    EXPECT_EQ(row(project).progress, 1.0);
    const auto placed = load_placed_build(database);
    ASSERT_TRUE(placed.ok() && placed->has_value());
    EXPECT_EQ((*placed)->id, second);
    // The file as it is at the final name, with what it holds.
    EXPECT_EQ((*placed)->file, written_file_identity(final_path(project)));
    ASSERT_TRUE(open_connection(database)->execute_batch("DROP TRIGGER refuse_completion;").ok());

    const std::string third = build(project);
    const MasterRecording master = row(project);
    EXPECT_EQ(master.id, third);
    EXPECT_EQ(master.status, "completed");
    EXPECT_EQ(master.output_path, final_path(project).string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(final_path(project).parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{final_path(project).filename().string()});
    EXPECT_FALSE(load_placed_build(database)->has_value());
}

// A build settled after its job was cut off keeps its note of the segments it leaves out.
TEST_F(MasterJobTest, ABuildSettledAfterItsJobKeepsItsNoteOfWhatItLeavesOut) {
    const auto project = record({.seconds = 12});
    const fs::path& database = project.project.database_path;
    std::ofstream(project.recording_dir() / "segment_000001.ts", std::ios::binary | std::ios::trunc);
    refuse_build_completion(database);
    build(project);
    ASSERT_TRUE(load_placed_build(database)->has_value());
    ASSERT_TRUE(open_connection(database)->execute_batch("DROP TRIGGER refuse_completion;").ok());

    auto settled = run(settle_placed_build(project.project, *jobs_.tool_paths));
    ASSERT_TRUE(settled.ok()) << settled.error().display();
    EXPECT_EQ(*settled, PlacedBuildSettled::Completed);
    EXPECT_EQ(row(project).status, "completed");
    EXPECT_EQ(row(project).error,
              "The full recording leaves out 1 segment that was not recorded whole (recording/segment_000001.ts); its "
              "file is kept in the project folder.");
}

// A build cut off after it recorded its file as placed but before the rename: the file at the
// final name is still the completed build's, which keeps the project's row.
TEST_F(MasterJobTest, ABuildCutOffBeforeItsRenameIsDroppedOnSettling) {
    const auto project = record({.seconds = 4});
    const fs::path& database = project.project.database_path;
    const std::string first = build(project);
    MasterRecording queued = row(project);
    queued.id = "00000000-0000-4000-8000-000000000002";
    queued.status = "finalizing";
    ASSERT_TRUE(record_queued_build(database, queued, {}).ok());
    ASSERT_TRUE(record_build_placed(database, queued.id, StoredFileIdentity{1234, 5678}, "stream_copy",
                                    queued.output_path).ok());
    ASSERT_TRUE(update_master_progress(database, queued.id, "canceled", 0.0, std::nullopt,
                                       std::string("Application exited before the full recording was completed"),
                                       false)
                    .ok());

    auto settled = run(settle_placed_build(project.project, *jobs_.tool_paths));
    ASSERT_TRUE(settled.ok()) << settled.error().display();
    EXPECT_EQ(*settled, PlacedBuildSettled::NotThere);
    EXPECT_FALSE(load_build(database, queued.id)->has_value());
    auto returned = run(return_to_completed_build(project.project, *jobs_.tool_paths));
    ASSERT_TRUE(returned.ok() && *returned);
    EXPECT_EQ(row(project).id, first);
    EXPECT_EQ(row(project).status, "completed");
}

}  // namespace
}  // namespace tarvo
