// The full recording of 1,000 two-second segments (cut by the recorder's own segmenter
// command from generated H.264/AAC media) by stream copy, from queueing to
// "master-completed", against two anchors over the same segments: the plain
// `ffmpeg -f concat -safe 0 -i list -c copy`, and the same with `-movflags +faststart`, which
// the full recording must be (its index at the front, so that it plays while it loads).
// Goal: at most 1.2 times the plain command with faststart; the ratio to the plain command
// is printed beside it. The build's validation step (FFprobe of the finished file with the
// coverage check) is timed on its own beside them. The three alternate five times; medians
// are printed.
#include "database/segments.hpp"
#include "lib/app_handle.hpp"
#include "lib/events.hpp"
#include "master/master_jobs.hpp"
#include "master/master_probe.hpp"
#include "master/queue_master_export.hpp"
#include "runtime/runtime.hpp"
#include "support/recorded_segments.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSegments = 1000;
constexpr int kRounds = 5;
constexpr double kGoalRatio = 1.2;

// Waits for the final event of a build.
class FinalEvent final : public tarvo::EventSink {
public:
    void emit(std::string name, std::string) override {
        if (name != "master-completed" && name != "master-failed") return;
        std::lock_guard lock(mutex_);
        last_ = std::move(name);
        changed_.notify_all();
    }
    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !last_.empty(); });
        return std::exchange(last_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string last_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A 12 s H.264/AAC source whose audio ends a little before its video. A looped input moves
// on by its longest stream: with the audio longer, every loop would leave a gap in the video
// that the playlist counts and a join does not, and the 1,000 segments would add up to more
// than any file that holds them all.
fs::path loopable_source(const fs::path& dir) {
    const fs::path source = dir / "source.ts";
    tarvo::testing::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=11.9", "-t", "12", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-tune", "zerolatency", "-g", "60", "-keyint_min", "60",
                                 "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f",
                                 "mpegts", source.string()});
    return source;
}

// 1,000 segments of 2 s: the recorder's segmenter command with "-hls_time 2", its input the
// source above looped.
void record_segments(const tarvo::testing::RecordedProject& project, const fs::path& source) {
    std::vector<std::string> args = tarvo::hls_segmenter_arguments(project.recording_dir(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "pipe:0") args[i] = source.string();
        if (args[i] == "-hls_time") args[i + 1] = "2";
    }
    const auto input = std::find(args.begin(), args.end(), "-i");
    args.insert(input, {"-stream_loop", "-1", "-t", std::to_string(2 * kSegments)});
    args.insert(args.begin(), {"ffmpeg", "-nostdin"});
    tarvo::testing::run_program(args);
    project.index_playlist();
}

void full_recording_against_plain_concat(benchmark::State& state) {
    for (auto _ : state) {
        tarvo::testing::TempDir dir("tarvo-master-bench");
        const auto project = tarvo::testing::make_recorded_project(dir.path() / "Show");
        record_segments(project, loopable_source(dir.path()));
        const auto segments = *tarvo::list_segments(project.project.database_path);
        std::vector<std::int64_t> durations;
        {
            std::ofstream list(dir.path() / "plain.ffconcat");
            list << "ffconcat version 1.0\n";
            for (const auto& segment : segments) {
                list << "file '" << (project.project.root_dir / segment.file_path).string() << "'\n";
                durations.push_back(segment.duration_ms);
            }
        }

        tarvo::Runtime runtime(4, 4);
        auto events = std::make_shared<FinalEvent>();
        tarvo::AppHandle app(nullptr, events, &runtime);
        auto tools = std::make_shared<const tarvo::ToolPaths>();
        const auto jobs =
            tarvo::new_master_job_map(runtime.executor(), tools, std::make_shared<tarvo::ExitGate>());
        const fs::path final_file = project.project.root_dir / "exports" / "Show \u2014 Full Recording.mp4";
        const fs::path plain_file = dir.path() / "plain.mp4";

        const auto plain_join = [&](bool faststart) {
            std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                             "concat", "-safe", "0", "-i", (dir.path() / "plain.ffconcat").string(),
                                             "-c", "copy"};
            if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
            args.push_back(plain_file.string());
            const auto start = Clock::now();
            tarvo::testing::run_program(args);
            return seconds_since(start);
        };

        std::vector<double> plain, faststart, ours, validation;
        for (int round = 0; round < kRounds; ++round) {
            plain.push_back(plain_join(false));
            faststart.push_back(plain_join(true));

            auto start = Clock::now();
            auto queued = tarvo::block_on(runtime.new_strand(), tarvo::queue_master_export(app, project.project, jobs));
            const std::string outcome = queued.ok() ? events->wait() : queued.error().display();
            ours.push_back(seconds_since(start));
            const auto row = tarvo::load_recording_master(project.project.database_path);
            if (outcome != "master-completed" || !row.ok() || !*row || (*row)->encoding_path != "stream_copy") {
                state.SkipWithError(("the full recording did not complete by copy: " + outcome).c_str());
                return;
            }

            start = Clock::now();
            const auto valid =
                tarvo::block_on(runtime.new_strand(), tarvo::validate_master_file(final_file, *tools, tarvo::coverage_of(durations)));
            validation.push_back(seconds_since(start));
            if (!valid.ok()) {
                state.SkipWithError(valid.error().display().c_str());
                return;
            }
        }
        runtime.shutdown();

        const double to_plain = median(ours) / median(plain);
        const double to_faststart = median(ours) / median(faststart);
        state.counters["goal_ratio"] = to_faststart / kGoalRatio;
        fmt::print("full recording of {} segments ({:.0f} s): plain concat copy {:.2f} s, with faststart {:.2f} s, "
                   "full recording {:.2f} s (ratio to the plain copy {:.2f}; to the copy with faststart {:.2f}, "
                   "goal <= {:.1f}: {}); validation step {:.2f} s\n",
                   segments.size(), static_cast<double>(tarvo::coverage_of(durations).duration_ms) / 1000.0,
                   median(plain), median(faststart), median(ours), to_plain, to_faststart, kGoalRatio,
                   to_faststart <= kGoalRatio ? "met" : "missed", median(validation));
    }
}

}  // namespace

BENCHMARK(full_recording_against_plain_concat)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
