// The web process while a clip exports, in the real window as the program draws it (under Xvfb, with
// no GPU, the program paints the page without compositing): a stopped project of 5 minutes (60 real
// 5 s segments) with one 5 s clip made vertical, its preview paused, the clip exported several times in
// a row (TARVO_BENCH_EXPORTS, 5 by default) and nothing else done meanwhile
// (tests/e2e-window/export-cpu.bench.js). Goal: the web process uses under a fifth of a processor over
// an export (median of the exports). The program's own share is printed beside it, the web process's
// share over a quiet stretch after each export (the floor), and both processes' shares while the
// preview plays (what the window's way of drawing costs with the video).
// Take it on quiet processors (`taskset -c 6,7`): on a busy machine fewer frames are drawn and the
// share looks better than it is.
#include "project/support/project_folder.hpp"

#include "support/alternating.hpp"
#include "support/window_bench.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace tarvo;

constexpr double kWebShareGoal = 0.2;

int exports_in_a_run() {
    const char* count = std::getenv("TARVO_BENCH_EXPORTS");
    return count && std::atoi(count) > 0 ? std::atoi(count) : 5;
}

void BM_ExportInWindow(benchmark::State& state) {
    testing::ScratchFolder scratch;
    // TARVO_BENCH_KEEP_PROJECT names an empty folder where the project is made and left, for a look at
    // the same window by hand.
    const char* keep = std::getenv("TARVO_BENCH_KEEP_PROJECT");
    const std::filesystem::path parent = keep && *keep ? std::filesystem::path(keep) : scratch.path();
    testing::ProjectFolder folder{parent, "Export Benchmark"};
    const std::string session = folder.finished_session();
    constexpr int kSegments = 60;
    folder.bulk_segments(session, 0, kSegments, 0, 5000, 16);
    folder.bulk_markers(10, 27'000);
    // Made vertical as a short is, so the export is a re-encode to 1080 x 1920 of some seconds.
    ClipEditorState vertical;
    vertical.canvas_preset = CanvasPreset::Vertical;
    folder.add_clip(20'000, 25'000, "Bench clip", vertical);
    if (!bench::give_segments_media(folder, parent, kSegments)) {
        state.SkipWithError("could not make the segments' media with ffmpeg");
        return;
    }
    setenv("TARVO_BENCH_WINDOW_AS_SHIPPED", "1", 1);

    for (auto _ : state) {
        const double load = bench::load_average();
        const auto measured = nlohmann::json::parse(
            bench::run_window_bench(folder.root(), "export-cpu.bench.js", std::to_string(exports_in_a_run())), nullptr, false);
        if (!measured.is_object()) {
            state.SkipWithError("the window benchmark printed no measurements (see build/export-cpu-bench.log)");
            return;
        }
        const double share = measured["webShare"].get<double>();
        state.counters["web_share"] = share;
        state.counters["web_share_goal_ratio"] = share / kWebShareGoal;
        state.counters["program_share"] = measured["programShare"].get<double>();
        state.counters["quiet_web_share"] = measured["quietWebShare"].get<double>();
        state.counters["export_wall_ms"] = measured["exportWallMs"].get<double>();
        fmt::print("{} exports of a 5 s vertical clip, preview paused; load average {:.1f} before, {:.1f} after\n", exports_in_a_run(), load,
                   bench::load_average());
        for (const auto& e : measured["exports"]) {
            fmt::print("  export {:5.0f} ms: web process {:5.0f} ms ({:.2f} of a processor), program {:5.0f} ms; "
                       "press to start {:4.0f} ms, web {:4.0f} ms; quiet after: web {:.2f}\n",
                       e["run"]["wallMs"].get<double>(), e["run"]["webMs"].get<double>(),
                       e["run"]["webMs"].get<double>() / e["run"]["wallMs"].get<double>(), e["run"]["programMs"].get<double>(),
                       e["start"]["wallMs"].get<double>(), e["start"]["webMs"].get<double>(),
                       e["quiet"]["webMs"].get<double>() / e["quiet"]["wallMs"].get<double>());
        }
        const auto& playing = measured["playing"];
        state.counters["playing_web_share"] = playing["webMs"].get<double>() / playing["wallMs"].get<double>();
        fmt::print("preview playing {:.0f} ms: web process {:.2f} of a processor, program {:.2f}; the video advanced {:.1f} s\n",
                   playing["wallMs"].get<double>(), playing["webMs"].get<double>() / playing["wallMs"].get<double>(),
                   playing["programMs"].get<double>() / playing["wallMs"].get<double>(), playing["mediaAdvancedS"].get<double>());
        fmt::print("web process over an export: median {:.2f} of a processor (goal < {:.2f}, ratio {:.2f}: {}); "
                   "program {:.2f}; web process when quiet {:.2f}\n",
                   share, kWebShareGoal, share / kWebShareGoal, bench::verdict(share < kWebShareGoal),
                   measured["programShare"].get<double>(), measured["quietWebShare"].get<double>());
    }
}

BENCHMARK(BM_ExportInWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
