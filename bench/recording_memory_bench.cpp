// What a long recording keeps in memory: the program's resident size after 1,000 and after
// 4,000 segments, each indexed by a real indexing pass (its row inserted, "segment-completed"
// and the recording state sent after it) whose events go through the window's event queue to
// a real web view, as in the program with its window open (under Xvfb when there is no
// display; the view shows no page, which changes nothing the program keeps). After every
// segment the window's part is done as its page does it: the project's snapshot is built and
// the live playlist read from the preview server, on the runtime's threads as requests land,
// on the program's default runtime (a worker per core and its blocking pool):
// every thread that allocates gets an arena of the allocator's, and what an arena keeps after
// its frees is what grows. Four thousand segments are over 5 hours of a live channel; to index
// them in minutes the segments are tiny files and FFprobe is a stand-in that prints the packet
// listing the real FFprobe gave for a 6 s 1280x720 60 fps segment, so every pass reads, parses
// and drops as much as with the real tool. Goal: flat, the growth from 1,000 to 4,000
// segments under 1 KB per segment (what a recording must keep, such as the indexed file
// names, is a few dozen bytes a segment); 1 MB an hour of recording is about 1.4 KB a
// segment of 5 s. The allocator's own figures (in use, and free but resident in its arenas) are
// printed beside.
#include "database/segments.hpp"
#include "lib/app_handle.hpp"
#include "preview/preview_server.hpp"
#include "project/project_snapshot.hpp"
#include "project/segment_length.hpp"
#include "recording/segment_indexing.hpp"
#include "runtime/heap.hpp"
#include "runtime/runtime.hpp"
#include "shell/main_window.hpp"
#include "shell/window_event_sink.hpp"
#include "support/bench_project.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <gtk/gtk.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tarvo::bench::BenchProject;
using tarvo::bench::segment_name;

BenchProject make_project(const fs::path& root) {
    return tarvo::bench::make_project(root, {"55555555-5555-4555-8555-555555555555", "Memory", "memory"});
}

// The process's anonymous resident memory (its heaps and stacks): the pages of the program's
// and libraries' files also count in its resident size, and come and go with the machine's
// memory pressure.
double resident_mb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
    }
    return 0;
}

// The allocator's bytes in use and its free bytes still resident, in MB.
struct HeapFigures {
    double in_use_mb = 0;
    double free_mb = 0;
};
HeapFigures heap_figures() {
    const struct mallinfo2 info = ::mallinfo2();
    return {static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0),
            static_cast<double>(info.fordblks) / (1024.0 * 1024.0)};
}

// GET of `url` (http://127.0.0.1:port/path) as the page's player asks for it; false when no
// "200" came back whole.
bool http_get(const std::string& url) {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (url.rfind(kPrefix, 0) != 0) return false;
    const std::size_t slash = url.find('/', kPrefix.size());
    const int port = std::stoi(url.substr(kPrefix.size(), slash - kPrefix.size()));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

void resident_memory(benchmark::State& state) {
    constexpr int kFirst = 100;
    constexpr int kThousand = 1000;
    constexpr int kLast = 4000;
    constexpr double kGoalKbPerSegment = 1.0;
    for (auto _ : state) {
        tarvo::testing::TempDir dir("bench-recording-memory");
        const BenchProject bench = make_project(dir.path() / "Memory");
        const fs::path recording = bench.project.root_dir / "recording";

        // The real listing of a live-sized segment, printed by the stand-in FFprobe.
        const fs::path media = dir.path() / "source.ts";
        const fs::path listing = dir.path() / "listing.csv";
        const bool generated = tarvo::bench::generate_media(
            media, "-f lavfi -i testsrc2=size=1280x720:rate=60 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                   "-t 6 -c:v libx264 -preset ultrafast -bf 2 -g 120 -c:a aac");
        std::string probe = "ffprobe";
        for (const std::string& arg : tarvo::segment_packet_probe_arguments(media)) probe += " '" + arg + "'";
        if (!generated || std::system((probe + " > '" + listing.string() + "'").c_str()) != 0) {
            state.SkipWithError("ffmpeg could not generate the media");
            return;
        }
        const fs::path tools_dir = dir.path() / "tools";
        fs::create_directories(tools_dir);
        std::ofstream(tools_dir / "ffprobe") << "#!/bin/sh\nexec cat '" << listing.string() << "'\n";
        fs::permissions(tools_dir / "ffprobe", fs::perms::owner_all);
        auto tools = std::make_shared<const tarvo::ToolPaths>(tarvo::ToolPaths{{tools_dir}});

        // The window, its web view and the queue that hands it the events, on this (the main) thread.
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        auto window = std::make_unique<tarvo::shell::MainWindow>(context, tarvo::shell::MainWindow::Hooks{}, false);
        auto sink = std::make_shared<tarvo::shell::WindowEventSink>();
        sink->attach([&window](const std::string& name, const std::string& payload) {
            window->deliver_event(name, payload);
        });
        const auto deliver_pending = [] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        };

        // The program's own runtime: as many workers as cores, its blocking pool.
        tarvo::Runtime runtime;
        const tarvo::AppHandle app(nullptr, sink, &runtime);
        auto preview = tarvo::block_on(runtime.new_strand(), tarvo::start_preview_server(runtime));
        if (!preview.ok()) {
            state.SkipWithError("the preview server did not start");
            return;
        }
        // The page's requests after a segment: the snapshot, then the playlist it names.
        const auto page_requests = [&]() -> bool {
            auto snapshot = tarvo::block_on(runtime.new_strand(),
                                            tarvo::build_project_snapshot(bench.project, *preview, false));
            return snapshot.ok() && (snapshot->preview_url.empty() || http_get(snapshot->preview_url));
        };
        const auto carried = std::make_shared<tarvo::IndexingState>();
        std::ofstream playlist(recording / "live.m3u8", std::ios::binary);
        playlist << "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n";
        playlist.flush();
        bool failed = false;
        double first = 0, thousand = 0;
        HeapFigures heap_thousand;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kLast && !failed; ++n) {
            // The segmenter's way: the file first, then its entry (appended, as FFmpeg's list
            // grows; the pass reads only what is new).
            const std::string name = segment_name(n);
            std::ofstream(recording / name, std::ios::binary) << std::string(188 * 4, 'G');
            playlist << fmt::format("#EXTINF:{:.6f},\n{}\n", n % 2 == 0 ? 6.0 : 4.0, name);
            playlist.flush();
            auto indexed = tarvo::block_on(runtime.new_strand(),
                                           tarvo::index_completed_segments(app, bench.project, bench.session_id, tools,
                                                                           nullptr, nullptr, carried));
            failed = !indexed.ok() || !page_requests();
            deliver_pending();
            if (n + 1 == kFirst) first = resident_mb();
            if (n + 1 == kThousand) {
                thousand = resident_mb();
                heap_thousand = heap_figures();
            }
        }
        if (failed) {
            state.SkipWithError("an indexing pass failed");
            return;
        }
        const double last = resident_mb();
        const HeapFigures heap_last = heap_figures();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        runtime.shutdown();
        sink->detach();
        window.reset();
        g_object_unref(context);
        const double per_segment_kb = (last - thousand) * 1024.0 / (kLast - kThousand);
        fmt::print("the allocator after {} segments: {:.1f} MB in use, {:.1f} MB free in its arenas; after {}: {:.1f} "
                   "MB in use, {:.1f} MB free\n",
                   kThousand, heap_thousand.in_use_mb, heap_thousand.free_mb, kLast,
                   heap_last.in_use_mb, heap_last.free_mb);
        state.counters["rss_100_mb"] = first;
        state.counters["rss_1000_mb"] = thousand;
        state.counters["rss_last_mb"] = last;
        state.counters["kb_per_segment"] = per_segment_kb;
        state.counters["goal_ratio"] = per_segment_kb / kGoalKbPerSegment;
        fmt::print("anonymous resident memory while indexing: {:.1f} MB after {} segments, {:.1f} MB after {}, {:.1f} MB after "
                   "{} ({:.0f} s); from {} to {}: {:.2f} KB per segment (goal < {:.0f} KB: {:.2f} of it, {})\n",
                   first, kFirst, thousand, kThousand, last, kLast, seconds, kThousand, kLast,
                   per_segment_kb, kGoalKbPerSegment, per_segment_kb / kGoalKbPerSegment,
                   per_segment_kb < kGoalKbPerSegment ? "met" : "NOT met");
    }
}

BENCHMARK(resident_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The window needs a display: without one, the same run under a virtual one.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::vector<char*> again{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
        for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
        again.push_back(nullptr);
        ::execvp("xvfb-run", again.data());
        std::perror("xvfb-run");
        return 1;
    }
    gtk_init(&argc, &argv);
    // As the program does at start-up.
    tarvo::retain_freed_heap();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
