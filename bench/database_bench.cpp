// Costs of the two database operations a long recording leans on: indexing one segment
// (every ~5 s while recording, each on a fresh connection) and listing every segment
// (each snapshot; a 14-hour recording holds about 10,000). Goal: list_segments over
// 10,000 rows within 1.2 times the raw SQLite C API reading the same rows into the same
// records (a fresh connection with the same settings, the same query), measured in turns
// in this process, medians of the rounds.
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "runtime/heap.hpp"
#include "support/alternating.hpp"
#include "support/bench_project.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarvo {
namespace {

constexpr double kListGoalRatio = 1.2;
constexpr int kListRows = 10'000;

class BenchDatabase {
public:
    BenchDatabase() {
        db_ = folder_ / "project.db";
        check(migrate(db_));
        Project project =
            bench::project_row(folder_ / "recording", {"11111111-1111-4111-8111-111111111111", "Bench", "bench"});
        project.created_at_utc = project.updated_at_utc = "2024-05-01T18:00:00+00:00";
        check(insert_project(db_, project));
        auto session = begin_recording_session(db_, project.id);
        if (!session.ok()) throw std::runtime_error(session.error().display());
        session_ = *session;
    }
    Segment segment(std::int64_t sequence) const {
        Segment s;
        s.id = session_ + "-" + std::to_string(sequence);
        s.recording_session_id = session_;
        s.sequence_number = sequence;
        s.file_path = "recording/segment_" + std::to_string(sequence) + ".ts";
        s.timeline_start_ms = sequence * 5000;
        s.duration_ms = 5000;
        s.file_size_bytes = 2'500'000;
        s.status = "complete";
        s.created_at_utc = "2024-05-01T18:00:05.123+00:00";
        return s;
    }

    // Fills the table in one transaction; the set-up is not what is measured.
    void fill(std::int64_t count) {
        auto connection = open_connection(db_);
        if (!connection.ok()) throw std::runtime_error(connection.error().display());
        check(connection->execute_batch("BEGIN"));
        for (std::int64_t i = 0; i < count; ++i) {
            const Segment s = segment(i);
            auto inserted = connection->execute(
                "INSERT INTO segments VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", s.id, s.recording_session_id,
                s.sequence_number, s.file_path, s.timeline_start_ms, s.duration_ms, s.file_size_bytes, s.status,
                s.created_at_utc);
            if (!inserted.ok()) throw std::runtime_error(inserted.error().display());
        }
        check(connection->execute_batch("COMMIT"));
    }

    const std::filesystem::path& db() const { return db_; }

private:
    static void check(const Status& status) {
        if (!status.ok()) throw std::runtime_error(status.error().display());
    }

    testing::TempDir folder_{"tarvo-bench"};
    std::filesystem::path db_;
    std::string session_;
};

// Open, pragmas, one INSERT OR IGNORE (its own committed transaction), close.
void BM_InsertSegment(benchmark::State& state) {
    BenchDatabase database;
    std::int64_t sequence = 0;
    for (auto _ : state) {
        auto inserted = insert_segment(database.db(), database.segment(sequence++));
        if (!inserted.ok() || !*inserted) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertSegment)->Unit(benchmark::kMillisecond);

// The anchor: what SQLite costs by itself for list_segments' work. The same connection
// settings and query; every column copied into a Segment, every row into the list.
std::vector<Segment> raw_list_segments(const std::filesystem::path& database_path) {
    sqlite3* db = nullptr;
    std::vector<Segment> rows;
    if (sqlite3_open_v2(database_path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT s.id, s.recording_session_id, s.sequence_number, s.file_path, s.timeline_start_ms, "
                       "s.duration_ms, s.file_size_bytes, s.status, s.created_at_utc FROM segments s "
                       "JOIN recording_sessions rs ON rs.id = s.recording_session_id "
                       "ORDER BY s.timeline_start_ms, s.sequence_number",
                       -1, &statement, nullptr);
    const auto text = [statement](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
        Segment segment;
        segment.id = text(0);
        segment.recording_session_id = text(1);
        segment.sequence_number = sqlite3_column_int64(statement, 2);
        segment.file_path = text(3);
        segment.timeline_start_ms = sqlite3_column_int64(statement, 4);
        segment.duration_ms = sqlite3_column_int64(statement, 5);
        segment.file_size_bytes = sqlite3_column_int64(statement, 6);
        segment.status = text(7);
        segment.created_at_utc = text(8);
        rows.push_back(std::move(segment));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void BM_ListSegmentsAgainstRawSqlite(benchmark::State& state) {
    BenchDatabase database;
    database.fill(kListRows);
    constexpr int kRounds = 31;
    constexpr int kCallsPerRound = 4;
    for (auto _ : state) {
        bool listed = true;
        const std::function<bench::Timing()> ours = [&] {
            return bench::time_per_call(kCallsPerRound, [&] {
                auto segments = list_segments(database.db());
                listed = listed && segments.ok() && static_cast<int>(segments->size()) == kListRows;
                benchmark::DoNotOptimize(segments);
            });
        };
        const std::function<bench::Timing()> anchor = [&] {
            return bench::time_per_call(kCallsPerRound, [&] {
                auto segments = raw_list_segments(database.db());
                listed = listed && static_cast<int>(segments.size()) == kListRows;
                benchmark::DoNotOptimize(segments);
            });
        };
        // One unmeasured call each first: the first call of a process faults its heap in.
        ours();
        anchor();
        const auto figures = bench::alternate(kRounds, {ours, anchor});
        if (!listed) {
            state.SkipWithError("list failed");
            return;
        }
        const bench::Timing mine = bench::median(figures[0]);
        const bench::Timing raw = bench::median(figures[1]);
        const double ratio = mine.wall_ms / raw.wall_ms;
        state.counters["list_ms"] = mine.wall_ms;
        state.counters["raw_sqlite_ms"] = raw.wall_ms;
        state.counters["ratio"] = ratio;
        fmt::print("list_segments, {} rows: median {:.2f} ms; raw SQLite C API into the same records: {:.2f} ms; "
                   "ratio {:.2f} (goal <= {:.2f}: {}); CPU time {:.2f} ms against {:.2f} ms, ratio {:.2f}\n",
                   kListRows, mine.wall_ms, raw.wall_ms, ratio, kListGoalRatio,
                   bench::verdict(ratio <= kListGoalRatio), mine.cpu_ms, raw.cpu_ms, mine.cpu_ms / raw.cpu_ms);
    }
}
BENCHMARK(BM_ListSegmentsAgainstRawSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
    // As the program does at start-up.
    tarvo::retain_freed_heap();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
