// Costs of the two database operations a long recording leans on: indexing one segment
// (every ~5 s while recording, each on a fresh connection) and listing every segment
// (each snapshot; a 10-hour recording holds about 7,200). Goal: list_segments over
// 10,000 rows in a few milliseconds.
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo {
namespace {

constexpr double kListGoalMs = 5.0;

class BenchDatabase {
public:
    BenchDatabase() {
        db_ = folder_ / "project.db";
        check(migrate(db_));
        Project project;
        project.id = "11111111-1111-4111-8111-111111111111";
        project.name = "Bench";
        project.platform = "twitch";
        project.channel_name = "bench";
        project.source_url = "https://www.twitch.tv/bench";
        project.selected_quality = "best";
        project.recording_path = (folder_ / "recording").string();
        project.status = "ready";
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

void BM_ListSegments(benchmark::State& state) {
    BenchDatabase database;
    const auto rows = state.range(0);
    database.fill(rows);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto segments = list_segments(database.db());
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!segments.ok() || static_cast<std::int64_t>(segments->size()) != rows) {
            state.SkipWithError("list failed");
        }
        benchmark::DoNotOptimize(segments);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    if (rows == 10'000 && state.iterations() > 0) {
        // Below 1 means within the goal of a few milliseconds.
        state.counters["goal_ratio"] = total_ms / static_cast<double>(state.iterations()) / kListGoalMs;
    }
}
BENCHMARK(BM_ListSegments)->Arg(7'200)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo

BENCHMARK_MAIN();
