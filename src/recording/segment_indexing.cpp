#include "recording/segment_indexing.hpp"
#include "model/statuses.hpp"

#include "database/connection.hpp"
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
#include "recording/early_segment_measures.hpp"
#include "recording/hls_playlist.hpp"
#include "recording/recording_folder_watch.hpp"
#include "recording/reconnect_gaps.hpp"
#include "recording/recording_status.hpp"
#include "recording/waits.hpp"

#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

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

IndexingState::PlaylistStamp stamp_of(const struct stat& info) {
    IndexingState::PlaylistStamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return stamp;
}

// Reads [offset, offset + length) of the open file; fewer bytes when it ends sooner.
Result<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string content;
    content.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::io_errno(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

// What of the playlist is new since the passes before read it: the text after what they read
// when the file still begins with that, else the whole text (a new segmenter run or a repair
// may write the list anew). None when nothing changed or there is no playlist yet.
struct PlaylistNews {
    IndexingState::PlaylistStamp stamp;
    std::string text;
    std::uint64_t from = 0;  // where `text` begins in the file
};

// A name in the recording folder, looked up through the held folder (IndexingState::folder)
// when there is one. A lookup through it that fails for any other reason than a missing file
// (a share mounted again) is made again by the path.
struct FolderName {
    const IndexingState& state;
    const std::filesystem::path& folder;
    const std::string& name;

    int stat(struct stat& info, int flags) const {
        if (state.folder && ::fstatat(*state.folder, name.c_str(), &info, flags) == 0) return 0;
        if (state.folder && errno == ENOENT) return -1;
        const std::filesystem::path path = folder / name;
        return flags == AT_SYMLINK_NOFOLLOW ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
    }

    int open(int flags) const {
        if (state.folder) {
            const int fd = ::openat(*state.folder, name.c_str(), flags);
            if (fd >= 0 || errno == ENOENT) return fd;
        }
        return ::open((folder / name).c_str(), flags);
    }
};

// Holds the recording folder open for the passes, once.
void hold_folder(IndexingState& state, const std::filesystem::path& recording_dir) {
    if (state.folder) return;
    const int fd = ::open(recording_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    state.folder = std::shared_ptr<const int>(new int(fd), [](const int* held) {
        ::close(*held);
        delete held;
    });
}

Result<std::optional<PlaylistNews>> read_playlist_news(const FolderName& playlist, const IndexingState& state) {
    // FFmpeg writes the playlist through this system, which therefore knows its attributes: a
    // version already read is told without opening it (on a share, a few round trips a pass).
    if (struct stat seen {}; state.playlist_stamp && !state.playlist_replaced && playlist.stat(seen, 0) == 0 &&
                             stamp_of(seen) == *state.playlist_stamp) {
        return std::optional<PlaylistNews>();
    }
    const int fd = playlist.open(O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<PlaylistNews>();
        return AppError::io_errno(errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        return AppError::io_errno(err);
    }
    PlaylistNews news;
    news.stamp = stamp_of(info);
    if (state.playlist_stamp && *state.playlist_stamp == news.stamp) {
        ::close(fd);
        return std::optional<PlaylistNews>();
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::string& tail = state.read_tail;
    if (state.read_up_to > 0 && size >= state.read_up_to && tail.size() <= state.read_up_to) {
        auto before = read_range(fd, state.read_up_to - tail.size(), tail.size());
        if (!before.ok()) {
            ::close(fd);
            return std::move(before).error();
        }
        if (*before == tail) news.from = state.read_up_to;
    }
    auto text = read_range(fd, news.from, size - news.from);
    ::close(fd);
    if (!text.ok()) return std::move(text).error();
    news.text = std::move(text).value();
    // Cut at line ends only, so the new part is valid exactly when the whole is.
    if (!is_valid_utf8(news.text)) return AppError::io_message("stream did not contain valid UTF-8");
    return std::optional<PlaylistNews>(std::move(news));
}

// The last media line of `text`, trimmed.
std::optional<std::string> last_entry_line(std::string_view text) {
    std::optional<std::string> last;
    for_each_trimmed_line(text, [&](std::string_view line) {
        if (!line.empty() && line.front() != '#') last = std::string(line);
    });
    return last;
}

// The folder with links resolved; an empty path, inside which no file lies, when it cannot be
// resolved.
std::filesystem::path canonical_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    return ec ? std::filesystem::path() : canonical;
}

// Puts what the file or folder holds on the disk, not only in the page cache: a row must never
// say "complete" over data that a power cut would take back (the file comes back empty, or not
// at all when the folder's entry for it was not written either).
Status flush_to_disk(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return AppError::io_errno_at(errno, path);
    int result = 0;
    while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const int error = errno;
    ::close(fd);
    if (result != 0) return AppError::io_errno_at(error, path);
    return ok_status();
}

// Takes in what the playlist holds that is new: its entries join the ones still waiting for
// their files, in playlist order, and the state remembers how far the passes have read.
std::vector<IndexingState::PendingEntry> take_in(IndexingState& state, std::optional<PlaylistNews> news) {
    std::vector<IndexingState::PendingEntry> candidates = std::move(state.waiting);
    state.waiting.clear();
    if (!news) return candidates;
    // The last entry read before comes first again: whether it ended its run, and which
    // entry stands before the first new one, may only show now.
    const bool continues = news->from > 0 && !state.last_entry_line.empty();
    std::string region;
    if (continues) region = state.last_entry_line + "\n";
    const std::size_t line_end = news->text.rfind('\n');
    const std::size_t taken = line_end == std::string::npos ? 0 : line_end + 1;
    region += news->text;
    const std::vector<PlaylistEntry> entries = parse_hls_playlist(region);
    const std::vector<std::string> ends = entries_ending_a_run(region);
    const std::unordered_set<std::string> run_ends(ends.begin(), ends.end());
    for (IndexingState::PendingEntry& waiting : candidates) {
        if (run_ends.contains(waiting.entry.name)) waiting.ends_run = true;
    }
    std::unordered_set<std::string> named;
    for (const IndexingState::PendingEntry& waiting : candidates) named.insert(waiting.entry.name);
    for (std::size_t i = continues && !entries.empty() ? 1 : 0; i < entries.size(); ++i) {
        // The text after the last line end is read again next time: an entry there may come twice.
        if (!named.insert(entries[i].name).second) continue;
        IndexingState::PendingEntry pending;
        pending.entry = entries[i];
        pending.ends_run = run_ends.contains(entries[i].name);
        if (i > 0) {
            pending.previous = entries[i - 1].name;
            pending.previous_ends_run = run_ends.contains(entries[i - 1].name);
        }
        candidates.push_back(std::move(pending));
    }

    // Only whole lines count as read.
    std::string tail = (news->from > 0 ? state.read_tail : std::string()) + news->text.substr(0, taken);
    if (tail.size() > IndexingState::kReadTailBytes) tail.erase(0, tail.size() - IndexingState::kReadTailBytes);
    if (std::optional<std::string> last = last_entry_line(std::string_view(news->text).substr(0, taken))) {
        state.last_entry_line = std::move(*last);
    } else if (news->from == 0) {
        state.last_entry_line.clear();
    }
    state.read_up_to = news->from + taken;
    state.read_tail = std::move(tail);
    state.playlist_stamp = news->stamp;
    return candidates;
}

// Keeps found[from..] measured in `state`, in front of what it keeps already (each segment
// once): a try of the same segments again must not add them twice.
void keep_measured(IndexingState& state, const std::vector<NewSegment>& found, std::size_t from) {
    const auto first = found.begin() + static_cast<std::ptrdiff_t>(std::min(from, found.size()));
    std::vector<NewSegment> kept(first, found.end());
    std::unordered_set<std::string> named;
    for (const NewSegment& segment : kept) named.insert(segment.file_path);
    for (NewSegment& before : state.measured) {
        if (!named.contains(before.file_path)) kept.push_back(std::move(before));
    }
    state.measured = std::move(kept);
}

}  // namespace

namespace {

// What the first look at a playlist entry found.
enum class EntryFile {
    Passed,  // indexed already, or not a file of the recording folder: no row, ever
    NotYet,  // not (or no longer) there, or empty: a later pass looks again
    There,   // there and ours: to be measured, and put on the disk before its row is written
};

struct LookedEntry {
    EntryFile file = EntryFile::Passed;
    std::int64_t size = 0;  // There
    // Which file it is (There, when it lies in the folder itself; else 0).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Everything of a pass that reaches the disk before FFprobe runs, in one go: what the
// playlist holds that is new, and for each entry to look at whether its file is there and
// ours, and its size (FFmpeg renames a segment into place once it is written).
struct FirstLook {
    std::vector<IndexingState::PendingEntry> candidates;
    std::vector<LookedEntry> looked;  // one per candidate
    // The failure that ends the pass; at the candidate `failed_at` when one had it.
    std::optional<AppError> error;
    std::size_t failed_at = std::numeric_limits<std::size_t>::max();
};

FirstLook look_at_new_entries(const ActiveProject& project, const std::filesystem::path& recording_dir,
                              const std::unordered_set<std::string>& kept_paths, IndexingState& state) {
    FirstLook look;
    hold_folder(state, recording_dir);
    const std::string playlist_name(kPlaylistFileName);
    auto read = read_playlist_news(FolderName{state, recording_dir, playlist_name}, state);
    state.playlist_replaced = false;
    if (!read.ok()) {
        look.error = std::move(read).error();
        return look;
    }
    std::optional<PlaylistNews> news = std::move(read).value();
    // Nothing new and nothing waiting: the pass is over before it reads anything.
    if (!news && state.waiting.empty()) return look;

    if (!state.known) {
        auto rows = list_segments(project.database_path);
        if (!rows.ok()) {
            look.error = std::move(rows).error();
            return look;
        }
        state.known.emplace();
        state.known->reserve(rows->size());
        for (Segment& row : *rows) state.known->insert(std::move(row.file_path));
    }
    look.candidates = take_in(state, std::move(news));
    look.looked.resize(look.candidates.size());

    // Resolved at the first new entry, so that a pass over known entries stays cheap.
    std::optional<std::filesystem::path> canonical_dir;
    std::string relative;
    for (std::size_t i = 0; i < look.candidates.size(); ++i) {
        const PlaylistEntry& entry = look.candidates[i].entry;
        LookedEntry& looked = look.looked[i];
        relative.assign("recording/").append(entry.name);
        if (state.known->contains(relative) || kept_paths.contains(relative)) continue;
        const std::filesystem::path file = recording_dir / entry.name;
        const FolderName name{state, recording_dir, entry.name};
        struct stat info {};
        const bool plain = name.stat(info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        struct stat followed {};
        // Not finished yet: a later pass takes it.
        if (!plain && !(name.stat(followed, 0) == 0 && S_ISREG(followed.st_mode))) {
            looked.file = EntryFile::NotYet;
            continue;
        }
        // A playlist entry that is a link out of the recording folder is not our segment: it is
        // neither probed nor indexed.
        if (!canonical_dir) canonical_dir = state.canonical_folder;
        if (!canonical_dir || canonical_dir->empty()) canonical_dir = canonical_folder(recording_dir);
        state.canonical_folder = canonical_dir;
        const bool inside = plain && !canonical_dir->empty() && file.parent_path() == *canonical_dir;
        std::optional<std::uintmax_t> size;
        if (inside) {
            size = static_cast<std::uintmax_t>(info.st_size);
            looked.device = static_cast<std::uint64_t>(info.st_dev);
            looked.inode = static_cast<std::uint64_t>(info.st_ino);
        } else {
            size = regular_file_inside(file, *canonical_dir);
            if (!size) continue;
        }
        looked.file = EntryFile::There;
        looked.size = static_cast<std::int64_t>(std::min<std::uintmax_t>(*size, std::numeric_limits<std::int64_t>::max()));
    }
    return look;
}

struct Flushed {
    // The first file that could not be put on the disk, and why.
    std::size_t failed_at = std::numeric_limits<std::size_t>::max();
    std::optional<AppError> error;
    std::vector<std::size_t> gone;         // candidates whose files were gone by then
    std::optional<AppError> folder_error;  // the folder's names of them could not be
};

// A file the look found: the candidate it is.
struct FoundFile {
    std::size_t candidate = 0;
    std::filesystem::path path;
};

std::vector<FoundFile> found_files(const FirstLook& look, const std::filesystem::path& recording_dir) {
    std::vector<FoundFile> found;
    for (std::size_t i = 0; i < look.looked.size(); ++i) {
        if (look.looked[i].file == EntryFile::There) found.push_back({i, recording_dir / look.candidates[i].entry.name});
    }
    return found;
}

// Puts the data of the files the look found on the disk, then the folder's names of them,
// once for all: a row written after this never stands over media that a power cut could
// take back (the file comes back empty, or not at all). The first failure ends it.
Flushed flush_found_files(const std::vector<FoundFile>& found, const std::filesystem::path& recording_dir) {
    Flushed flushed;
    bool any = false;
    for (const FoundFile& file : found) {
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            flushed.gone.push_back(file.candidate);
            continue;
        }
        int result = fd < 0 ? -1 : 0;
        while (fd >= 0 && (result = ::fsync(fd)) != 0 && errno == EINTR) {
        }
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (result != 0) {
            flushed.error = AppError::io_errno_at(error, file.path);
            flushed.failed_at = file.candidate;
            break;
        }
        any = true;
    }
    if (any) {
        Status folder = flush_to_disk(recording_dir, O_DIRECTORY);
        if (!folder.ok()) flushed.folder_error = std::move(folder).error();
    }
    return flushed;
}

// Runs `work` on `pool` when there is one, else here.
template <typename F>
Task<std::invoke_result_t<F&>> run_on(asio::thread_pool* pool, F work) {
    if (pool == nullptr) co_return work();
    co_return co_await run_blocking(*pool, std::move(work));
}

}  // namespace

Task<MeasuredSegments> measure_new_segments(const ActiveProject& project, SharedToolPaths tools, IndexingState& state,
                                            asio::thread_pool* files, MeasuredSegmentsTaker* taker,
                                            EarlySegmentMeasures* early) {
    MeasuredSegments measured;
    // Measured by a pass before whose rows the database refused: first, and not probed again.
    measured.segments = std::move(state.measured);
    state.measured.clear();
    const std::size_t kept = measured.segments.size();
    std::unordered_set<std::string> kept_paths;
    for (const NewSegment& segment : measured.segments) kept_paths.insert(segment.file_path);
    const std::filesystem::path recording_dir = recording_folder(project.root_dir);

    auto first = [&project, &recording_dir, &kept_paths, &state] {
        return look_at_new_entries(project, recording_dir, kept_paths, state);
    };
    FirstLook look = co_await run_on(files, std::move(first));
    std::vector<IndexingState::PendingEntry>& candidates = look.candidates;

    // The files' data go to the disk while FFprobe reads them: neither waits for the other.
    // (Opened there, after FFprobe has started: a file open here when it starts is closed
    // again as it starts, which on a share is one more round trip before it runs.)
    std::optional<Signal> flushing;
    auto flushed = std::make_shared<Flushed>();
    // Measured already as FFmpeg renamed them in, and put on the disk then: neither measured
    // nor flushed again, when the entry names the very file, unchanged, and its run goes on.
    std::vector<std::optional<SegmentProbe>> early_probes(candidates.size());
    for (std::size_t k = 0; early != nullptr && k < candidates.size(); ++k) {
        const LookedEntry& looked = look.looked[k];
        if (looked.file != EntryFile::There) continue;
        std::shared_ptr<EarlySegmentMeasure> early_measure = early->take(candidates[k].entry.name);
        if (!early_measure || candidates[k].ends_run) continue;
        co_await early_measure->done.wait();
        const EarlySegmentMeasure& taken = *early_measure;
        if (taken.flushed && taken.probe && taken.probe->kind == SegmentProbe::Kind::Measured && looked.inode != 0 &&
            taken.device == looked.device && taken.inode == looked.inode && taken.size == looked.size) {
            early_probes[k] = taken.probe;
        }
    }
    std::vector<FoundFile> to_flush = found_files(look, recording_dir);
    std::erase_if(to_flush, [&early_probes](const FoundFile& file) { return early_probes[file.candidate].has_value(); });
    if (!to_flush.empty() && files != nullptr) {
        const Executor ex = co_await asio::this_coro::executor;
        flushing.emplace(ex);
        auto flush = [to_flush = std::move(to_flush), recording_dir, flushed, done = *flushing] {
            *flushed = flush_found_files(to_flush, recording_dir);
            done.fire();
        };
        asio::post(*files, std::move(flush));
    } else if (!to_flush.empty()) {
        *flushed = flush_found_files(to_flush, recording_dir);
    }

    std::optional<AppError> failure = std::move(look.error);
    std::size_t stop_at = look.failed_at;
    // Whether the flush has answered: nothing is built, nor taken, before it did.
    bool flush_known = !flushing;
    std::size_t i = 0;
    for (; i < candidates.size() && i < stop_at; ++i) {
        const IndexingState::PendingEntry& candidate = candidates[i];
        const LookedEntry& looked = look.looked[i];
        if (looked.file == EntryFile::Passed) continue;
        // FFprobe's answers: the length, and for the last segment of a run that holds pictures
        // only, the length of the segment before it to the end of its pictures.
        std::optional<SegmentProbe> probed;
        std::optional<SegmentProbe> pictures;
        if (looked.file == EntryFile::There && early_probes[i]) {
            probed = early_probes[i];
        } else if (looked.file == EntryFile::There) {
            const SegmentEnd end = candidate.ends_run ? SegmentEnd::LatestStream : SegmentEnd::EarliestStream;
            SegmentProbe answer = co_await probe_segment(tools, recording_dir / candidate.entry.name, end);
            // The stream ended with pictures only: its sound stopped inside the segment before,
            // whose earliest stream end is then short of where these pictures begin. Measured to
            // the end of its pictures, so that the two never overlap.
            if (end == SegmentEnd::LatestStream && answer.kind == SegmentProbe::Kind::Measured && answer.video_only &&
                candidate.previous && !candidate.previous_ends_run) {
                SegmentProbe before =
                    co_await probe_segment(tools, recording_dir / *candidate.previous, SegmentEnd::VideoStream);
                pictures = before;
            }
            probed = answer;
        }
        if (!flush_known) {
            co_await flushing->wait();
            flush_known = true;
            if (flushed->failed_at < stop_at) {
                stop_at = flushed->failed_at;
                failure = std::move(flushed->error);
                if (i >= stop_at) break;
            }
        }
        // Not there yet, or gone since it was seen: like a file not there yet, it gets no row.
        const bool gone = std::find(flushed->gone.begin(), flushed->gone.end(), i) != flushed->gone.end();
        if (looked.file == EntryFile::NotYet || gone || !probed || probed->kind == SegmentProbe::Kind::Missing) {
            state.waiting.push_back(candidate);
            continue;
        }
        const SegmentVerdict verdict =
            judge_segment(static_cast<std::uintmax_t>(looked.size), *probed, candidate.entry.duration_ms);
        NewSegment found;
        found.name = candidate.entry.name;
        found.file_path = "recording/" + candidate.entry.name;
        found.duration_ms = verdict.duration_ms;
        found.file_size_bytes = looked.size;
        found.whole = verdict.whole;
        found.source = candidate;
        if (pictures && pictures->kind == SegmentProbe::Kind::Measured) {
            const std::string& before = *candidate.previous;
            const std::int64_t length = std::max<std::int64_t>(1, pictures->duration_ms);
            if (!measured.segments.empty() && measured.segments.back().name == before) {
                if (measured.segments.back().whole) measured.segments.back().duration_ms = length;
            } else {
                found.previous_length = NewSegment::PreviousLength{"recording/" + before, length};
            }
        }
        measured.segments.push_back(std::move(found));
        // Without the folder's names of them on the disk the new files wait again (below).
        if (!taker || flushed->folder_error) continue;
        // The segment after this one may yet measure this one anew (its run ends with pictures
        // only): this one stays until then.
        std::optional<NewSegment> held;
        if (const std::size_t next = i + 1; next < candidates.size() && candidates[next].ends_run &&
                                             candidates[next].previous == measured.segments.back().name) {
            held = std::move(measured.segments.back());
            measured.segments.pop_back();
        }
        co_await taker->take(measured.segments);
        if (held) measured.segments.push_back(std::move(*held));
    }
    if (!flush_known) {
        co_await flushing->wait();
        if (flushed->failed_at < stop_at) {
            stop_at = flushed->failed_at;
            failure = std::move(flushed->error);
        }
    }
    if (failure) measured.error = std::move(failure);
    // What a failure kept from being looked at waits for the next pass.
    for (; i < candidates.size(); ++i) state.waiting.push_back(std::move(candidates[i]));
    // Without their names in the folder on the disk, the new files are not there for a row to
    // name: they wait again.
    if (measured.segments.size() > kept && flushed->folder_error) {
        std::vector<IndexingState::PendingEntry> back;
        for (std::size_t k = kept; k < measured.segments.size(); ++k) {
            back.push_back(std::move(measured.segments[k].source));
        }
        back.insert(back.end(), std::make_move_iterator(state.waiting.begin()),
                    std::make_move_iterator(state.waiting.end()));
        state.waiting = std::move(back);
        measured.segments.resize(kept);
        if (!measured.error) measured.error = std::move(flushed->folder_error);
    }
    co_return measured;
}

Status announce_segment(const AppHandle& app, const ActiveProject& project, const Segment& segment,
                        ReconnectStatus* reconnect, const std::optional<RecordingFigures>& figures = std::nullopt) {
    Status sent = emit_event(app, recording_events::kSegmentCompleted, json::to_json(segment));
    if (!sent.ok()) return AppError::other(sent.error().display());
    if (reconnect) return reconnect->publish_after_segment(app, project, figures);
    if (figures) return publish_recording_status(app, project, recording_status::kRecording, std::nullopt, *figures);
    return publish_recording_status(app, project, recording_status::kRecording, std::nullopt);
}

namespace {

// What place_segments tells once its rows are saved, in order: a row placed, or a row placed
// before that takes a longer length (the window placed it with its earlier one).
struct Announcement {
    Segment row;
    bool longer = false;
    // The recording's figures right after the row, when they could be read.
    std::optional<RecordingFigures> figures;
};

// The writes of place_segments, inside its transaction: the rows of found[settled..] one after
// the other from where the timeline ends. Stops at the first failure, which it returns;
// `settled` is then the first segment not placed.
std::optional<AppError> write_rows(const ActiveProject& project, const std::string& session_id,
                                   const std::vector<NewSegment>& found, IndexingState& state, std::size_t& settled,
                                   std::vector<std::string>& added, std::vector<Announcement>& announcements,
                                   PlacedSegments& placed) {
    if (!state.known) {
        auto rows = list_segments(project.database_path);
        if (!rows.ok()) return std::move(rows).error();
        state.known.emplace();
        for (Segment& row : *rows) state.known->insert(std::move(row.file_path));
    }
    // Read anew: a gap may have been placed since these were found.
    auto segments_end = segments_end_ms(project.database_path);
    if (!segments_end.ok()) return std::move(segments_end).error();
    auto gaps_end = gaps_end_ms(project.database_path);
    if (!gaps_end.ok()) return std::move(gaps_end).error();
    std::int64_t cursor = std::max(*segments_end, *gaps_end);
    std::unordered_set<std::string>& known = *state.known;
    // Another pass, with a state of its own, may have placed some of these since they were found.
    std::vector<std::string> unknown;
    for (const NewSegment& next : found) {
        if (!known.contains(next.file_path)) unknown.push_back(next.file_path);
    }
    auto placed_meanwhile = indexed_file_paths(project.database_path, unknown);
    if (!placed_meanwhile.ok()) return std::move(placed_meanwhile).error();
    known.insert(placed_meanwhile->begin(), placed_meanwhile->end());
    // The figures each row's state tells, counted on from those before them: no read after the
    // commit. Where they cannot be read now, each state reads them afresh.
    std::optional<RecordingFigures> figures;
    if (Result<RecordingFigures> before = read_recording_figures(project.database_path); before.ok()) {
        figures = *before;
    }

    for (; settled < found.size(); ++settled) {
        const NewSegment& next = found[settled];
        if (known.contains(next.file_path)) continue;
        if (next.previous_length) {
            auto before = find_segment_by_file_path(project.database_path, next.previous_length->file_path);
            if (!before.ok()) return std::move(before).error();
            // Only while nothing is placed after it: its end is where this one goes.
            if (const std::optional<Segment>& row = *before;
                row && saturating_add(row->timeline_start_ms, row->duration_ms) == cursor) {
                Status stretched =
                    set_segment_duration(project.database_path, row->id, next.previous_length->duration_ms);
                if (!stretched.ok()) return std::move(stretched).error();
                cursor = saturating_add(row->timeline_start_ms, next.previous_length->duration_ms);
                // The window placed it with its earlier length: it takes the row again, or it would
                // show a hole before the next segment and map the preview by the shorter length.
                Segment longer = *row;
                longer.duration_ms = next.previous_length->duration_ms;
                announcements.push_back({std::move(longer), true, std::nullopt});
                // It was the last row: where it ends now is where the segments end.
                if (figures) figures->elapsed_ms = cursor;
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
        if (!inserted.ok()) return std::move(inserted).error();
        // Ignored: a row of this session holds its number already; it is not looked at again.
        if (!*inserted) continue;
        known.insert(segment.file_path);
        added.push_back(segment.file_path);
        cursor = saturating_add(cursor, segment.duration_ms);
        if (figures) {
            figures->elapsed_ms = std::max(figures->elapsed_ms, cursor);
            figures->disk_usage_bytes = saturating_add(figures->disk_usage_bytes, segment.file_size_bytes);
        }
        announcements.push_back({segment, false, figures});
        placed.rows.push_back(std::move(segment));
    }
    return std::nullopt;
}

}  // namespace

PlacedSegments place_segments(const ActiveProject& project, const std::string& session_id,
                              const std::vector<NewSegment>& found, const AppHandle* announce_to,
                              ReconnectStatus* reconnect, IndexingState& state) {
    PlacedSegments placed;
    if (found.empty()) return placed;
    std::size_t settled = 0;
    std::vector<std::string> added;
    std::vector<Announcement> announcements;
    std::optional<AppError> failure;
    {
        // The reads that place them and the rows of all the segments found, in one transaction:
        // when indexing has fallen behind (a far share), several rows cost one commit.
        WritesTogether together(project.database_path);
        if (!together.began().ok()) {
            placed.error = together.began().error();
            keep_measured(state, found, 0);
            return placed;
        }
        failure = write_rows(project, session_id, found, state, settled, added, announcements, placed);
        // The rows before a failure are kept, as they would be one by one.
        Status committed = together.commit();
        if (!committed.ok()) {
            for (const std::string& path : added) state.known->erase(path);
            placed.rows.clear();
            placed.error = failure ? std::move(*failure) : std::move(committed).error();
            keep_measured(state, found, 0);
            return placed;
        }
    }
    // What could not be placed now waits, measured, for the next pass.
    if (failure) {
        placed.error = std::move(*failure);
        keep_measured(state, found, settled);
    }
    if (!announce_to) return placed;
    // Saved: each is told now ("segment-completed", then a fresh recording state).
    for (const Announcement& told : announcements) {
        Status sent = told.longer
                          ? emit_event(*announce_to, recording_events::kSegmentCompleted, json::to_json(told.row))
                          : announce_segment(*announce_to, project, told.row, reconnect, told.figures);
        if (!sent.ok()) {
            if (!placed.error) placed.error = told.longer ? AppError::other(sent.error().display()) : sent.error();
            break;
        }
    }
    return placed;
}

PlacedSegments place_segments_after_kept_gaps(ReconnectGaps* gaps, const ActiveProject& project,
                                              const std::string& session_id, const std::vector<NewSegment>& found,
                                              const AppHandle* announce_to, ReconnectStatus* reconnect,
                                              IndexingState& state) {
    Status gaps_written = gaps ? gaps->write_kept(project, session_id, announce_to, reconnect, state) : ok_status();
    if (gaps_written.ok()) return place_segments(project, session_id, found, announce_to, reconnect, state);
    keep_measured(state, found, 0);
    PlacedSegments placed;
    placed.error = std::move(gaps_written).error();
    return placed;
}

namespace {

// How long the rows' commit waits for reads that hold the database: longer than a far share's
// snapshot takes.
constexpr int kCommitReaderWaitMs = 5000;

// Puts `later` in `state` to wait, measured, after what it keeps already (each segment once):
// they come after segments whose rows the database refused.
void keep_measured_after(IndexingState& state, std::vector<NewSegment> later) {
    std::unordered_set<std::string> named;
    for (const NewSegment& segment : state.measured) named.insert(segment.file_path);
    for (NewSegment& segment : later) {
        if (named.insert(segment.file_path).second) state.measured.push_back(std::move(segment));
    }
}

// Places the rows of a recording's pass while the pass measures the segments after them, in
// playlist order: a placing takes everything measured when the one before it is done, so that
// behind a long one (a far share's commit) several rows go in together, and none waits for the
// pass's last FFprobe run. Each holds the timeline's writes only while it places, on the
// blocking pool. Once one is refused, nothing after it is placed: the rest waits measured. It
// runs on the pass's strand beside the measuring, and uses the state's known rows and measured
// segments meanwhile (the measuring does not); finish() must be awaited before it goes.
class PlacingAsMeasured final : public MeasuredSegmentsTaker {
public:
    struct Inputs {
        const ActiveProject& project;
        const std::string& session_id;
        const AppHandle& app;
        AsyncMutex* timeline_writes = nullptr;
        ReconnectStatus* reconnect = nullptr;
        IndexingState& state;
        bool quick_tries = false;
        ReconnectGaps* gaps = nullptr;
        MissedMedia* missed = nullptr;
        std::chrono::steady_clock::time_point found_from;
    };

    PlacingAsMeasured(Executor strand, Inputs in)
        : in_(in), wake_(strand, asio::steady_timer::time_point::max()), done_(strand) {
        asio::co_spawn(strand, place_in_turn(), asio::detached);
    }

    Task<void> take(std::vector<NewSegment>& ready) override {
        for (NewSegment& segment : ready) pending_.push_back(std::move(segment));
        ready.clear();
        wake_.cancel();
        co_return;
    }

    // Places `rest` after what is taken (and the kept gaps, when nothing else is placed), and
    // answers with every row placed and the first failure.
    Task<PlacedSegments> finish(std::vector<NewSegment> rest) {
        for (NewSegment& segment : rest) pending_.push_back(std::move(segment));
        finishing_ = true;
        wake_.cancel();
        co_await done_.wait();
        co_return std::move(placed_);
    }

private:
    Task<void> place_in_turn() {
        bool placed_any = false;
        for (;;) {
            if (pending_.empty()) {
                // Kept gaps are written before anything else is placed, or on their own.
                const bool gaps_alone = !placed_any && in_.gaps && !in_.gaps->empty();
                if (finishing_ && !gaps_alone) break;
                if (!finishing_) {
                    wake_.expires_at(asio::steady_timer::time_point::max());
                    auto [cancelled] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
                    (void)cancelled;
                    continue;
                }
            }
            std::vector<NewSegment> batch = std::move(pending_);
            pending_.clear();
            if (placed_.error) {
                keep_measured_after(in_.state, std::move(batch));
                continue;
            }
            placed_any = true;
            std::optional<AsyncMutex::Guard> turn;
            if (in_.timeline_writes) {
                AsyncMutex::Guard guard = co_await in_.timeline_writes->lock();
                turn.emplace(std::move(guard));
            }
            if (in_.gaps) in_.gaps->keep_missed_footage(in_.missed, in_.found_from, batch);
            // On the blocking pool: on a far share the rows' transaction is a few dozen round
            // trips, which must not hold a runtime thread.
            auto place = [this, batch = std::move(batch)] {
                std::optional<QuickBusyWait> quick;
                if (in_.quick_tries) quick.emplace();
                // A snapshot's reads that began before the commit are waited for: given up on,
                // the rows would be rolled back and written again by the next pass.
                const CommitWaitsForReaders readers(kCommitReaderWaitMs);
                return place_segments_after_kept_gaps(in_.gaps, in_.project, in_.session_id, batch, &in_.app,
                                                      in_.reconnect, in_.state);
            };
            PlacedSegments now = co_await run_blocking(in_.app.runtime().blocking_pool(), std::move(place));
            turn.reset();
            for (Segment& row : now.rows) placed_.rows.push_back(std::move(row));
            if (now.error && !placed_.error) placed_.error = std::move(now.error);
        }
        // The waiter may let this go as soon as it is told: nothing of it is touched after.
        const Signal done = done_;
        done.fire();
    }

    Inputs in_;
    std::vector<NewSegment> pending_;  // taken, not placed yet
    bool finishing_ = false;
    asio::steady_timer wake_;  // waited on while nothing is pending
    Signal done_;
    PlacedSegments placed_;
};

// The body of a pass, shared by the recording's passes (which announce every new segment)
// and the pass on reopening after a crash (which announces nothing). FFprobe runs with no
// lock held; `timeline_writes`, when given, is held only while measured segments are placed.
// The recording's passes place rows as the segments are measured. With `quick_tries`, a
// database another program holds is tried only briefly: the segments stay found and the next
// pass places them. Returns the rows it inserted.
Task<Result<std::vector<Segment>>> index_playlist_entries(const ActiveProject& project, const std::string& session_id,
                                                          SharedToolPaths tools, const AppHandle* announce_to,
                                                          AsyncMutex* timeline_writes, ReconnectStatus* reconnect,
                                                          IndexingState& state, bool quick_tries = false,
                                                          ReconnectGaps* gaps = nullptr,
                                                          MissedMedia* missed = nullptr,
                                                          EarlySegmentMeasures* early = nullptr) {
    const auto found_from = std::chrono::steady_clock::now();
    MeasuredSegments measured;
    PlacedSegments placed;
    if (announce_to) {
        // A new playlist most likely lists a new segment, whose row's transaction then asks
        // the share about the database's files: asked now, beside the playlist's reading, the
        // answers are there when it begins.
        if (state.playlist_replaced) {
            asio::post(announce_to->runtime().blocking_pool(),
                       [database = project.database_path] { look_ahead_at_database(database); });
        }
        const Executor strand = co_await asio::this_coro::executor;
        PlacingAsMeasured placing(strand, {.project = project,
                                          .session_id = session_id,
                                          .app = *announce_to,
                                          .timeline_writes = timeline_writes,
                                          .reconnect = reconnect,
                                          .state = state,
                                          .quick_tries = quick_tries,
                                          .gaps = gaps,
                                          .missed = missed,
                                          .found_from = found_from});
        MeasuredSegments all = co_await measure_new_segments(project, std::move(tools), state,
                                                             &announce_to->runtime().blocking_pool(), &placing, early);
        measured = std::move(all);
        PlacedSegments done = co_await placing.finish(std::move(measured.segments));
        placed = std::move(done);
    } else {
        MeasuredSegments all = co_await measure_new_segments(project, std::move(tools), state);
        measured = std::move(all);
        if (!measured.segments.empty() || (gaps && !gaps->empty())) {
            std::optional<AsyncMutex::Guard> placing;
            if (timeline_writes) {
                AsyncMutex::Guard guard = co_await timeline_writes->lock();
                placing.emplace(std::move(guard));
            }
            if (gaps) gaps->keep_missed_footage(missed, found_from, measured.segments);
            std::optional<QuickBusyWait> quick;
            if (quick_tries) quick.emplace();
            placed = place_segments_after_kept_gaps(gaps, project, session_id, measured.segments, nullptr, reconnect,
                                                    state);
        }
    }
    if (placed.error) co_return std::move(*placed.error);
    if (measured.error) co_return std::move(*measured.error);
    co_return std::move(placed.rows);
}

std::shared_ptr<IndexingState> state_or_new(std::shared_ptr<IndexingState> state) {
    return state ? std::move(state) : std::make_shared<IndexingState>();
}

// Follows the recording folder until `stop` fires or the watch is lost: each segment FFmpeg
// renames in is measured at once, and a replaced playlist brings the passes' next tick forward.
Task<void> follow_recording_folder(RecordingFolderWatch& watch, EarlySegmentMeasures& early, bool& playlist_replaced,
                                   asio::steady_timer& tick, Signal stop) {
    using namespace asio::experimental::awaitable_operators;
    while (!watch.lost()) {
        auto told = co_await (watch.next() || stop.wait());
        if (told.index() == 1) break;
        const RecordingFolderWatch::News news = std::get<0>(std::move(told));
        for (const std::string& name : news.segments_arrived) early.start(name);
        if (news.playlist_replaced) {
            playlist_replaced = true;
            tick.expires_at(std::chrono::steady_clock::now());
        }
    }
}

}  // namespace

Task<Status> index_completed_segments(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, std::shared_ptr<AsyncMutex> timeline_writes,
                                      std::shared_ptr<ReconnectStatus> reconnect,
                                      std::shared_ptr<IndexingState> state) {
    std::shared_ptr<IndexingState> carried = state_or_new(std::move(state));
    Result<std::vector<Segment>> indexed = co_await index_playlist_entries(
        project, session_id, std::move(tools), &app, timeline_writes.get(), reconnect.get(), *carried);
    if (!indexed.ok()) co_return std::move(indexed).error();
    co_return ok_status();
}

Task<Result<std::vector<Segment>>> index_segments_left_by_crash(ActiveProject project, std::string session_id,
                                                                SharedToolPaths tools) {
    std::shared_ptr<IndexingState> state = state_or_new(nullptr);
    Result<std::vector<Segment>> indexed =
        co_await index_playlist_entries(project, session_id, std::move(tools), nullptr, nullptr, nullptr, *state);
    co_return indexed;
}

Task<void> run_segment_reconciliation(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, Signal stop, std::chrono::milliseconds period,
                                      std::shared_ptr<AsyncMutex> timeline_writes,
                                      std::shared_ptr<ReconnectStatus> reconnect,
                                      std::shared_ptr<IndexingState> state, std::shared_ptr<ReconnectGaps> gaps,
                                      std::shared_ptr<MissedMedia> missed) {
    auto log = logger_for("tarvo_lib::recording");
    // Carried from pass to pass: each reads only what is new since the one before.
    state = state_or_new(std::move(state));
    // What FFmpeg renames into the folder is followed: a segment is measured as it comes, and a
    // replaced playlist starts a pass at once (on a far share the tick alone would add up to a
    // period to every segment's wait for its row). The tick stays for what the watch misses.
    const Executor strand = co_await asio::this_coro::executor;
    std::unique_ptr<RecordingFolderWatch> watch = co_await RecordingFolderWatch::open(
        app.runtime().blocking_pool(), recording_folder(project.root_dir), std::string(kPlaylistFileName));
    std::optional<EarlySegmentMeasures> early;
    asio::steady_timer tick(strand);
    bool playlist_replaced = false;
    const Signal followed(strand);
    if (watch) {
        early.emplace(strand, app.runtime().blocking_pool(), tools, recording_folder(project.root_dir));
        asio::co_spawn(strand, follow_recording_folder(*watch, *early, playlist_replaced, tick, stop),
                       [followed](const std::exception_ptr&) { followed.fire(); });
    } else {
        followed.fire();
    }
    auto due = std::chrono::steady_clock::now();
    // While another program holds the database, each pass tries briefly and says so once: a pass
    // that waited the usual 5 s would keep a worker thread that long, every period.
    bool waiting_for_database = false;
    for (;;) {
        bool stopped = stop.fired();
        if (!stopped && !playlist_replaced) {
            using namespace asio::experimental::awaitable_operators;
            tick.expires_at(due);
            auto winner = co_await (timer_expiry(tick) || stop.wait());
            stopped = winner.index() == 1;
        }
        if (stopped) break;
        state->playlist_replaced = playlist_replaced;
        playlist_replaced = false;

        Result<std::vector<Segment>> indexed = co_await index_playlist_entries(
            project, session_id, tools, &app, timeline_writes.get(), reconnect.get(), *state, true, gaps.get(),
            missed.get(), early ? &*early : nullptr);
        Status pass = indexed.ok() ? ok_status() : Status(std::move(indexed).error());
        const bool busy = !pass.ok() && is_busy_database(pass.error());
        if (busy && !waiting_for_database) log->warn("the database is busy: completed segments are indexed once it allows");
        if (pass.ok() && waiting_for_database) log->info("the database allows writes again: indexing goes on");
        waiting_for_database = busy;
        if (!pass.ok() && !busy) {
            const std::string error = redact_urls(pass.error().display());
            log->warn("segment reconciliation failed error={}", error);
        }
        // A disk that is gone ends the recording, which says so in its own words: one pass after
        // another telling it meanwhile would only bury them.
        const StorageFailure* storage = pass.ok() ? nullptr : pass.error().storage_failure();
        const bool disk_gone = !pass.ok() && ((storage && storage->problem == StorageProblem::Unreachable) ||
                                              unreachable_folder(project.root_dir));
        if (!pass.ok() && !disk_gone && !busy) {
            RecordingUpdate report = failure_report(project, recording_status::kRecording,
                                                    "Could not index a completed segment: " + pass.error().display());
            (void)emit_recording_update(app, recording_events::kProcessError, report);
        }

        // Keep the grid: the next tick is the first one still ahead; missed ones are skipped. (A
        // pass the watch started before its tick leaves that tick due.)
        const auto now = std::chrono::steady_clock::now();
        if (due <= now) due += period * ((now - due) / period + 1);
        // A pass that indexed something may have taken long enough (FFprobe, a far share) for the
        // next segment to be finished meanwhile: the next pass looks at once. One that found
        // nothing new costs a look at the playlist's attributes.
        if (indexed.ok() && !indexed->empty()) due = now;
    }
    // Nothing of this task may go on after it: the final pass comes next.
    co_await followed.wait();
    if (early) co_await early->join();
}

}  // namespace tarvo
