// The recording pipeline's own costs.
//  - segment latency: from a segment file's appearance (renamed into place and listed, as
//    the FFmpeg segmenter does) to its "segment-completed" event, over 20 segments, with
//    the real 750 ms indexing task and the real FFprobe. Goal: p95 under 1 s.
//  - idle pass: one indexing pass over a project of 8,640 indexed segments (12 hours) whose
//    playlist holds nothing new, carrying what the passes before read, as a recording does.
//    Goal: at most 20 ms. Beside it, the same at 34,560 segments (48 hours), and a pass that
//    finds one new segment at both lengths; measured in turns, medians of the rounds. A pass's
//    cost should not grow with the recording's length.
//  - program CPU: the headless driver (release build) recording the stand-in stream for
//    30 s; its own CPU time, the tools' excluded. Goal: under 2 % of one core.
#include "database/connection.hpp"
#include "database/segments.hpp"
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "lib/app_handle.hpp"
#include "runtime/heap.hpp"
#include "runtime/runtime.hpp"
#include "model/clock.hpp"
#include "recording/segment_indexing.hpp"
#include "support/alternating.hpp"
#include "support/bench_project.hpp"
#include "support/fake_streamlink.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each "segment-completed" arrives, by file path.
class TimedEvents final : public tarvo::EventSink {
public:
    void emit(std::string name, std::string payload_json) override {
        if (name != "segment-completed") return;
        const auto now = Clock::now();
        auto payload = nlohmann::json::parse(payload_json);
        std::lock_guard lock(mutex_);
        arrived_[payload["filePath"].get<std::string>()] = now;
    }
    std::optional<Clock::time_point> arrival(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = arrived_.find(path);
        if (it == arrived_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrived_;
};

using tarvo::bench::BenchProject;
using tarvo::bench::segment_name;

BenchProject make_project(const fs::path& root) {
    return tarvo::bench::make_project(root, {"33333333-3333-4333-8333-333333333333", "Bench", "bench"});
}

void write_playlist(const fs::path& recording, int count, double seconds) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    for (int i = 0; i < count; ++i) text += fmt::format("#EXTINF:{:.6f},\n{}\n", seconds, segment_name(i));
    const fs::path temporary = recording / "live.m3u8.tmp";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, recording / "live.m3u8");
}

void segment_latency(benchmark::State& state) {
    constexpr int kSegments = 20;
    for (auto _ : state) {
        tarvo::testing::TempDir dir("bench-segment-latency");
        const BenchProject bench = make_project(dir.path() / "Bench");
        const fs::path recording = bench.project.root_dir / "recording";

        // One second of real media, measured by the real FFprobe on every appearance.
        const fs::path media = dir.path() / "source.ts";
        if (!tarvo::bench::generate_media(media, "-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi "
                                                 "-i sine=frequency=440 -t 1 -c:v libx264 -preset ultrafast -c:a aac")) {
            state.SkipWithError("ffmpeg could not generate the media");
            return;
        }

        tarvo::Runtime runtime(2, 2);
        auto events = std::make_shared<TimedEvents>();
        const tarvo::AppHandle app(nullptr, events, &runtime);
        const tarvo::Signal stop(runtime.executor());
        auto tools = std::make_shared<const tarvo::ToolPaths>();
        auto body = tarvo::run_segment_reconciliation(app, bench.project, bench.session_id, tools, stop);
        const tarvo::TaskHandle task = tarvo::spawn_task(runtime, std::move(body), "bench indexing");

        std::vector<Clock::time_point> appeared;
        for (int i = 0; i < kSegments; ++i) {
            // Off the 750 ms grid on purpose: appearances fall anywhere between two ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 37 * (i % 7)));
            fs::copy_file(media, recording / (segment_name(i) + ".tmp"));
            fs::rename(recording / (segment_name(i) + ".tmp"), recording / segment_name(i));
            write_playlist(recording, i + 1, 1.0);
            appeared.push_back(Clock::now());
        }
        const auto deadline = Clock::now() + 5s;
        while (!events->arrival("recording/" + segment_name(kSegments - 1)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        stop.fire();
        task.join_blocking();
        runtime.shutdown();

        std::vector<double> ms;
        for (int i = 0; i < kSegments; ++i) {
            auto arrived = events->arrival("recording/" + segment_name(i));
            if (!arrived) {
                state.SkipWithError("a segment was never announced");
                return;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(*arrived - appeared[static_cast<std::size_t>(i)]).count());
        }
        std::sort(ms.begin(), ms.end());
        const double p50 = ms[ms.size() / 2];
        const double p95 = ms[(ms.size() * 95 + 99) / 100 - 1];
        state.counters["p50_ms"] = p50;
        state.counters["p95_ms"] = p95;
        state.counters["max_ms"] = ms.back();
        state.counters["p95_goal_ratio"] = p95 / 1000.0;
        fmt::print("segment appearance to \"segment-completed\", {} segments: p50 {:.0f} ms, p95 {:.0f} ms, max {:.0f} ms "
                   "(goal p95 < 1 s: {:.2f} of it, {})\n",
                   kSegments, p50, p95, ms.back(), p95 / 1000.0, p95 < 1000.0 ? "met" : "MISSED");
    }
}

// A project whose database indexes `rows` segments, all listed in its playlist: a pass over it
// finds nothing new.
BenchProject make_indexed_project(const fs::path& root, int rows) {
    BenchProject bench = make_project(root);
    auto connection = tarvo::open_connection(bench.project.database_path);
    if (!connection.ok() || !connection->execute_batch("BEGIN").ok()) throw std::runtime_error("cannot fill");
    const std::string created = tarvo::now_utc_rfc3339();
    for (int i = 0; i < rows; ++i) {
        auto inserted = connection->execute(
            "INSERT INTO segments (id, recording_session_id, sequence_number, file_path, timeline_start_ms, "
            "duration_ms, file_size_bytes, status, created_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            fmt::format("seg-{}", i), bench.session_id, std::int64_t{i}, "recording/" + segment_name(i),
            std::int64_t{5000} * i, std::int64_t{5000}, std::int64_t{2'500'000}, "complete", created);
        if (!inserted.ok()) throw std::runtime_error(inserted.error().display());
    }
    if (!connection->execute_batch("COMMIT").ok()) throw std::runtime_error("cannot fill");
    write_playlist(bench.project.root_dir / "recording", rows, 5.0);
    return bench;
}

void idle_pass(benchmark::State& state) {
    constexpr int kRows = 8640;        // 12 hours
    constexpr int kLongRows = 34'560;  // 48 hours
    constexpr double kGoalMs = 20.0;
    constexpr int kRounds = 15;
    tarvo::testing::TempDir dir("bench-idle-pass");
    BenchProject twelve_hours = make_indexed_project(dir.path() / "Twelve", kRows);
    BenchProject two_days = make_indexed_project(dir.path() / "TwoDays", kLongRows);

    tarvo::Runtime runtime(2, 2);
    auto events = std::make_shared<TimedEvents>();
    const tarvo::AppHandle app(nullptr, events, &runtime);
    auto tools = std::make_shared<const tarvo::ToolPaths>();
    bool failed = false;
    // As the recording runs them: every pass carries what the one before read.
    const auto twelve_state = std::make_shared<tarvo::IndexingState>();
    const auto two_days_state = std::make_shared<tarvo::IndexingState>();
    const auto pass_ms = [&](const BenchProject& bench, const std::shared_ptr<tarvo::IndexingState>& carried) {
        const auto pass = [&] {
            auto indexed = tarvo::block_on(runtime.new_strand(),
                                           tarvo::index_completed_segments(app, bench.project, bench.session_id, tools,
                                                                           nullptr, nullptr, carried));
            failed = failed || !indexed.ok();
        };
        return tarvo::bench::time_per_call(1, pass, tarvo::bench::CpuOf::Process);
    };
    // A pass that finds one new segment (listed, on disk, measured by its playlist duration):
    // the tick that comes every few seconds while the recording grows.
    int twelve_next = kRows;
    int two_days_next = kLongRows;
    const auto new_segment_ms = [&](const BenchProject& bench, const std::shared_ptr<tarvo::IndexingState>& carried,
                                    int& next) {
        const fs::path recording = bench.project.root_dir / "recording";
        std::ofstream(recording / segment_name(next), std::ios::binary) << std::string(188 * 100, 'G');
        write_playlist(recording, next + 1, 5.0);
        ++next;
        return pass_ms(bench, carried);
    };
    for (auto _ : state) {
        pass_ms(twelve_hours, twelve_state);  // unmeasured: the first pass of a recording reads every row
        pass_ms(two_days, two_days_state);
        const std::function<tarvo::bench::Timing()> twelve = [&] { return pass_ms(twelve_hours, twelve_state); };
        const std::function<tarvo::bench::Timing()> two = [&] { return pass_ms(two_days, two_days_state); };
        const std::function<tarvo::bench::Timing()> twelve_new = [&] {
            return new_segment_ms(twelve_hours, twelve_state, twelve_next);
        };
        const std::function<tarvo::bench::Timing()> two_new = [&] {
            return new_segment_ms(two_days, two_days_state, two_days_next);
        };
        const auto figures = tarvo::bench::alternate(kRounds, {twelve, two, twelve_new, two_new});
        if (failed) {
            state.SkipWithError("an indexing pass failed");
            break;
        }
        const tarvo::bench::Timing twelve_median = tarvo::bench::median(figures[0]);
        const tarvo::bench::Timing two_days_median = tarvo::bench::median(figures[1]);
        const tarvo::bench::Timing twelve_new_median = tarvo::bench::median(figures[2]);
        const tarvo::bench::Timing two_days_new_median = tarvo::bench::median(figures[3]);
        const double median = twelve_median.wall_ms;
        state.counters["median_ms"] = median;
        state.counters["goal_ratio"] = median / kGoalMs;
        state.counters["48h_median_ms"] = two_days_median.wall_ms;
        state.counters["new_segment_ms"] = twelve_new_median.wall_ms;
        state.counters["48h_new_segment_ms"] = two_days_new_median.wall_ms;
        fmt::print("idle indexing pass over {} segment rows (12 h): median {:.2f} ms (goal <= {:.0f} ms: {:.2f} of it, "
                   "{}); over {} rows (48 h): median {:.2f} ms; CPU time {:.2f} ms and {:.2f} ms\n",
                   kRows, median, kGoalMs, median / kGoalMs, tarvo::bench::verdict(median <= kGoalMs), kLongRows,
                   two_days_median.wall_ms, twelve_median.cpu_ms, two_days_median.cpu_ms);
        fmt::print("a pass that indexes one new segment at 12 h: median {:.2f} ms (CPU {:.2f} ms); at 48 h: median "
                   "{:.2f} ms (CPU {:.2f} ms); 48 h over 12 h: idle {:.2f}, new segment {:.2f}\n",
                   twelve_new_median.wall_ms, twelve_new_median.cpu_ms, two_days_new_median.wall_ms,
                   two_days_new_median.cpu_ms, two_days_median.wall_ms / std::max(median, 1e-6),
                   two_days_new_median.wall_ms / std::max(twelve_new_median.wall_ms, 1e-6));
    }
    runtime.shutdown();
}

// The process's own user and system time, without its children's.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::stringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::vector<std::string> after;
    while (fields >> field) after.push_back(field);
    // After the name: state is field 3, utime field 14, stime field 15.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(after.at(11)) + std::stod(after.at(12))) / ticks;
}

void program_cpu(benchmark::State& state) {
    constexpr auto kMeasured = 30s;
    for (auto _ : state) {
        tarvo::testing::FakeStreamlink fake("bench-cpu", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
        tarvo::testing::TempDir storage("bench-cpu-storage");
        tarvo::testing::HeadlessDriver driver({.binary = tarvo::testing::default_driver_binary(false)});
        auto started = driver.call("start_recording", tarvo::testing::start_args(storage.path(), "Bench"));
        if (!started.ok) {
            state.SkipWithError(started.error.c_str());
            return;
        }
        // Measure once the pipeline runs, from the first segment on.
        driver.wait_for(tarvo::testing::events_at_least("segment-completed", 1), 60s);
        const double cpu_start = cpu_seconds(driver.pid());
        const auto wall_start = Clock::now();
        std::this_thread::sleep_for(kMeasured);
        const double cpu = cpu_seconds(driver.pid()) - cpu_start;
        const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
        driver.call("stop_recording", nlohmann::json::object(), 30s);
        driver.finish();

        const double percent = 100.0 * cpu / wall;
        state.counters["cpu_percent"] = percent;
        state.counters["goal_ratio"] = percent / 2.0;
        fmt::print("program CPU while recording ({:.0f} s, tools excluded): {:.2f} % of one core "
                   "(goal < 2 %: {:.2f} of it, {})\n",
                   wall, percent, percent / 2.0, percent < 2.0 ? "met" : "MISSED");
    }
}

BENCHMARK(segment_latency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(idle_pass)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(program_cpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start-up.
    tarvo::retain_freed_heap();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
