// A recording on a far network share: the storage folder mounted through the FUSE passthrough
// with a delay before every call (a round trip each), 60 s recorded with a snapshot every 10 s.
// Prints the file-system calls that reached the share for Start, per indexed segment (FFmpeg's
// own writes of the media included) and per snapshot, and the times. Goal: Start within 20 s,
// indexing p95 within 5 s, a snapshot within 3 s, Stop within 15 s. TARVO_BENCH_DRIVER names
// another headless driver to measure; TARVO_BENCH_SHARE_TRACE names a file that gets every call
// with its path (the delay in milliseconds is added to the name).
//
// Measured here (8 cores shared, load about 17), 50 ms a call, before and after the reads of
// one answer became one read transaction, a new file's schema one commit and the session's
// start one commit: Start 32.7 s / 708 calls -> 16.9 s / 342; a snapshot 3.55 s / 188 calls
// -> 2.38 s / 99; indexing lag p50 17.4 s -> 9.9 s, p95 19.1 s -> 17.8 s, 292 -> 285 calls a
// segment; Stop 43.8 s -> 36.7 s. Then (load 8 to 40, so the times vary twofold from run to
// run) with the journal emptied by each commit on a share, a pass's rows and reads in one
// transaction and the full recording's sources looked at four at a time: 253 to 260 calls a
// segment -> 204 to 214 (at equal segment counts), a snapshot 62 to 91 calls -> 23 to 26 and
// 1.6 to 2.2 s -> 0.7 to 0.9 s, lag p95 13.2 s -> 8.3 to 11.1 s, Stop 31.5 to 33.3 s -> 17.8
// to 28.9 s. What a pass waits for now: FFprobe's start (1 to 3 s on a loaded machine, no
// file-system call in it), its reads, the segment's flush, and the commit, which writes the
// journal page by page (three writes a page) and syncs it twice. Stop waits for the pass under
// way, the last pass, the session's end, and the full recording's queueing (its sources' rows
// in one commit). Then (load 31 to 49) with the journal's writes gathered into a few and a pass
// that indexed something followed at once: journal writes 33 to 36 a segment -> 16, lag p50
// 6.9 to 8.5 s -> 5.0 to 5.4 s, p95 9.0 to 9.9 s -> 5.8 to 6.5 s, Stop 22.2 to 26.3 s -> 12.0
// to 12.1 s, Start 17.2 to 19.2 s -> 11.7 to 11.9 s. What a segment waits for now: the tick
// after its playlist (0 to 0.75 s), the look (about 0.3 s), FFprobe's start, where the child
// closes the program's open share files at its exec (a round trip each), and the commit (about
// 24 calls, four of them syncs). Then (load 10 to 25) with a pass started as soon as the
// playlist is replaced, each row written once its segment is measured, and each segment measured
// and flushed as FFmpeg renames it into the folder, before the playlist lists it: at 50 ms a
// call lag p50 3.9 to 4.8 s -> 3.0 to 3.2 s, p95 5.7 to 6.8 s -> 3.4 to 3.5 s; at 100 ms p50 8.0
// to 8.2 s -> 6.2 to 6.8 s, p95 8.9 to 9.2 s -> 9.4 to 9.8 s (the one slow segment of a run is
// a commit that waits for a snapshot's read transaction to end). What a segment waits for now at
// 100 ms: FFmpeg's playlist (about 1.1 s after the segment), the look (0.2 to 0.4 s) and the
// commit (about 2.5 s). Then (load 15 to 30, the bench on cores 6-7, lags still from Start's
// answer) with each lag counted from when its event arrived (the loop that polls sat in a
// snapshot's call meanwhile), a commit that
// waits for a snapshot's reads instead of rolling its rows back for the next pass to write again,
// a journal's header written with its page records, and a replaced playlist read without a look
// first: at 100 ms a call lag p50 6.6 s -> 6.0 s, p95 10.5 s -> 6.3 s (the slow one was a
// commit rolled back behind a snapshot), 126 -> 125 calls a segment; at 50 ms p50 3.1 -> 3.2 s,
// p95 3.7 -> 4.2 s, snapshots 0.46 -> 0.86 s, Stop 10.0 -> 9.7 s. What a segment waits for now
// at 100 ms: FFmpeg's segment and playlist (about 2.8 s from the media's end), the look (about
// 0.5 s) and the commit (about 2.3 s, some 23 calls, four of them syncs).
// Then (load 3 to 30; lag now counted from the "recording" state) at 100
// ms a call, with the recording task's session, log header and reserve off Start's answer, the
// full recording's source list made off the queueing's thread, a stop's last rows written in
// the session's closing commit and the periodic passes ended at the stop's signal: Start 22.3
// to 23.2 s / 250 calls -> 16.3 to 16.6 s / 179; Stop 21.5 to 23.3 s -> 18.1 s; lag p50 6.7
// to 7.0 s -> 6.5 to 7.8 s. What Stop waits for now: FFmpeg's tail and the last measure (about
// 4.9 s), the one closing commit (3 s), the log and the figures (1.1 s), the full recording's
// queueing (7.3 s: a read, the sources' headers four at a time, two read transactions and a
// commit) and the snapshot (1.4 s).
// Then (load 1 to 3 before, 4 to 9 after) with a connection's journal kept open between its
// transactions on a share (no open, owner change, folder sync and close each commit), the
// pass's playlist and entries looked up through the held recording folder, the database's
// files asked about while the playlist is read, and a write given the kept connection that
// wrote last (the others read every page again): calls from FFmpeg's playlist to the row's
// event about 38 -> 26 to 30, calls a segment 136 -> 125 to 127; at 100 ms a call lag p50
// 6.5 s -> 5.5 to 5.7 s, p95 6.7 s -> 6.4 to 7.2 s (four runs); at 50 ms p50 3.2 s -> 2.7 to
// 2.8 s, p95 3.5 to 4.2 s -> 3.2 s, Stop 7.6 s -> 7.2 s (at 100 ms 17.1 s -> 15.7 to 16.4 s;
// the slowest snapshot at 100 ms 3.2 s before and after). The slowest segment of a run at 100 ms
// is one whose row met a snapshot: its commit waits for the snapshot's reads, and the snapshot
// may hold the connection that wrote last, so that the write reads its pages again and opens
// a journal of its own (up to 1.5 s more). What a segment waits for otherwise at 100 ms:
// FFmpeg's segment and playlist (about 2.6 s from the media's end), the pass's reading (six
// calls: the folder's attributes, the playlist's open, attributes, read and close, the entry's
// look), the transaction's start (three to five: the database's change counter and size,
// whether a WAL is there, the folders above it when the system's answers for them are a second
// old) and the commit (sixteen: the journal's header and pages, its sync, its count and sync,
// five page writes, the database's sync, the journal emptied, its attributes and sync).
// Then (load 1 to 11; the bench on cores 6-7; measured before the journal kept open above) with
// the full recording queued from the rows the closing commit read, its row written in that same
// commit (its reads and the choice of its file with it), the segment files looked at by the build
// when it runs instead of while Stop waits, and the reserve's unlink, the log's line and the
// figures off the runtime threads (the log's line beside the queueing, the figures read in the
// closing commit): at 100 ms a call Stop 16.6 s -> 10.6 to 10.7 s (13.5 to 14.2 s with the
// queueing's own commit still apart), at 50 ms 7.6 s -> 5.1 s. What Stop waits for now at 100
// ms: the pass under way and FFmpeg's tail (about 3 s), the reserve's unlink (0.3 s), the last
// measure (1.3 s), the one closing commit (4.1 s: the rows, the session's end, the queued build)
// and the snapshot (0.9 s, beside the log's line and the build's first looks). With both (load
// 3 to 9): at 50 ms Stop 4.7 s, at 100 ms 10.8 to 11.4 s; the snapshots at 100 ms 0.67 to 3.22 s,
// the slow ones a read that met a pass's commit, was answered busy, and began again on a newly
// opened connection (its open and path lookups a few round trips more).
// Needs root and /dev/fuse; skipped otherwise.
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "support/fake_streamlink.hpp"
#include "support/share_mount.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvo::testing::HeadlessDriver;
using tarvo::testing::json;
using tarvo::testing::ShareMount;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::string by_kind(const ShareMount::Counts& counts, double per) {
    static constexpr const char* kNames[] = {"getattr", "readdir", "open",  "create", "read",   "write",
                                             "fsync",   "release", "unlink", "rename", "mkdir",  "rmdir",
                                             "statfs",  "truncate", "fallocate", "other"};
    std::string text;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        text += fmt::format("{}{} {:.1f}", text.empty() ? "" : ", ", kNames[i], static_cast<double>(counts[i]) / per);
    }
    return text;
}

ShareMount::Counts minus(const ShareMount::Counts& after, const ShareMount::Counts& before) {
    ShareMount::Counts d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = after[i] - before[i];
    return d;
}

void share_folder(benchmark::State& state) {
    const int delay_ms = static_cast<int>(state.range(0));
    const char* custom = std::getenv("TARVO_BENCH_DRIVER");
    const std::string binary =
        custom != nullptr && *custom != '\0' ? custom : tarvo::testing::default_driver_binary(false);
    for (auto _ : state) {
        tarvo::testing::TempDir server("share-bench");
        const char* trace = std::getenv("TARVO_BENCH_SHARE_TRACE");
        const auto mounted_at = Clock::now();
        ShareMount share(server.path(),
                         {.delay_ms = delay_ms,
                          .trace = trace != nullptr && *trace != '\0' ? fmt::format("{}.{}", trace, delay_ms) : ""});
        if (!share.mounted()) {
            state.SkipWithError(share.why().c_str());
            return;
        }
        std::vector<double> arrived_at;  // each row event, in seconds since the mount (the trace's clock)
        std::vector<double> snapshot_at;  // each snapshot's call, so
        tarvo::testing::FakeStreamlink fake("share-bench", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
        HeadlessDriver driver({.binary = binary});

        const auto before_start = share.calls();
        const auto start_at = Clock::now();
        const auto started = driver.call("start_recording", tarvo::testing::start_args(share.path(), "Show"), 600s);
        const auto started_at = Clock::now();
        const auto after_start = share.calls();
        if (!started.ok) {
            state.SkipWithError(("start_recording: " + started.error).c_str());
            return;
        }

        // Indexing lag: a segment's row event against the moment its media ended, taking the
        // recording's "recording" state as the stream's beginning (it comes before Streamlink is
        // started, so the lag is a little high). Start answers before the recording task has
        // begun its session: its answer is no anchor.
        (void)driver.wait_for(
            [](const std::vector<json>& lines) {
                return std::any_of(lines.begin(), lines.end(), [](const json& line) {
                    return line.value("event", "") == "recording-update" && line.contains("payload") &&
                           line["payload"].is_object() && line["payload"].value("status", "") == "recording";
                });
            },
            120s);
        const auto streaming_at = Clock::now();
        std::vector<double> lags;
        std::vector<double> snapshots;
        ShareMount::Counts snapshot_calls{};
        auto next_snapshot = Clock::now() + 10s;
        const auto stop_at = streaming_at + 60s;
        while (Clock::now() < stop_at) {
            // Each event as it arrived, not as this loop saw it: a snapshot's call holds the loop.
            const auto lines = driver.lines();
            const auto arrivals = driver.arrival_times();
            std::size_t counted = 0;
            for (std::size_t i = 0; i < lines.size() && i < arrivals.size(); ++i) {
                if (!lines[i].contains("event") || lines[i]["event"] != "segment-completed") continue;
                if (counted++ < lags.size()) continue;
                const json& payload = lines[i]["payload"];
                const double media_end =
                    static_cast<double>(payload["timelineStartMs"].get<std::int64_t>() +
                                        payload["durationMs"].get<std::int64_t>()) / 1000.0;
                lags.push_back(seconds_between(streaming_at, arrivals[i]) - media_end);
                arrived_at.push_back(seconds_between(mounted_at, arrivals[i]));
            }
            if (Clock::now() >= next_snapshot) {
                const auto before = share.calls();
                const auto asked = Clock::now();
                (void)driver.call("get_project_snapshot", json::object(), 120s);
                snapshots.push_back(seconds_between(asked, Clock::now()));
                snapshot_at.push_back(seconds_between(mounted_at, asked));
                const auto taken = minus(share.calls(), before);
                for (std::size_t i = 0; i < taken.size(); ++i) snapshot_calls[i] += taken[i];
                next_snapshot += 10s;
            }
            std::this_thread::sleep_for(100ms);
        }
        const auto recorded_calls = minus(share.calls(), after_start);
        const std::size_t indexed = driver.events("segment-completed").size();
        const auto stop_asked = Clock::now();
        const auto stopped = driver.call("stop_recording", json::object(), 600s);
        const double stop_s = seconds_between(stop_asked, Clock::now());
        const auto stop_answered = Clock::now();
        driver.finish();

        const auto start_calls = minus(after_start, before_start);
        const double start_s = seconds_between(start_at, started_at);
        const double p95 = percentile(lags, 0.95);
        const double snapshot_max = snapshots.empty() ? 0 : *std::max_element(snapshots.begin(), snapshots.end());
        const double per_segment = std::max<double>(1, static_cast<double>(indexed));
        const double per_snapshot = std::max<double>(1, static_cast<double>(snapshots.size()));
        const bool held = stopped.ok && start_s <= 20 && p95 <= 5 && snapshot_max <= 3 && stop_s <= 15;
        state.counters["start_calls"] = static_cast<double>(ShareMount::total(start_calls));
        state.counters["calls_per_segment"] = static_cast<double>(ShareMount::total(recorded_calls)) / per_segment;
        state.counters["calls_per_snapshot"] = static_cast<double>(ShareMount::total(snapshot_calls)) / per_snapshot;
        state.counters["start_s"] = start_s;
        state.counters["index_p95_s"] = p95;
        state.counters["snapshot_max_s"] = snapshot_max;
        state.counters["stop_s"] = stop_s;
        fmt::print("share with {} ms per call, 60 s recorded:\n", delay_ms);
        fmt::print("  Start {:.1f} s (goal 20 s: {:.2f}), {} calls ({})\n", start_s, start_s / 20,
                   ShareMount::total(start_calls), by_kind(start_calls, 1));
        fmt::print("  {} segments indexed, lag p50 {:.1f} s, p95 {:.1f} s (goal 5 s: {:.2f}); {:.1f} calls a segment "
                   "({})\n",
                   indexed, percentile(lags, 0.5), p95, p95 / 5,
                   static_cast<double>(ShareMount::total(recorded_calls)) / per_segment,
                   by_kind(recorded_calls, per_segment));
        std::string each;
        for (double lag : lags) each += fmt::format("{}{:.1f}", each.empty() ? "" : " ", lag);
        fmt::print("  lag of each segment, in order: {}\n", each);
        each.clear();
        for (double at : arrived_at) each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", at);
        fmt::print("  each row's event, in seconds since the mount: {}\n", each);
        each.clear();
        for (double at : snapshot_at) each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", at);
        fmt::print("  each snapshot asked, in seconds since the mount: {}\n", each);
        each.clear();
        for (double took : snapshots) each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", took);
        fmt::print("  each snapshot's time, in order: {}\n", each);
        fmt::print("  {} snapshots, slowest {:.2f} s (goal 3 s: {:.2f}); {:.1f} calls a snapshot ({})\n",
                   snapshots.size(), snapshot_max, snapshot_max / 3,
                   static_cast<double>(ShareMount::total(snapshot_calls)) / per_snapshot,
                   by_kind(snapshot_calls, per_snapshot));
        if (trace != nullptr && *trace != '\0') {
            // The trace's times count from the mount: these place the commands among its lines.
            const auto ms = [&](Clock::time_point at) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(at - mounted_at).count();
            };
            fmt::print("  in the trace's times (ms): Start {} to {}, Stop {} to {}\n", ms(start_at), ms(started_at),
                       ms(stop_asked), ms(stop_answered));
        }
        fmt::print("  Stop {} in {:.1f} s (goal 15 s: {:.2f}) ({})\n", stopped.ok ? "answered" : "NOT answered", stop_s,
                   stop_s / 15, held ? "held" : "MISSED");
    }
}

// 50 and 100 ms a call: a share across a building and one across a country.
BENCHMARK(share_folder)->Arg(50)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
