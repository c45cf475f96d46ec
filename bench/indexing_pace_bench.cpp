// How indexing keeps pace with the recording, quiet and on a busy machine.
//  - segment pass: one indexing pass that finds one new 6 s segment (1280x720 at 60 fps with
//    B-frames and 48 kHz AAC, as a live channel sends, its data just written and not yet on
//    the disk), as the recording runs it: FFprobe over every packet, the file and its folder
//    flushed, the row inserted and announced. Beside it, in turns: the plain FFprobe command
//    with the same arguments started by posix_spawn (the anchor: the tool alone), the
//    program's own probe of the segment, and the flush of the segment's data alone. The
//    process holds as much memory as the program with its window does (190 MB), since
//    starting a child can cost in proportion to it. Then the same with two busy loops per
//    core. Figures: medians of wall time and of the tools' CPU time; the pass over the anchor.
//    A segment comes every 6 s (4 s, every second one): a pass must stay far below that.
#include "database/segments.hpp"
#include "lib/app_handle.hpp"
#include "project/segment_length.hpp"
#include "recording/segment_indexing.hpp"
#include "runtime/heap.hpp"
#include "runtime/runtime.hpp"
#include "support/alternating.hpp"
#include "support/bench_project.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class DroppedEvents final : public tarvo::EventSink {
public:
    void emit(std::string, std::string) override {}
};

using tarvo::bench::BenchProject;
using tarvo::bench::segment_name;

BenchProject make_project(const fs::path& root) {
    return tarvo::bench::make_project(root, {"44444444-4444-4444-8444-444444444444", "Pace", "pace"});
}

// A copy of the media whose data is still only in memory, as FFmpeg leaves a finished segment.
void fresh_copy(const fs::path& media, const fs::path& to) {
    const fs::path temporary = to.string() + ".tmp";
    fs::copy_file(media, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, to);
}

// Runs the command and waits for it; posix_spawn, as a small launcher would.
int run_plain(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double children_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// A timing whose CPU figure is the tools' (the reaped children's) CPU time.
template <typename Call>
tarvo::bench::Timing timed(Call&& call) {
    const double cpu_start = children_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    call();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            children_cpu_ms() - cpu_start};
}

// Two busy loops per core while alive, each a process of its own.
class BusyLoops {
public:
    BusyLoops() {
        const unsigned loops = 2 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < loops; ++i) {
            char sh[] = "/bin/sh", c[] = "-c", loop[] = "while :; do :; done";
            char* argv[] = {sh, c, loop, nullptr};
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

void segment_pass(benchmark::State& state) {
    constexpr std::size_t kBallastBytes = 190u << 20;
    constexpr int kQuietRounds = 9;
    constexpr int kLoadedRounds = 5;
    constexpr double kSegmentMs = 6000.0;
    for (auto _ : state) {
        tarvo::testing::TempDir dir("bench-indexing-pace");
        const BenchProject bench = make_project(dir.path() / "Pace");
        const fs::path recording = bench.project.root_dir / "recording";
        const fs::path media = dir.path() / "source.ts";
        if (!tarvo::bench::generate_media(
                media, "-f lavfi -i testsrc2=size=1280x720:rate=60 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 6 -c:v libx264 -preset ultrafast -bf 2 -g 120 -b:v 4M -c:a aac -b:a 160k")) {
            state.SkipWithError("ffmpeg could not generate the media");
            return;
        }
        // The program's resident memory with its window open, touched.
        std::unique_ptr<char[]> ballast(new char[kBallastBytes]);
        std::memset(ballast.get(), 1, kBallastBytes);
        benchmark::DoNotOptimize(ballast.get());

        tarvo::Runtime runtime(2, 2);
        const tarvo::AppHandle app(nullptr, std::make_shared<DroppedEvents>(), &runtime);
        auto tools = std::make_shared<const tarvo::ToolPaths>();
        const auto carried = std::make_shared<tarvo::IndexingState>();
        std::string playlist = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                               "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n";
        int next = 0;
        bool failed = false;
        const fs::path spare = dir.path() / "spare.ts";
        std::vector<double> measuring_ms, placing_ms;

        const std::function<tarvo::bench::Timing()> pass = [&] {
            const std::string name = segment_name(next++);
            fresh_copy(media, recording / name);
            playlist += fmt::format("#EXTINF:6.000000,\n{}\n", name);
            std::ofstream(recording / "live.m3u8.tmp", std::ios::binary) << playlist;
            fs::rename(recording / "live.m3u8.tmp", recording / "live.m3u8");
            // The pass's two halves, as index_completed_segments runs them, each timed.
            return timed([&] {
                const auto start = std::chrono::steady_clock::now();
                tarvo::MeasuredSegments measured =
                    tarvo::block_on(runtime.new_strand(), tarvo::measure_new_segments(bench.project, tools, *carried));
                const auto between = std::chrono::steady_clock::now();
                const tarvo::PlacedSegments placed = tarvo::place_segments(bench.project, bench.session_id,
                                                                           measured.segments, &app, nullptr, *carried);
                placing_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - between).count());
                measuring_ms.push_back(std::chrono::duration<double, std::milli>(between - start).count());
                failed = failed || measured.error || placed.error || placed.rows.size() != 1;
            });
        };
        const std::function<tarvo::bench::Timing()> plain = [&] {
            fresh_copy(media, spare);
            std::vector<std::string> args{"ffprobe"};
            for (std::string& arg : tarvo::segment_packet_probe_arguments(spare)) args.push_back(std::move(arg));
            return timed([&] { failed = failed || run_plain(args) != 0; });
        };
        const std::function<tarvo::bench::Timing()> probe = [&] {
            fresh_copy(media, spare);
            return timed([&] {
                const tarvo::SegmentProbe probed = tarvo::block_on(
                    runtime.new_strand(), tarvo::probe_segment(tools, spare, tarvo::SegmentEnd::EarliestStream));
                failed = failed || probed.kind != tarvo::SegmentProbe::Kind::Measured;
            });
        };
        const std::function<tarvo::bench::Timing()> flush = [&] {
            fresh_copy(media, spare);
            return timed([&] {
                const int fd = ::open(spare.c_str(), O_RDONLY | O_CLOEXEC);
                failed = failed || fd < 0 || ::fsync(fd) != 0;
                if (fd >= 0) ::close(fd);
            });
        };

        const auto report = [&](const char* setting, int rounds) {
            measuring_ms.clear();
            placing_ms.clear();
            const auto figures = tarvo::bench::alternate(rounds, {pass, plain, probe, flush});
            const tarvo::bench::Timing p = tarvo::bench::median(figures[0]);
            const tarvo::bench::Timing a = tarvo::bench::median(figures[1]);
            const tarvo::bench::Timing q = tarvo::bench::median(figures[2]);
            const tarvo::bench::Timing f = tarvo::bench::median(figures[3]);
            const double measuring = tarvo::bench::median(measuring_ms);
            const double placing = tarvo::bench::median(placing_ms);
            fmt::print("{}: indexing pass of one new 6 s segment: median {:.0f} ms ({:.1f} % of the segment's "
                       "length; FFprobe CPU {:.0f} ms), of which measuring (FFprobe, flushes) {:.0f} ms and placing "
                       "(row, events) {:.0f} ms; plain FFprobe (anchor) {:.0f} ms (CPU {:.0f} ms); the program's "
                       "probe {:.0f} ms; the segment's flush {:.0f} ms; pass over anchor {:.2f}\n",
                       setting, p.wall_ms, 100.0 * p.wall_ms / kSegmentMs, p.cpu_ms, measuring, placing, a.wall_ms,
                       a.cpu_ms, q.wall_ms, f.wall_ms, p.wall_ms / std::max(a.wall_ms, 1e-6));
            const std::string prefix = std::string(setting).substr(0, std::string(setting).find(' '));
            state.counters[prefix + "_pass_ms"] = p.wall_ms;
            state.counters[prefix + "_anchor_ms"] = a.wall_ms;
            state.counters[prefix + "_probe_ms"] = q.wall_ms;
            state.counters[prefix + "_flush_ms"] = f.wall_ms;
            state.counters[prefix + "_placing_ms"] = placing;
            state.counters[prefix + "_anchor_ratio"] = p.wall_ms / std::max(a.wall_ms, 1e-6);
        };
        pass();  // unmeasured: the first pass reads the database's rows
        report("quiet", kQuietRounds);
        {
            const BusyLoops loops;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            report(fmt::format("loaded ({} busy loops)", loops.count()).c_str(), kLoadedRounds);
        }
        runtime.shutdown();
        if (failed) state.SkipWithError("a pass, probe or flush failed");
    }
}

BENCHMARK(segment_pass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start-up.
    tarvo::retain_freed_heap();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
