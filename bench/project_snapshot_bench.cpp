// open_project and get_project_snapshot through the headless driver, on a project of 10,000
// segments (files on disk), 500 markers, 200 clips and a few gaps: about 14 hours of
// recording. Goal: a snapshot's p50 at most 55 ms, round trip through the driver included.
//
// Beside it, measured in turns with the snapshots, the floor of that work on this machine as the
// snapshot must do it (a fresh connection per query, nothing cached, a stat per segment file):
// the raw SQLite C API reading the same rows, one stat per segment file relative to the project
// folder, and the answer's bytes through a pipe. The floor leaves out the JSON writing.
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

BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_GetProjectSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
