// Indexing the segments that the FFmpeg segmenter finishes: every segment that the live
// playlist lists and that exists on disk becomes a row of `segments`, placed on the
// project's timeline and measured with FFprobe, and the front end hears of it
// ("segment-completed", then a fresh recording state). A crash loses at most what was not
// yet indexed, so a pass runs every 750 ms while a recording lasts.
#pragma once

#include "lib/app_handle.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/signal.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "recording/hls_playlist.hpp"
#include "recording/reconnect_status.hpp"
#include "tools/tool_paths.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvo {

inline constexpr std::chrono::milliseconds kSegmentIndexingPeriod{750};

struct NewSegment;
class EarlySegmentMeasures;
class ReconnectGaps;
class MissedMedia;

// What the passes of one recording carry from one to the next, so that a pass reads only what
// is new since the one before: a pass over a playlist that did not change reads nothing, and
// one that finds a segment reads the new lines only, never all the rows. The database still
// decides: a state starts empty and fills itself from it at the first pass that needs it.
struct IndexingState {
    // A playlist entry taken in that is not indexed yet.
    struct PendingEntry {
        PlaylistEntry entry;
        bool ends_run = false;  // the segmenter stopped after it (see entries_ending_a_run)
        std::optional<std::string> previous;  // the entry before it in the playlist
        bool previous_ends_run = false;
    };
    // The playlist as last read; FFmpeg writes every version under another name and renames
    // it into place, so a version is told by its file.
    struct PlaylistStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const PlaylistStamp&) const = default;
    };
    static constexpr std::size_t kReadTailBytes = 256;

    // One pass at a time uses a state: the passes of the indexing task one after another, then
    // the recording's last pass. (The look at an ended attempt's tail, which may run beside a
    // pass, reads with a state of its own.)
    std::optional<PlaylistStamp> playlist_stamp;
    // The folder's watch saw a new version renamed in since the last pass: it is read without a
    // look at its attributes first (on a far share, one round trip less before the rows).
    bool playlist_replaced = false;
    // The recording folder with links resolved, once a pass needed it: it stays where it is for
    // the recording's length.
    std::optional<std::filesystem::path> canonical_folder;
    // The recording folder held open (O_PATH) since the first pass: the playlist and the entries'
    // files are looked up through it, not through the folders above it, each a round trip on a
    // share once the system's answer for it is a second old. Null where it could not be opened.
    std::shared_ptr<const int> folder;
    // The bytes of the playlist whose lines were taken in, and the last of them: a new version
    // that begins with the same bytes is read from there on, any other one from its start.
    std::uint64_t read_up_to = 0;
    std::string read_tail;
    std::string last_entry_line;  // the media line of the last entry taken in
    // Entries taken in whose files were not there yet (or whose rows could not be written), in
    // playlist order: looked at again by every pass until they are indexed.
    std::vector<PendingEntry> waiting;
    // The file paths that rows name; read from the database once, then kept up to date with
    // the rows placed with this state (placing looks in the database for the others).
    std::optional<std::unordered_set<std::string>> known;
    // Segments measured whose rows could not be written (the database was busy), in playlist
    // order: the next pass places them first, without measuring them again.
    std::vector<NewSegment> measured;
};

// A finished playlist entry that no row names yet, measured: its length from FFprobe's
// packet times (see segment_length.hpp; the playlist's duration when that fails; at least
// 1 ms) and its size on disk. Not yet placed on the timeline.
struct NewSegment {
    std::string name;       // the playlist entry's file name
    std::string file_path;  // "recording/" + name, as the row stores it
    std::int64_t duration_ms = 0;
    std::int64_t file_size_bytes = 0;
    // False for a file that is not whole (see judge_segment): its row is "incomplete".
    bool whole = true;
    // For the last segment of a run that holds pictures only: the length of the segment
    // before it, already placed, measured to the end of its pictures (where this one starts).
    struct PreviousLength {
        std::string file_path;
        std::int64_t duration_ms = 0;
    };
    std::optional<PreviousLength> previous_length;
    // The playlist entry it was found as, which waits again if its row cannot be written.
    IndexingState::PendingEntry source;
};

struct MeasuredSegments {
    std::vector<NewSegment> segments;
    // What ended the look: the segments found before it are still placed.
    std::optional<AppError> error;
};

// Takes the segments of a pass as they are measured, so that their rows need not wait for the
// pass's last FFprobe run (on a far share each run and each commit takes seconds).
class MeasuredSegmentsTaker {
public:
    virtual ~MeasuredSegmentsTaker() = default;
    // Called after each measuring with what is measured and not taken yet, in playlist order,
    // only once it is on the disk: takes the first ones of `ready` out of it, or none.
    virtual Task<void> take(std::vector<NewSegment>& ready) = 0;
};

// The first half of a pass, which takes no lock: reads what is new in the playlist, measures every new entry whose file
// exists (FFprobe, up to its time limit per entry) and puts each one's data, and then the
// folder's names of them, on the disk: a row written after this never stands over media that
// a power cut could take back. The segments `state` kept measured come first, as they were.
// The file-system work runs on `files` when given (on a far share every call is a round
// trip, which must not hold a runtime thread), the flushes while FFprobe reads. With `taker`,
// what it takes as the measuring goes on is not in the answer, which holds the rest. With
// `early`, a segment measured as it came into the folder is not measured again.
Task<MeasuredSegments> measure_new_segments(const ActiveProject& project, SharedToolPaths tools,
                                            IndexingState& state, asio::thread_pool* files = nullptr,
                                            MeasuredSegmentsTaker* taker = nullptr,
                                            EarlySegmentMeasures* early = nullptr);

struct PlacedSegments {
    std::vector<Segment> rows;  // inserted, in order
    std::optional<AppError> error;
};

// The second half: reads where the timeline ends now and inserts the measured segments that
// no row names yet (another pass may have placed some meanwhile) one after the other from
// there, all in one transaction, then announces each ("segment-completed", then a fresh
// recording state) once they are saved, when `announce_to` is given; the first failure ends
// it, and the rows before it are saved. Quick (database work and events only), so it is what runs under the lock of
// whoever else writes the timeline's end. With `reconnect`, the status that follows each
// segment is the one it chooses (still "reconnecting" while the stream is down).
// What it could not place waits in `state`, measured, for the next pass.
PlacedSegments place_segments(const ActiveProject& project, const std::string& session_id,
                              const std::vector<NewSegment>& found, const AppHandle* announce_to,
                              ReconnectStatus* reconnect, IndexingState& state);

// As place_segments, after the reconnect gaps kept in `gaps` (when given): nothing is placed
// before a kept gap is written. When one is refused, `found` waits in `state`, measured, as
// what place_segments could not place does.
PlacedSegments place_segments_after_kept_gaps(ReconnectGaps* gaps, const ActiveProject& project,
                                              const std::string& session_id, const std::vector<NewSegment>& found,
                                              const AppHandle* announce_to, ReconnectStatus* reconnect,
                                              IndexingState& state);

// One pass: indexes every new playlist entry whose file exists. Succeeds with nothing done
// while the playlist does not exist yet. Rows inserted before a failure stay. With
// `timeline_writes`, the lock is held only while the measured segments are placed, never
// while FFprobe runs. `reconnect`, when given, chooses the status sent after each segment.
// `state` carries what the passes before read; without it the pass reads everything.
Task<Status> index_completed_segments(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, std::shared_ptr<AsyncMutex> timeline_writes = nullptr,
                                      std::shared_ptr<ReconnectStatus> reconnect = nullptr,
                                      std::shared_ptr<IndexingState> state = nullptr);

// One pass for a project whose recording ended in a crash, run when the project is opened
// again and nothing records it: the segments FFmpeg finished after the recording's last
// pass are indexed into `session_id`. Sends no event (nothing is recording). Returns the
// rows it inserted.
Task<Result<std::vector<Segment>>> index_segments_left_by_crash(ActiveProject project, std::string session_id,
                                                                SharedToolPaths tools);

// A pass on every tick of a `period` grid (the first at once; ticks missed during a pass
// are skipped) until `stop` fires. A failed pass is logged and reported as "process-error",
// and the next tick retries. Each pass holds `timeline_writes` (when given) from reading
// where the timeline ends to its last insert, so that whoever else places something on the
// timeline under that lock (the reconnect gap) never lands on a segment the pass is placing.
// FFprobe runs before the lock is taken. The passes share `state` (a new one when none is
// given), so each reads only what is new. The reconnect gaps kept in `gaps` (when given) are
// written first, under the same lock: nothing is placed before a kept gap is written. Footage
// the stream skipped, noted in `missed` (when given with `gaps`), is kept as a gap there.
Task<void> run_segment_reconciliation(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, Signal stop,
                                      std::chrono::milliseconds period = kSegmentIndexingPeriod,
                                      std::shared_ptr<AsyncMutex> timeline_writes = nullptr,
                                      std::shared_ptr<ReconnectStatus> reconnect = nullptr,
                                      std::shared_ptr<IndexingState> state = nullptr,
                                      std::shared_ptr<ReconnectGaps> gaps = nullptr,
                                      std::shared_ptr<MissedMedia> missed = nullptr);

}  // namespace tarvo
