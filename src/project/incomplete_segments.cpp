#include "project/incomplete_segments.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/connection.hpp"
#include "database/segments.hpp"
#include "database/unreadable_segment_files.hpp"
#include "model/saturating.hpp"
#include "model/statuses.hpp"
#include "project/media_sources.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"
#include "project/segment_length.hpp"
#include "project/segment_wholeness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_set>

namespace tarvo {

namespace {

// How many FFprobe runs look at incomplete segments at once.
constexpr std::size_t kParallelLooks = 4;

// The facts by which a file FFprobe found damaged is known again (a link inside the recording
// folder is followed, as the look follows it). A disk plugged in again may give it another
// device, which changes nothing in it.
StoredFileIdentity looked_at_identity(const std::filesystem::path& file, std::uintmax_t size) {
    StoredFileIdentity identity;
    identity.size_bytes = static_cast<std::int64_t>(std::min<std::uintmax_t>(size, INT64_MAX));
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) identity = identity_of(info);
    identity.device.reset();
    return identity;
}

// The files FFprobe found damaged before, by segment id. A database that does not answer at once
// costs only new looks: none is waited for.
std::map<std::string, StoredFileIdentity> remembered_unreadable_files(const std::filesystem::path& database_path) {
    const QuickBusyWait quick;
    Result<std::map<std::string, StoredFileIdentity>> files = list_unreadable_segment_files(database_path);
    if (!files.ok()) return {};
    return std::move(files).value();
}

// One incomplete row to look at again.
struct Look {
    std::size_t row = 0;
    std::filesystem::path file;
    std::uintmax_t size = 0;
    StoredFileIdentity identity;
    SegmentEnd end = SegmentEnd::LatestStream;
    SegmentProbe probe;
};

struct Looks {
    std::vector<Look> looks;
    std::atomic<std::size_t> next{0};
    SharedToolPaths tools;
    std::optional<Signal> cancel;
    std::optional<std::chrono::steady_clock::time_point> stop_taking_at;
};

// Takes the next look until none is left; a few of these run side by side.
Task<void> look_in_turn(std::shared_ptr<Looks> looks) {
    for (;;) {
        if (looks->stop_taking_at && std::chrono::steady_clock::now() >= *looks->stop_taking_at) co_return;
        const std::size_t i = looks->next.fetch_add(1);
        if (i >= looks->looks.size()) co_return;
        Look& look = looks->looks[i];
        look.probe = co_await probe_segment(looks->tools, look.file, look.end, looks->cancel);
    }
}

}  // namespace

Task<Result<std::vector<Segment>>> screen_incomplete_segments_again(const ActiveProject& project,
                                                                    std::vector<Segment> rows, SharedToolPaths tools,
                                                                    std::optional<TimelineRange> within,
                                                                    std::optional<Signal> cancel,
                                                                    std::optional<std::chrono::milliseconds> budget) {
    // Nothing to look at: no file or database is touched (on a far share each is a round trip).
    if (std::none_of(rows.begin(), rows.end(), [](const Segment& row) { return row.status == kSegmentIncomplete; })) {
        co_return rows;
    }
    // The indexer placed each segment of a run where the one before it ends; a segment that
    // no other one follows there ended its run (a reconnect, the end of the recording), and
    // its length runs to its latest stream's end.
    std::unordered_set<std::int64_t> starts;
    for (const Segment& row : rows) starts.insert(row.timeline_start_ms);
    auto looks = std::make_shared<Looks>();
    looks->tools = std::move(tools);
    looks->cancel = std::move(cancel);
    if (budget) looks->stop_taking_at = std::chrono::steady_clock::now() + *budget;
    {
        const std::map<std::string, StoredFileIdentity> unreadable = remembered_unreadable_files(project.database_path);
        const SegmentFileLookup files(project.root_dir);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Segment& row = rows[i];
            if (row.status != kSegmentIncomplete) continue;
            const std::int64_t end_ms = saturating_add(row.timeline_start_ms, row.duration_ms);
            if (within && (row.timeline_start_ms >= within->end_ms || end_ms <= within->start_ms)) continue;
            const std::optional<std::uintmax_t> size = files.regular_file_size(row.file_path);
            if (!size || !segment_size_is_whole(*size)) continue;
            // Shorter than it was when it was indexed: part of it is still lost.
            if (row.file_size_bytes > 0 && *size < static_cast<std::uintmax_t>(row.file_size_bytes)) continue;
            Look look;
            look.row = i;
            look.file = project.root_dir / row.file_path;
            look.size = *size;
            look.identity = looked_at_identity(look.file, *size);
            // FFprobe found it damaged before, and it has not changed since.
            if (auto found = unreadable.find(row.id); found != unreadable.end() && same_file(look.identity, found->second)) {
                continue;
            }
            look.end = starts.contains(end_ms) ? SegmentEnd::EarliestStream : SegmentEnd::LatestStream;
            looks->looks.push_back(std::move(look));
        }
    }
    if (!looks->looks.empty()) {
        // A few FFprobe runs at a time, each waited for without holding a thread.
        const Executor ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle> running;
        const std::size_t side_by_side = std::min(kParallelLooks, looks->looks.size());
        for (std::size_t k = 0; k < side_by_side; ++k) {
            running.push_back(spawn_task(asio::make_strand(ex), look_in_turn(looks), "incomplete segment looks"));
        }
        for (const TaskHandle& task : running) co_await task.join();
    }
    std::vector<std::pair<std::string, StoredFileIdentity>> unreadable;
    for (const Look& look : looks->looks) {
        if (look.probe.kind == SegmentProbe::Kind::Unreadable) unreadable.emplace_back(rows[look.row].id, look.identity);
    }
    {
        // Remembering spares later looks only: a database that does not take it at once is not
        // waited for, and those files are looked at again next time.
        const QuickBusyWait quick;
        (void)remember_unreadable_segment_files(project.database_path, unreadable);
    }
    for (const Look& look : looks->looks) {
        if (look.probe.kind != SegmentProbe::Kind::Measured) continue;
        Segment& row = rows[look.row];
        const auto bytes = static_cast<std::int64_t>(std::min<std::uintmax_t>(look.size, INT64_MAX));
        TARVO_CO_CHECK(mark_segment_complete(project.database_path, row.id, look.probe.duration_ms, bytes));
        row.status = std::string(kSegmentComplete);
        row.duration_ms = std::max<std::int64_t>(1, look.probe.duration_ms);
        row.file_size_bytes = bytes;
    }
    co_return rows;
}

Result<SegmentsSettled> settle_segments_against_disk(const ActiveProject& project) {
    TARVO_TRY(std::vector<Segment> rows, list_segments(project.database_path));
    // What the completed full recording holds is no loss while it has a file; one whose file is
    // gone from "exports" holds nothing. Its segments are taken back only while its file is
    // there and the project's own.
    FullRecordingContents full_recording;
    full_recording.segment_ids.emplace();
    FullRecordingContents takes_back = full_recording;
    TARVO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
    if (master && master->status == master_status::kCompleted) {
        const std::optional<std::filesystem::path> file = output_file_in_project(project.root_dir, master->output_path);
        if (!file || file_identity(*file)) {
            TARVO_TRY(full_recording, load_full_recording_contents(project.database_path, master));
        }
        TARVO_TRY(std::optional<MasterRecording> present, own_ready_master(project, master));
        if (present) takes_back = full_recording;
    }
    const SegmentFileLookup files(project.root_dir);
    SegmentsSettled settled;
    for (const Segment& row : rows) {
        const bool complete = row.status == kSegmentComplete;
        if (!complete && row.status != kSegmentIncomplete) continue;
        const std::optional<std::uintmax_t> size = files.regular_file_size(row.file_path);
        if (complete) {
            if (size && *size >= static_cast<std::uintmax_t>(std::max<std::int64_t>(row.file_size_bytes, 0))) continue;
            if (!size && full_recording.holds(row)) continue;
            settled.lost.push_back(row);
        } else if (!size && takes_back.segment_ids && takes_back.segment_ids->contains(row.id)) {
            // Its file went with Remove sources, and its build joined it whole: it was marked
            // lost while the full recording was gone, which is back.
            settled.taken_back.push_back(row);
        }
    }
    auto ids_of = [](std::vector<Segment>& marked, std::string_view status) {
        std::vector<std::string> ids;
        ids.reserve(marked.size());
        for (Segment& row : marked) {
            ids.push_back(row.id);
            row.status = std::string(status);
        }
        return ids;
    };
    TARVO_CHECK(mark_complete_segments_incomplete(project.database_path, ids_of(settled.lost, kSegmentIncomplete)));
    TARVO_CHECK(mark_incomplete_segments_complete(project.database_path, ids_of(settled.taken_back, kSegmentComplete)));
    return settled;
}

}  // namespace tarvo
