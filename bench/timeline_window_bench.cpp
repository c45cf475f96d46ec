// The timeline in the real window while the user drags across it, on a project of 10 hours:
// 7,200 segments, 500 markers, 200 clips and a few gaps, all drawn in Fit, while the preview
// plays its 7,200-entry playlist (one real 5 s segment, linked 7,200 times). The page measures
// its own work per pointer move (the move's handling, React's render and the track's style
// and layout) and the animation-frame intervals, for a drag of a clip's end (with the preview
// paused, and again while it plays) and a drag of the playhead; tests/e2e-window/
// timeline-drag.bench.js drives the window through WebKitWebDriver under Xvfb.
// Goal: p95 work per move under 16 ms.
#include "project/support/project_folder.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace tarvo;

constexpr double kFrameGoalMs = 16.0;

// One real 5 s H.264/AAC segment behind every segment file, and the playlist a recording of them
// leaves (each entry starts its own timestamps, hence a discontinuity before each).
bool give_segments_media(const testing::ProjectFolder& folder, const std::filesystem::path& scratch, int count) {
    const auto source = scratch / "source.ts";
    const std::string generate =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 -f lavfi -i sine=frequency=440 "
        "-t 5 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -f mpegts '" + source.string() + "'";
    if (std::system(generate.c_str()) != 0) return false;
    std::ofstream playlist(folder.recording() / "live.m3u8");
    playlist << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("segment_{:06}.ts", i);
        std::error_code ec;
        std::filesystem::remove(folder.recording() / name, ec);
        std::filesystem::create_hard_link(source, folder.recording() / name, ec);
        if (ec) return false;
        playlist << "#EXT-X-DISCONTINUITY\n#EXTINF:5.000000,\n" << name << "\n";
    }
    playlist << "#EXT-X-ENDLIST\n";
    return static_cast<bool>(playlist);
}

std::string run_window_bench(const std::filesystem::path& project) {
    const std::string command = std::string("'") + TARVO_SOURCE_DIR + "/tests/e2e-window/bench.sh' '" + TARVO_BINARY_DIR +
                                "/tarvo-e2e' '" + project.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string answer;
    char line[65536];
    // The program's own log lines may share the output: the measurements are the JSON line.
    while (fgets(line, sizeof line, pipe.get())) {
        if (std::string_view(line).starts_with("{\"drawn\"")) answer = line;
    }
    return answer;
}

void report(benchmark::State& state, const nlohmann::json& drag, const std::string& prefix) {
    state.counters[prefix + "work_p50_ms"] = drag["work"]["p50"].get<double>();
    state.counters[prefix + "work_p95_ms"] = drag["work"]["p95"].get<double>();
    state.counters[prefix + "work_max_ms"] = drag["work"]["max"].get<double>();
    state.counters[prefix + "frame_p95_ms"] = drag["frames"]["p95"].get<double>();
    state.counters[prefix + "dropped_frames"] = drag["droppedFrames"].get<double>();
    state.counters[prefix + "p95_goal_ratio"] = drag["work"]["p95"].get<double>() / kFrameGoalMs;
}

void BM_TimelineDragInWindow(benchmark::State& state) {
    testing::ScratchFolder scratch;
    testing::ProjectFolder folder{scratch.path(), "Timeline Benchmark"};
    const std::string session = folder.finished_session();
    folder.bulk_segments(session, 0, 7200, 0, 5000, 16);
    folder.bulk_markers(500, 71'000);
    folder.bulk_clips(200, 178'000, 30'000);
    for (int i = 1; i <= 5; ++i) folder.add_gap(i * 6'000'000, i * 6'000'000 + 4000);
    if (!give_segments_media(folder, scratch.path(), 7200)) {
        state.SkipWithError("could not make the segments' media with ffmpeg");
        return;
    }

    for (auto _ : state) {
        const std::string answer = run_window_bench(folder.root());
        auto measured = nlohmann::json::parse(answer, nullptr, false);
        if (!measured.is_object()) {
            state.SkipWithError("the window benchmark printed no measurements (see build/timeline-drag-bench.log)");
            return;
        }
        state.counters["clips_drawn"] = measured["drawn"]["clips"].get<double>();
        state.counters["markers_drawn"] = measured["drawn"]["markers"].get<double>();
        report(state, measured["clipDrag"], "clip_");
        report(state, measured["clipDragWhilePlaying"], "clip_playing_");
        report(state, measured["seekDrag"], "seek_");
    }
}

BENCHMARK(BM_TimelineDragInWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
