// A recording on a slow disk: an ext4 loop image mounted "sync" and throttled by the block-I/O
// controller to a multiple of the stream's bytes and a number of writes per second, with 20
// markers and notes saved while it records (see tests/e2e/support/slow_disk_flow.hpp).
// Goal: at 4 times the stream's bytes and 50 writes a second, no save refused, indexing p95
// under 10 s, Stop within 10 s, rows matching the files. Also prints what the disk wrote per
// segment beside the media. TARVO_BENCH_DRIVER names another headless driver to measure (an
// older build, say). Needs root and loop devices; skipped otherwise.
#include "e2e/support/slow_disk_flow.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

namespace {

void slow_disk(benchmark::State& state) {
    tarvo::testing::SlowDiskPlan plan;
    plan.bytes_factor = static_cast<double>(state.range(0));
    plan.writes_per_second = static_cast<std::uint64_t>(state.range(1));
    plan.recording = std::chrono::seconds(180);
    const char* driver = std::getenv("TARVO_BENCH_DRIVER");
    plan.driver_binary = driver != nullptr && *driver != '\0' ? driver : tarvo::testing::default_driver_binary(false);
    for (auto _ : state) {
        const tarvo::testing::SlowDiskFigures figures = tarvo::testing::record_on_a_slow_disk(plan);
        if (!figures.skipped.empty()) {
            state.SkipWithError(figures.skipped.c_str());
            return;
        }
        const double segments = std::max<double>(1, static_cast<double>(figures.segments));
        const double beside = static_cast<double>(figures.written.bytes) - static_cast<double>(figures.media_bytes);
        const double p95 = figures.lag_percentile(0.95);
        const bool held = figures.refused.empty() && figures.mismatches.empty() && figures.stop_answered &&
                          p95 < 10.0 && figures.stop < std::chrono::seconds(10);
        state.counters["refused"] = static_cast<double>(figures.refused.size());
        state.counters["index_p95_s"] = p95;
        state.counters["stop_s"] = static_cast<double>(figures.stop.count()) / 1000.0;
        state.counters["writes_per_segment"] = static_cast<double>(figures.written.writes) / segments;
        state.counters["bytes_beside_media_per_segment"] = beside / segments;
        fmt::print(
            "{}x the stream's bytes ({:.1f} kB/s), {} writes/s, {} s: {} of {} saves refused{}; start {:.1f} s; {} "
            "segments, indexing lag p50 {:.1f} s, p95 {:.1f} s, max {:.1f} s; Stop {} in {:.1f} s; {} rows not "
            "matching files; the disk took {} writes ({:.1f} a segment) and {:.0f} kB, {:.0f} kB beside {:.0f} kB of "
            "media ({:.1f} kB a segment) ({})\n",
            plan.bytes_factor, figures.stream_bytes_per_second / 1000, plan.writes_per_second, plan.recording.count(),
            figures.refused.size(), plan.saves,
            figures.refused.empty() ? std::string() : " (" + figures.refused.front() + ")",
            static_cast<double>(figures.start.count()) / 1000.0, figures.segments, figures.lag_percentile(0.5), p95,
            figures.lag_percentile(1.0), figures.stop_answered ? "answered" : "NOT answered",
            static_cast<double>(figures.stop.count()) / 1000.0, figures.mismatches.size(), figures.written.writes,
            static_cast<double>(figures.written.writes) / segments, static_cast<double>(figures.written.bytes) / 1000,
            beside / 1000, static_cast<double>(figures.media_bytes) / 1000, beside / 1000 / segments,
            held ? "held" : "MISSED");
    }
}

BENCHMARK(slow_disk)->Args({4, 50})->Args({4, 100})->Args({8, 100})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
