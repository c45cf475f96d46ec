// open_project and get_project_snapshot through the headless driver, on a project of 10,000
// segments (files on disk), 500 markers, 200 clips and a few gaps: about 14 hours of
// recording. Goal: a snapshot in under 100 ms, round trip through the driver included.
#include "e2e/support/headless_driver.hpp"
#include "project/support/project_folder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace tarvo;
using testing::HeadlessDriver;

constexpr double kSnapshotGoalMs = 100.0;

struct LargeProject {
    testing::ScratchFolder scratch;
    testing::ProjectFolder folder{scratch.path(), "Benchmark Project"};
    std::unique_ptr<HeadlessDriver> driver;

    LargeProject() {
        std::string session = folder.finished_session();
        folder.bulk_segments(session, 0, 10'000, 0, 5000, 2048);
        folder.bulk_markers(500, 97'000);
        folder.bulk_clips(200, 240'000, 30'000);
        for (int i = 1; i <= 5; ++i) folder.add_gap(i * 9'000'000, i * 9'000'000 + 4000);
        testing::DriverOptions options;
        options.binary = testing::default_driver_binary(/*asan=*/false);
        driver = std::make_unique<HeadlessDriver>(options);
    }
};

LargeProject& project() {
    static LargeProject instance;
    return instance;
}

void report(benchmark::State& state, std::vector<double> ms, double goal_ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2];
    const double p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    if (goal_ms > 0) state.counters["p50_goal_ratio"] = p50 / goal_ms;
}

template <typename Call>
void measure(benchmark::State& state, Call call, double goal_ms) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        testing::Answer answer = call();
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!answer.ok) {
            state.SkipWithError(answer.error.c_str());
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    report(state, std::move(ms), goal_ms);
}

void BM_OpenProject(benchmark::State& state) {
    LargeProject& p = project();
    measure(state, [&] { return p.driver->call("open_project", {{"path", p.folder.root().string()}}); }, 0);
}

void BM_GetProjectSnapshot(benchmark::State& state) {
    LargeProject& p = project();
    testing::Answer opened = p.driver->call("open_project", {{"path", p.folder.root().string()}});
    if (!opened.ok) {
        state.SkipWithError(opened.error.c_str());
        return;
    }
    measure(state, [&] { return p.driver->call("get_project_snapshot"); }, kSnapshotGoalMs);
}

BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GetProjectSnapshot)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
