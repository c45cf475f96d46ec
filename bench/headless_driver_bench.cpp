// Round trips through the headless driver: one call written to its input, the answer read
// from its output, 1,000 times in a row. Goal: p99 under 5 ms.
#include "e2e/support/headless_driver.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace {

using tarvo::testing::HeadlessDriver;

constexpr int kRoundTrips = 1000;
constexpr double kGoalP99Us = 5000.0;

void round_trips(benchmark::State& state, const char* command) {
    for (auto _ : state) {
        HeadlessDriver driver({.binary = tarvo::testing::default_driver_binary(false)});
        for (int i = 0; i < 50; ++i) driver.call(command);  // warm-up

        std::vector<double> micros;
        micros.reserve(kRoundTrips);
        for (int i = 0; i < kRoundTrips; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto answer = driver.call(command);
            auto end = std::chrono::steady_clock::now();
            if (!answer.ok) state.SkipWithError(answer.error.c_str());
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        driver.finish();

        std::sort(micros.begin(), micros.end());
        double p50 = micros[micros.size() / 2];
        double p99 = micros[micros.size() * 99 / 100];
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        state.counters["p99_goal_ratio"] = p99 / kGoalP99Us;
        fmt::print("headless driver, {} x {}: p50 {:.0f} us, p99 {:.0f} us (goal p99 < 5 ms: {:.2f} of it, {})\n",
                   command, kRoundTrips, p50, p99, p99 / kGoalP99Us, p99 < kGoalP99Us ? "met" : "MISSED");
    }
}

// A task command (runs on the runtime) and an immediate one (answered on the main thread).
BENCHMARK_CAPTURE(round_trips, task_command, "cancel_manual_clip")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(round_trips, immediate_command, "default_storage_location")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
