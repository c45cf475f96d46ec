// open_project and get_project_snapshot through the headless driver, on a project of 10,000
// segments (files on disk), 500 markers, 200 clips and a few gaps: about 14 hours of
// recording. Goal: a snapshot's p50 at most 55 ms, round trip through the driver included.
//
// Beside it, measured in turns with the snapshots, the floor of that work on this machine as the
// snapshot must do it (a fresh connection per query, nothing cached, a stat per segment file):
// the raw SQLite C API reading the same rows, one stat per segment file relative to the project
// folder, and the answer's bytes through a pipe. The floor leaves out the JSON writing.
//
// Beside it, a day-long recording against an hour of the same kind, measured in turns in one run:
// segments of 6 s and 4 s by turns, reconnect gaps, markers and notes, clips and a completed full
// recording that lists every segment, as a day of capture leaves them. Goals: the day's snapshot
// p50 at most 250 ms, and its time per row no more than the hour's.
//
// The driver is spoken to over its pipes directly: the snapshot answer is a line of about
// 3 MB, and the test client's full parse of every line would be measured instead of the
// back end. An answer counts once its whole line has arrived and says "ok":true.
#include "e2e/support/headless_driver.hpp"
#include "project/support/project_folder.hpp"

#include "support/alternating.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvo;

constexpr double kSnapshotGoalMs = 55.0;

// The driver over plain pipes: one call at a time, the answer line kept as text.
class RawDriver {
public:
    explicit RawDriver(const std::string& binary) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~RawDriver() {
        close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    // Sends one call and returns its answer line.
    std::string call(const std::string& command, const testing::json& args) {
        const std::int64_t id = next_id_++;
        std::string line = testing::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("driver input closed");
        }
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            std::string answer = read_line();
            if (answer.rfind(prefix, 0) == 0) return answer;  // events and other lines are skipped
        }
    }

private:
    std::string read_line() {
        for (;;) {
            std::size_t end = buffer_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            char chunk[1 << 16];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("driver output closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::int64_t next_id_ = 1;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

struct LargeProject {
    testing::ScratchFolder scratch;
    testing::ProjectFolder folder{scratch.path(), "Benchmark Project"};
    std::unique_ptr<RawDriver> driver;

    LargeProject() {
        std::string session = folder.finished_session();
        folder.bulk_segments(session, 0, 10'000, 0, 5000, 2048);
        folder.bulk_markers(500, 97'000);
        folder.bulk_clips(200, 240'000, 30'000);
        for (int i = 1; i <= 5; ++i) folder.add_gap(i * 9'000'000, i * 9'000'000 + 4000);
        driver = std::make_unique<RawDriver>(testing::default_driver_binary(/*asan=*/false));
    }
};

LargeProject& project() {
    static LargeProject instance;
    return instance;
}

// A recording as capture leaves it: `segments` of 6 s and 4 s by turns, `gaps` reconnect gaps of
// 8 s spread over it, `markers` markers and notes, `clips` clips of 45 s, and a completed full
// recording whose build joined every segment.
struct Recording {
    const char* name;
    std::int64_t segments;
    std::int64_t gaps;
    std::int64_t markers;
    std::int64_t clips;
};

struct RecordedProject {
    testing::ScratchFolder scratch;
    testing::ProjectFolder folder;
    std::int64_t rows = 0;
    std::unique_ptr<RawDriver> driver;

    explicit RecordedProject(const Recording& shape) : folder(scratch.path(), shape.name) {
        const std::string session = folder.finished_session();
        const std::int64_t per_gap = shape.segments / (shape.gaps + 1);
        folder.sql(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {count}) "
            "INSERT INTO segments (id, recording_session_id, sequence_number, file_path, timeline_start_ms, "
            "duration_ms, file_size_bytes, status, created_at_utc) "
            "SELECT lower(hex(randomblob(16))), '{session}', i, printf('recording/segment_%06d.ts', i), "
            "(i / 2) * 10000 + (i % 2) * 6000 + min(i / {per_gap}, {gaps}) * 8000, 6000 - (i % 2) * 2000, 2048, "
            "'complete', '2026-01-01T00:00:00Z' FROM n; COMMIT;",
            fmt::arg("count", shape.segments), fmt::arg("session", session), fmt::arg("per_gap", per_gap),
            fmt::arg("gaps", shape.gaps)));
        for (std::int64_t i = 0; i < shape.segments; ++i) {
            testing::write_bytes(folder.root() / fmt::format("recording/segment_{:06}.ts", i), 2048);
        }
        for (std::int64_t g = 1; g <= shape.gaps; ++g) {
            // Where the g-th gap's segment would have started without it.
            const std::int64_t i = g * per_gap;
            const std::int64_t at = (i / 2) * 10000 + (i % 2) * 6000 + (g - 1) * 8000;
            folder.add_gap(at, at + 8000);
        }
        const std::int64_t length_ms = shape.segments * 5000;
        folder.bulk_markers(shape.markers, length_ms / shape.markers);
        folder.sql("UPDATE markers SET marker_type = 'marker' WHERE timestamp_ms % 2 = 0");
        folder.bulk_clips(shape.clips, length_ms / shape.clips, 45'000);
        const MasterRecording master = folder.set_master("completed", folder.master_path());
        testing::write_bytes(folder.master_path(), 4096);
        folder.sql(fmt::format(
            "BEGIN; INSERT INTO recording_master_builds (id, project_id, output_path, status, source_duration_ms, "
            "source_segment_count, sources_listed, created_at_utc, completed_at_utc) VALUES ('{id}', '{project}', "
            "'{path}', 'completed', {length}, {count}, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
            "INSERT INTO recording_master_sources (build_id, segment_id, file_size_bytes) SELECT '{id}', id, 2048 "
            "FROM segments; COMMIT;",
            fmt::arg("id", master.id), fmt::arg("project", folder.id()), fmt::arg("path", master.output_path),
            fmt::arg("length", length_ms), fmt::arg("count", shape.segments)));
        rows = shape.segments + shape.gaps + shape.markers + shape.clips;
        driver = std::make_unique<RawDriver>(testing::default_driver_binary(/*asan=*/false));
    }
};

bool answered_ok(const std::string& line) { return line.find(",\"ok\":true,") != std::string::npos; }

// Every column of every row of `sql` copied out as text, on a fresh connection.
std::size_t raw_rows(const std::filesystem::path& database, const char* sql, std::vector<std::string>* first_column) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    std::size_t bytes = 0;
    std::vector<std::string> row;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        row.clear();
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            row.emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
            bytes += row.back().size();
        }
        if (first_column) first_column->push_back(std::move(row.front()));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return bytes;
}

// The snapshot's work without our code: the rows, a stat per segment file, the bytes of the answer
// through a pipe.
void snapshot_floor(const std::filesystem::path& root, std::size_t answer_bytes) {
    const std::filesystem::path db = root / "project.db";
    std::vector<std::string> files;
    raw_rows(db, "SELECT s.file_path, s.* FROM segments s JOIN recording_sessions rs ON rs.id = s.recording_session_id "
                 "ORDER BY s.timeline_start_ms, s.sequence_number", &files);
    raw_rows(db, "SELECT * FROM timeline_gaps ORDER BY start_time_ms", nullptr);
    raw_rows(db, "SELECT * FROM markers ORDER BY timestamp_ms", nullptr);
    raw_rows(db, "SELECT c.*, (SELECT status FROM exports e WHERE e.clip_id = c.id ORDER BY created_at_utc DESC LIMIT 1) "
                 "FROM clips c ORDER BY created_at_utc", nullptr);
    raw_rows(db, "SELECT * FROM recording_masters", nullptr);
    raw_rows(db, "SELECT * FROM projects", nullptr);

    const int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::int64_t usage = 0;
    for (const std::string& file : files) {
        struct stat info {};
        if (::fstatat(folder, file.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode)) usage += info.st_size;
    }
    ::close(folder);
    benchmark::DoNotOptimize(usage);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::thread reader([in = ends[0]] {
        char chunk[1 << 16];
        while (::read(in, chunk, sizeof chunk) > 0) {
        }
        ::close(in);
    });
    const std::string answer(answer_bytes, 'x');
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::write(ends[1], answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
    reader.join();
}

void BM_OpenProject(benchmark::State& state) {
    LargeProject& p = project();
    const testing::json args = {{"path", p.folder.root().string()}};
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string answer = p.driver->call("open_project", args);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!answered_ok(answer)) {
            state.SkipWithError(answer.substr(0, 300).c_str());
            return;
        }
    }
    state.counters["p50_ms"] = bench::median(ms);
}

void BM_GetProjectSnapshot(benchmark::State& state) {
    LargeProject& p = project();
    if (!answered_ok(p.driver->call("open_project", {{"path", p.folder.root().string()}}))) {
        state.SkipWithError("open_project failed");
        return;
    }
    constexpr int kRounds = 25;
    constexpr int kSnapshotsPerRound = 2;
    std::size_t answer_bytes = 0;
    bool failed = false;
    std::vector<double> snapshot_ms;
    const std::function<bench::Timing()> snapshots = [&] {
        bench::Timing total;
        for (int i = 0; i < kSnapshotsPerRound; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const std::string answer = p.driver->call("get_project_snapshot", testing::json::object());
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            failed = failed || !answered_ok(answer);
            answer_bytes = answer.size();
            snapshot_ms.push_back(ms);
            total.wall_ms += ms / kSnapshotsPerRound;
        }
        return total;
    };
    const std::function<bench::Timing()> floor = [&] {
        return bench::time_per_call(1, [&] { snapshot_floor(p.folder.root(), answer_bytes); });
    };
    for (auto _ : state) {
        snapshots();  // unmeasured: the answer's size, and the first snapshot of a process
        snapshot_ms.clear();
        const auto figures = bench::alternate(kRounds, {snapshots, floor});
        if (failed) {
            state.SkipWithError("a snapshot failed");
            return;
        }
        std::vector<double> sorted = snapshot_ms;
        std::sort(sorted.begin(), sorted.end());
        const double p50 = bench::median(snapshot_ms);
        const double p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
        const double floor_ms = bench::median(figures[1]).wall_ms;
        state.counters["p50_ms"] = p50;
        state.counters["p95_ms"] = p95;
        state.counters["answer_MB"] = static_cast<double>(answer_bytes) / 1e6;
        state.counters["p50_goal_ratio"] = p50 / kSnapshotGoalMs;
        fmt::print("get_project_snapshot ({:.1f} MB answer): p50 {:.1f} ms, p95 {:.1f} ms (goal p50 <= {:.0f} ms: {:.2f} "
                   "of it, {}); floor of its work without JSON {:.1f} ms, ratio {:.2f}\n",
                   static_cast<double>(answer_bytes) / 1e6, p50, p95, kSnapshotGoalMs, p50 / kSnapshotGoalMs,
                   bench::verdict(p50 <= kSnapshotGoalMs), floor_ms, p50 / floor_ms);
    }
}

// The day against the hour, snapshot by snapshot in turns.
void BM_SnapshotOfADay(benchmark::State& state) {
    constexpr double kDayGoalMs = 250.0;
    RecordedProject hour({"An hour", 720, 1, 9, 5});
    RecordedProject day({"A day", 17'243, 12, 200, 110});
    for (RecordedProject* p : {&hour, &day}) {
        const std::string answer = p->driver->call("open_project", {{"path", p->folder.root().string()}});
        if (!answered_ok(answer)) {
            state.SkipWithError(answer.substr(0, 300).c_str());
            return;
        }
    }
    bool failed = false;
    std::size_t day_bytes = 0;
    const auto snapshot_of = [&](RecordedProject& p) {
        return std::function<bench::Timing()>([&] {
            const auto start = std::chrono::steady_clock::now();
            const std::string answer = p.driver->call("get_project_snapshot", testing::json::object());
            failed = failed || !answered_ok(answer);
            if (&p == &day) day_bytes = answer.size();
            return bench::Timing{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), 0};
        });
    };
    for (auto _ : state) {
        bench::alternate(2, {snapshot_of(hour), snapshot_of(day)});  // unmeasured: the first snapshots of each process
        const auto figures = bench::alternate(30, {snapshot_of(hour), snapshot_of(day)});
        if (failed) {
            state.SkipWithError("a snapshot failed");
            return;
        }
        const double hour_ms = bench::median(figures[0]).wall_ms;
        const double day_ms = bench::median(figures[1]).wall_ms;
        const double hour_row_us = hour_ms * 1000 / static_cast<double>(hour.rows);
        const double day_row_us = day_ms * 1000 / static_cast<double>(day.rows);
        state.counters["hour_p50_ms"] = hour_ms;
        state.counters["day_p50_ms"] = day_ms;
        state.counters["day_goal_ratio"] = day_ms / kDayGoalMs;
        state.counters["per_row_ratio"] = day_row_us / hour_row_us;
        fmt::print("get_project_snapshot of a day ({} rows, {:.1f} MB answer): p50 {:.1f} ms (goal <= {:.0f} ms: {:.2f} of "
                   "it, {}); of an hour ({} rows): p50 {:.1f} ms; per row {:.2f} us against {:.2f} us, ratio {:.2f} (goal "
                   "<= 1: {})\n",
                   day.rows, static_cast<double>(day_bytes) / 1e6, day_ms, kDayGoalMs, day_ms / kDayGoalMs,
                   bench::verdict(day_ms <= kDayGoalMs), hour.rows, hour_ms, day_row_us, hour_row_us,
                   day_row_us / hour_row_us, bench::verdict(day_row_us <= hour_row_us));
    }
}

BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_GetProjectSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SnapshotOfADay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
