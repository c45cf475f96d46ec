#include "recording/segment_indexing.hpp"
#include "model/statuses.hpp"

#include "database/segments.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "model/json_record.hpp"
#include "model/saturating.hpp"
#include "model/unicode.hpp"
#include "project/project_paths.hpp"
#include "project/segment_length.hpp"
#include "recording/capture_processes.hpp"
#include "recording/hls_playlist.hpp"
#include "recording/recording_status.hpp"
#include "recording/waits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace {

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF), checked without
// copying: the playlist of a long recording is read every 750 ms.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

// The playlist's text; none when it does not exist yet.
Result<std::optional<std::string>> read_playlist(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return AppError::io_errno(errno);
    }
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return AppError::io_errno(err);
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(content)) return AppError::io_message("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(content));
}

bool names_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder with links resolved; an empty path, inside which no file lies, when it cannot be
// resolved.
std::filesystem::path canonical_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    return ec ? std::filesystem::path() : canonical;
}

// None when the file is gone.
Result<std::optional<std::int64_t>> file_size_bytes(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<std::int64_t>();
        return AppError::io_errno(errno);
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(info.st_size));
}

}  // namespace

Task<MeasuredSegments> measure_new_segments(const ActiveProject& project, SharedToolPaths tools) {
    MeasuredSegments measured;
    const std::filesystem::path recording_dir = recording_folder(project.root_dir);
    auto read = read_playlist(recording_dir / kPlaylistFileName);
    if (!read.ok()) {
        measured.error = std::move(read).error();
        co_return measured;
    }
    std::optional<std::string> playlist = std::move(read).value();
    if (!playlist) co_return measured;

    auto rows = list_segments(project.database_path);
    if (!rows.ok()) {
        measured.error = std::move(rows).error();
        co_return measured;
    }
    std::unordered_set<std::string> known;
    known.reserve(rows->size());
    for (Segment& row : *rows) known.insert(std::move(row.file_path));

    // Resolved at the first new entry, so that a pass over an unchanged playlist stays cheap.
    std::optional<std::filesystem::path> canonical_dir;
    // The entries after which the segmenter stopped, read at the first new entry.
    std::optional<std::unordered_set<std::string>> run_ends;
    // One buffer for every entry's relative path: on an idle pass every entry is known, and
    // none of them needs a string of its own.
    std::string relative;
    const std::vector<PlaylistEntry> entries = parse_hls_playlist(*playlist);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PlaylistEntry& entry = entries[i];
        relative.assign("recording/").append(entry.name);
        if (known.contains(relative)) continue;
        const std::filesystem::path file = recording_dir / entry.name;
        if (!names_regular_file(file)) continue;  // not finished yet: a later pass takes it
        // A playlist entry that is a link out of the recording folder is not our segment: it is
        // neither probed nor indexed.
        if (!canonical_dir) canonical_dir = canonical_folder(recording_dir);
        if (!regular_file_inside(file, *canonical_dir)) continue;

        if (!run_ends) {
            const std::vector<std::string> names = entries_ending_a_run(*playlist);
            run_ends.emplace(names.begin(), names.end());
        }
        const SegmentEnd end = run_ends->contains(entry.name) ? SegmentEnd::LatestStream : SegmentEnd::EarliestStream;
        const SegmentProbe probed = co_await probe_segment(tools, file, end);
        // Gone since it was seen: like a file not there yet, it gets no row.
        if (probed.kind == SegmentProbe::Kind::Missing) continue;
        auto size = file_size_bytes(file);
        if (!size.ok()) {
            measured.error = std::move(size).error();
            co_return measured;
        }
        if (!*size) continue;
        const SegmentVerdict verdict = judge_segment(static_cast<std::uintmax_t>(**size), probed, entry.duration_ms);
        NewSegment found;
        found.name = entry.name;
        found.file_path = relative;
        found.duration_ms = verdict.duration_ms;
        found.file_size_bytes = **size;
        found.whole = verdict.whole;
        // The stream ended with pictures only: its sound stopped inside the segment before,
        // whose earliest stream end is then short of where these pictures begin. Measured to
        // the end of its pictures, so that the two never overlap.
        if (end == SegmentEnd::LatestStream && probed.kind == SegmentProbe::Kind::Measured && probed.video_only &&
            i > 0 && !run_ends->contains(entries[i - 1].name)) {
            const std::string& before = entries[i - 1].name;
            const SegmentProbe pictures = co_await probe_segment(tools, recording_dir / before, SegmentEnd::VideoStream);
            if (pictures.kind == SegmentProbe::Kind::Measured) {
                const std::int64_t length = std::max<std::int64_t>(1, pictures.duration_ms);
                if (!measured.segments.empty() && measured.segments.back().name == before) {
                    if (measured.segments.back().whole) measured.segments.back().duration_ms = length;
                } else {
                    found.previous_length = NewSegment::PreviousLength{"recording/" + before, length};
                }
            }
        }
        known.insert(found.file_path);
        measured.segments.push_back(std::move(found));
    }
    co_return measured;
}

Status announce_segment(const AppHandle& app, const ActiveProject& project, const Segment& segment,
                        ReconnectStatus* reconnect) {
    Status sent = emit_event(app, recording_events::kSegmentCompleted, json::to_json(segment));
    if (!sent.ok()) return AppError::other(sent.error().display());
    if (reconnect) return reconnect->publish_after_segment(app, project);
    return publish_recording_status(app, project, recording_status::kRecording, std::nullopt);
}

PlacedSegments place_segments(const ActiveProject& project, const std::string& session_id,
                              const std::vector<NewSegment>& found, const AppHandle* announce_to,
                              ReconnectStatus* reconnect) {
    PlacedSegments placed;
    if (found.empty()) return placed;
    // Read anew: another pass may have placed some of these, or a gap, since they were found.
    auto rows = list_segments(project.database_path);
    if (!rows.ok()) {
        placed.error = std::move(rows).error();
        return placed;
    }
    std::int64_t segments_end = 0;
    std::unordered_set<std::string> known;
    known.reserve(rows->size());
    for (const Segment& row : *rows) {
        segments_end = std::max(segments_end, saturating_add(row.timeline_start_ms, row.duration_ms));
        known.insert(row.file_path);
    }
    auto gaps_end = gaps_end_ms(project.database_path);
    if (!gaps_end.ok()) {
        placed.error = std::move(gaps_end).error();
        return placed;
    }
    std::int64_t cursor = std::max(segments_end, *gaps_end);

    for (const NewSegment& next : found) {
        if (known.contains(next.file_path)) continue;
        if (next.previous_length) {
            for (const Segment& row : *rows) {
                if (row.file_path != next.previous_length->file_path) continue;
                // Only while nothing is placed after it: its end is where this one goes.
                if (saturating_add(row.timeline_start_ms, row.duration_ms) != cursor) break;
                Status stretched = set_segment_duration(project.database_path, row.id, next.previous_length->duration_ms);
                if (!stretched.ok()) {
                    placed.error = std::move(stretched).error();
                    return placed;
                }
                cursor = saturating_add(row.timeline_start_ms, next.previous_length->duration_ms);
                // The window placed it with its earlier length: it takes the row again, or it would
                // show a hole before the next segment and map the preview by the shorter length.
                if (announce_to) {
                    Segment longer = row;
                    longer.duration_ms = next.previous_length->duration_ms;
                    Status sent = emit_event(*announce_to, recording_events::kSegmentCompleted, json::to_json(longer));
                    if (!sent.ok()) {
                        placed.error = AppError::other(sent.error().display());
                        return placed;
                    }
                }
                break;
            }
        }
        Segment segment;
        segment.id = new_uuid();
        segment.recording_session_id = session_id;
        if (auto number = segment_number_from_name(next.name)) {
            segment.sequence_number = *number;
        } else {
            auto sequence = next_segment_sequence(project.database_path);
            segment.sequence_number = sequence.ok() ? *sequence : 0;
        }
        segment.file_path = next.file_path;
        segment.timeline_start_ms = cursor;
        segment.duration_ms = next.duration_ms;
        segment.file_size_bytes = next.file_size_bytes;
        segment.status = std::string(next.whole ? kSegmentComplete : kSegmentIncomplete);
        segment.created_at_utc = now_utc_rfc3339();

        auto inserted = insert_segment(project.database_path, segment);
        if (!inserted.ok()) {
            placed.error = std::move(inserted).error();
            return placed;
        }
        if (!*inserted) continue;
        known.insert(segment.file_path);
        cursor = saturating_add(cursor, segment.duration_ms);
        placed.rows.push_back(std::move(segment));
        if (announce_to) {
            Status announced = announce_segment(*announce_to, project, placed.rows.back(), reconnect);
            if (!announced.ok()) {
                placed.error = std::move(announced).error();
                return placed;
            }
        }
    }
    return placed;
}

namespace {

// The body of a pass, shared by the recording's passes (which announce every new segment)
// and the pass on reopening after a crash (which announces nothing). FFprobe runs with no
// lock held; `timeline_writes`, when given, is held only while the measured segments are
// placed. Returns the rows it inserted.
Task<Result<std::vector<Segment>>> index_playlist_entries(const ActiveProject& project, const std::string& session_id,
                                                          SharedToolPaths tools, const AppHandle* announce_to,
                                                          AsyncMutex* timeline_writes, ReconnectStatus* reconnect) {
    MeasuredSegments measured = co_await measure_new_segments(project, std::move(tools));
    PlacedSegments placed;
    if (!measured.segments.empty()) {
        std::optional<AsyncMutex::Guard> placing;
        if (timeline_writes) {
            AsyncMutex::Guard guard = co_await timeline_writes->lock();
            placing.emplace(std::move(guard));
        }
        placed = place_segments(project, session_id, measured.segments, announce_to, reconnect);
    }
    if (placed.error) co_return std::move(*placed.error);
    if (measured.error) co_return std::move(*measured.error);
    co_return std::move(placed.rows);
}

}  // namespace

Task<Status> index_completed_segments(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, std::shared_ptr<AsyncMutex> timeline_writes,
                                      std::shared_ptr<ReconnectStatus> reconnect) {
    Result<std::vector<Segment>> indexed = co_await index_playlist_entries(project, session_id, std::move(tools), &app,
                                                                           timeline_writes.get(), reconnect.get());
    if (!indexed.ok()) co_return std::move(indexed).error();
    co_return ok_status();
}

Task<Result<std::vector<Segment>>> index_segments_left_by_crash(ActiveProject project, std::string session_id,
                                                                SharedToolPaths tools) {
    Result<std::vector<Segment>> indexed =
        co_await index_playlist_entries(project, session_id, std::move(tools), nullptr, nullptr, nullptr);
    co_return indexed;
}

Task<void> run_segment_reconciliation(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, Signal stop, std::chrono::milliseconds period,
                                      std::shared_ptr<AsyncMutex> timeline_writes,
                                      std::shared_ptr<ReconnectStatus> reconnect) {
    auto log = logger_for("tarvo_lib::recording");
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        const bool stopped = co_await wait_until_or_cancel(stop, due);
        if (stopped) co_return;

        Status pass = co_await index_completed_segments(app, project, session_id, tools, timeline_writes, reconnect);
        if (!pass.ok()) {
            const std::string error = redact_urls(pass.error().display());
            log->warn("segment reconciliation failed error={}", error);
            RecordingUpdate report = failure_report(project, recording_status::kRecording,
                                                    "Could not index a completed segment: " + pass.error().display());
            (void)emit_recording_update(app, recording_events::kProcessError, report);
        }

        // Keep the grid: the next tick is the first one still ahead; missed ones are skipped.
        const auto now = std::chrono::steady_clock::now();
        due += period;
        if (due <= now) due += period * ((now - due) / period + 1);
    }
}

}  // namespace tarvo
