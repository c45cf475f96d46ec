// The timeline in the real window while the user drags across it, on a project of 10 hours:
// 7,200 segments, 500 markers, 200 clips and a few gaps, all drawn in Fit, while the preview
// plays its 7,200-entry playlist (one real 5 s segment, linked 7,200 times). The page measures
// its own work per pointer move (the move's handling, React's render and the track's style
// and layout) and the animation-frame intervals, for a drag of a clip's end (while the preview
// plays, and again with it paused) and a drag of the playhead, and the frames of the preview playing
// with no drag (the window's drawing of the video alone, under the drag while playing); tests/e2e-window/
// timeline-drag.bench.js drives the window through WebKitWebDriver under Xvfb.
//
// The window runs twice: on the machine as it is (the quiet figure; its load average is printed
// beside it, as other work on a shared machine shows in it), and again with one busy process per
// processor beside it (the loaded figure).
// Goals, on the quiet machine: a frame at least every 33 ms at the 95th percentile (at 60 Hz, no
// two frames in a row missed) for every drag; the page's own work per move under 16 ms at the
// 95th percentile.
//
// A second benchmark pans the zoomed timeline of a project of 24 hours (17,280 segments, 12 gaps,
// 200 notes and markers, 110 clips; one real 5 s segment behind every segment file), with the
// preview paused: the timeline at 1 h zoom, its overview's window dragged across the recording and
// back at 1280x800 and 1920x1080 (tests/e2e-window/timeline-pan.bench.js). The same frame goal; the
// work per move is printed beside it. It runs on the machine as it is, its load average beside it.
#include "project/support/project_folder.hpp"

#include "support/alternating.hpp"
#include "support/window_bench.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvo;
using bench::give_segments_media;
using bench::load_average;
using bench::run_window_bench;

constexpr double kFrameGoalMs = 33.0;
constexpr double kWorkGoalMs = 16.0;

// One busy process per processor for as long as the object lives: the loaded machine.
class BusyProcesses {
public:
    explicit BusyProcesses(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (const pid_t pid : children_) kill(pid, SIGKILL);
        for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    std::size_t count() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

void report(benchmark::State& state, const nlohmann::json& drag, const std::string& prefix) {
    state.counters[prefix + "work_p50_ms"] = drag["work"]["p50"].get<double>();
    state.counters[prefix + "work_p95_ms"] = drag["work"]["p95"].get<double>();
    state.counters[prefix + "work_max_ms"] = drag["work"]["max"].get<double>();
    state.counters[prefix + "frame_p95_ms"] = drag["frames"]["p95"].get<double>();
    state.counters[prefix + "dropped_frames"] = drag["droppedFrames"].get<double>();
    state.counters[prefix + "frame_goal_ratio"] = drag["frames"]["p95"].get<double>() / kFrameGoalMs;
    state.counters[prefix + "work_goal_ratio"] = drag["work"]["p95"].get<double>() / kWorkGoalMs;
}

// A figure of a run's drag, or "-" when that run measured nothing.
std::string figure(const nlohmann::json& drag, const char* group, const char* name) {
    if (!drag.is_object()) return "-";
    const auto& value = group ? drag[group][name] : drag[name];
    return value.is_number() ? fmt::format("{:.1f}", value.get<double>()) : "-";
}

// The frames of the preview playing with no drag: the floor under the drag while playing. In a window
// drawn without compositing every frame of the video is painted again by the page; a change elsewhere
// in the window in the same frame has WebKit paint and hand over the box around both.
void print_playing_alone(const nlohmann::json& quiet, const nlohmann::json& loaded) {
    if (!quiet.is_object()) return;
    fmt::print("{:<26} frame p95 {:6.1f} ms quiet, {:>6} ms loaded (no drag: the video's own drawing); dropped "
               "frames {} of {} quiet, {} of {} loaded\n",
               "preview playing alone", quiet["frames"]["p95"].get<double>(), figure(loaded, "frames", "p95"),
               quiet["droppedFrames"].get<int>(), quiet["frames"]["count"].get<int>(),
               figure(loaded, nullptr, "droppedFrames"), figure(loaded, "frames", "count"));
}

// One line per drag: the quiet figures and the loaded ones beside them, against the goals.
void print_drag(const char* name, const nlohmann::json& quiet, const nlohmann::json& loaded) {
    const double frame = quiet["frames"]["p95"].get<double>();
    const double work = quiet["work"]["p95"].get<double>();
    fmt::print("{:<26} frame p95 {:6.1f} ms quiet, {:>6} ms loaded (goal <= {:.0f} ms quiet, ratio {:.2f}: {}); "
               "dropped frames {} of {} quiet, {} of {} loaded; work per move p95 {:5.1f} ms quiet, {:>5} ms loaded "
               "(goal <= {:.0f} ms quiet: {}); the preview played {} s quiet, {} s loaded\n",
               name, frame, figure(loaded, "frames", "p95"), kFrameGoalMs, frame / kFrameGoalMs,
               bench::verdict(frame <= kFrameGoalMs), quiet["droppedFrames"].get<int>(),
               quiet["frames"]["count"].get<int>(), figure(loaded, nullptr, "droppedFrames"),
               figure(loaded, "frames", "count"), work, figure(loaded, "work", "p95"), kWorkGoalMs,
               bench::verdict(work <= kWorkGoalMs), figure(quiet, nullptr, "mediaAdvancedS"),
               figure(loaded, nullptr, "mediaAdvancedS"));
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

    // The drags store the ranges they leave: each run starts from the database as it was made.
    const auto database = folder.root() / "project.db";
    const auto pristine = scratch.path() / "pristine.db";
    std::filesystem::copy_file(database, pristine);
    const auto run_on_pristine_project = [&] {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            std::error_code ec;
            std::filesystem::remove(database.string() + suffix, ec);
        }
        std::filesystem::copy_file(pristine, database, std::filesystem::copy_options::overwrite_existing);
        return nlohmann::json::parse(run_window_bench(folder.root()), nullptr, false);
    };

    for (auto _ : state) {
        const double quiet_load = load_average();
        auto quiet = run_on_pristine_project();
        double loaded_load = -1;
        std::size_t busy = 0;
        nlohmann::json loaded;
        if (quiet.is_object()) {
            BusyProcesses load{std::max(1u, std::thread::hardware_concurrency())};
            busy = load.count();
            loaded = run_on_pristine_project();
            // The one-minute average has caught up with the added load by the end of the run.
            loaded_load = load_average();
        }
        if (!quiet.is_object()) {
            state.SkipWithError("the window benchmark printed no measurements (see build/timeline-drag-bench.log)");
            return;
        }
        // A loaded run may fail where the quiet one did not (the preview may not start in time): the
        // quiet figures are printed all the same.
        const nlohmann::json nothing;
        const auto& loaded_drag = [&](const char* name) -> const nlohmann::json& {
            return loaded.is_object() ? loaded[name] : nothing;
        };
        state.counters["clips_drawn"] = quiet["drawn"]["clips"].get<double>();
        state.counters["markers_drawn"] = quiet["drawn"]["markers"].get<double>();
        report(state, quiet["clipDrag"], "clip_");
        report(state, quiet["clipDragWhilePlaying"], "clip_playing_");
        report(state, quiet["seekDrag"], "seek_");
        if (loaded.is_object()) report(state, loaded["clipDragWhilePlaying"], "loaded_clip_playing_");
        if (quiet["playingAlone"].is_object()) state.counters["playing_alone_frame_p95_ms"] = quiet["playingAlone"]["frames"]["p95"].get<double>();
        fmt::print("timeline drags over {} clips and {} markers in Fit; quiet: load average {:.1f}; loaded: {} busy "
                   "processes added, load average {:.1f}\n",
                   quiet["drawn"]["clips"].get<int>(), quiet["drawn"]["markers"].get<int>(), quiet_load, busy,
                   loaded_load);
        if (!loaded.is_object()) fmt::print("the loaded run measured nothing (see build/timeline-drag-bench.log)\n");
        print_playing_alone(quiet["playingAlone"], loaded_drag("playingAlone"));
        print_drag("clip end, preview playing", quiet["clipDragWhilePlaying"], loaded_drag("clipDragWhilePlaying"));
        print_drag("clip end, preview paused", quiet["clipDrag"], loaded_drag("clipDrag"));
        print_drag("playhead", quiet["seekDrag"], loaded_drag("seekDrag"));
    }
}

BENCHMARK(BM_TimelineDragInWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One pan's line: its frames against the goal, and the page's work per move.
void print_pan(const std::string& name, const nlohmann::json& pan) {
    const double frame = pan["frames"]["p95"].get<double>();
    fmt::print("{:<26} frame p50 {:6.1f} ms, p95 {:6.1f} ms (goal <= {:.0f} ms, ratio {:.2f}: {}); dropped frames {} of "
               "{}; work per move p50 {:5.1f} ms, p95 {:5.1f} ms; processor per move {:5.1f} ms web process, {:4.1f} ms "
               "program\n",
               name, pan["frames"]["p50"].get<double>(), frame, kFrameGoalMs, frame / kFrameGoalMs,
               bench::verdict(frame <= kFrameGoalMs), pan["droppedFrames"].get<int>(), pan["frames"]["count"].get<int>(),
               pan["work"]["p50"].get<double>(), pan["work"]["p95"].get<double>(), pan["webCpuMsPerMove"].get<double>(),
               pan["programCpuMsPerMove"].get<double>());
}

void BM_TimelinePanInWindow24h(benchmark::State& state) {
    testing::ScratchFolder scratch;
    // TARVO_BENCH_KEEP_PROJECT names an empty folder where the project is made and left, for a
    // profile of the same window (tests/e2e-window/timeline-drag.profile.js).
    const char* keep = std::getenv("TARVO_BENCH_KEEP_PROJECT");
    const std::filesystem::path parent = keep && *keep ? std::filesystem::path(keep) : scratch.path();
    testing::ProjectFolder folder{parent, "Day Benchmark"};
    const std::string session = folder.finished_session();
    constexpr int kSegments = 17'280;
    folder.bulk_segments(session, 0, kSegments, 0, 5000, 16);
    // A note or marker every 7.2 minutes, a clip of 30 s every 13 minutes, a gap every 2 hours.
    folder.bulk_markers(200, 432'000);
    folder.bulk_clips(110, 785'000, 30'000);
    for (int i = 1; i <= 12; ++i) folder.add_gap(i * 7'150'000, i * 7'150'000 + 4000);
    if (!give_segments_media(folder, parent, kSegments)) {
        state.SkipWithError("could not make the segments' media with ffmpeg");
        return;
    }

    for (auto _ : state) {
        const double load = load_average();
        const auto measured = nlohmann::json::parse(run_window_bench(folder.root(), "timeline-pan.bench.js"), nullptr, false);
        if (!measured.is_object()) {
            state.SkipWithError("the window benchmark printed no measurements (see build/timeline-pan-bench.log)");
            return;
        }
        fmt::print("pan of the timeline at 1 h zoom over 24 h ({} segments, {} notes and markers, {} clips), preview "
                   "paused; load average {:.1f} before, {:.1f} after\n",
                   kSegments, measured["project"]["notes"].get<int>(), measured["project"]["clips"].get<int>(), load,
                   load_average());
        for (const auto& size : measured["pan"]) {
            const std::string name = size["size"].get<std::string>();
            print_pan(name + ", to the left", size["left"]);
            print_pan(name + ", to the right", size["right"]);
            state.counters[name + "_frame_p95_ms"] = std::max(size["right"]["frames"]["p95"].get<double>(), size["left"]["frames"]["p95"].get<double>());
            fmt::print("{:<26} the ruler from {} to {} and back to {}\n", "", size["shown"][0]["start"].get<std::string>(),
                       size["shown"][1]["start"].get<std::string>(), size["shown"][2]["start"].get<std::string>());
        }
    }
}

BENCHMARK(BM_TimelinePanInWindow24h)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
