/*
 * Repairs a recording folder against the project's segment rows, matching the two by bare file
 * name. remove_unindexed_empty_segments deletes zero-length segment files that no row names.
 * unindexed_segment_files lists the non-empty, renamed-into-place ones that no row names, in
 * number order. restore_playlist rewrites the playlist, using playlist_of_rows, from the rows and
 * those files only when the current one misses any of their names.
 */
#include "recording/recording_folder_repair.hpp"

#include "logs_and_paths/file_writes.hpp"
#include "recording/capture_processes.hpp"
#include "recording/hls_playlist.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <unordered_set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRowFolder = "recording/";

// A row's path such as "recording/segment_12.ts" becomes "segment_12.ts", the name a directory
// entry and a playlist line carry; a path without the prefix is kept whole.
std::string file_name_of(const Segment& row) {
    std::string_view path = row.file_path;
    if (path.starts_with(kRowFolder)) path.remove_prefix(kRowFolder.size());
    return std::string(path);
}

// "segment_7.ts.tmp" is checked as "segment_7.ts"; the name qualifies only when
// segment_number_from_name also reads a number from it.
bool is_segment_name(std::string_view name) {
    if (name.ends_with(".tmp")) name.remove_suffix(4);
    return name.starts_with("segment_") && name.ends_with(".ts") && segment_number_from_name(name).has_value();
}

}  // namespace

std::vector<std::string> remove_unindexed_empty_segments(const fs::path& recording_dir, const std::vector<Segment>& rows) {
    std::unordered_set<std::string> named;
    for (const Segment& row : rows) named.insert(file_name_of(row));
    std::vector<std::string> removed;
    std::error_code ec;
    // The loop stops quietly at the first error, an unreadable folder included, and what was done
    // until then stands.
    for (fs::directory_iterator entry(recording_dir, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (!is_segment_name(name) || named.contains(name)) continue;
        struct stat info {};
        // lstat rather than stat, so a symbolic link is skipped, not followed; only regular files
        // of exactly zero bytes are deleted.
        if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) continue;
        // A failed unlink leaves the name out of the result.
        if (::unlink(entry->path().c_str()) == 0) removed.push_back(name);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

std::vector<std::string> unindexed_segment_files(const fs::path& recording_dir, const std::vector<Segment>& rows) {
    std::unordered_set<std::string> named;
    for (const Segment& row : rows) named.insert(file_name_of(row));
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator entry(recording_dir, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        // Unlike the removal above, ".tmp" names are skipped here, so only files renamed into
        // place are listed.
        if (name.ends_with(".tmp") || !is_segment_name(name) || named.contains(name)) continue;
        struct stat info {};
        // Empty files are left to remove_unindexed_empty_segments.
        if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) continue;
        found.emplace_back(*segment_number_from_name(name), name);
    }
    // Pairs sort by number first, so "segment_9.ts" precedes "segment_10.ts", which a sort by name
    // would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [number, name] : found) names.push_back(std::move(name));
    return names;
}

std::string playlist_of_rows(const std::vector<Segment>& rows, const std::vector<std::string>& unlisted) {
    // Unlisted files are written with kDefaultSegmentDurationMs, so that duration counts towards
    // the target only when there are some.
    std::int64_t longest_ms = unlisted.empty() ? 0 : kDefaultSegmentDurationMs;
    for (const Segment& row : rows) longest_ms = std::max(longest_ms, row.duration_ms);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
    // Rounded up to whole seconds, at least 1: a longest of 6001 ms gives 7, and no duration at
    // all gives 1.
    text += fmt::format("#EXT-X-TARGETDURATION:{}\n", std::max<std::int64_t>(1, (longest_ms + 999) / 1000));
    std::int64_t first = 0;
    // With no rows, the first unlisted name gives the sequence number, or 0 when none can be read
    // from it.
    if (!rows.empty()) first = rows.front().sequence_number;
    else if (!unlisted.empty()) first = segment_number_from_name(unlisted.front()).value_or(0);
    text += fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", first);
    text += "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    std::optional<std::int64_t> previous_end;
    for (const Segment& row : rows) {
        // A row starting at 9000 after one ending at 0+6000 gets a discontinuity tag before it;
        // the first row never does.
        if (previous_end && row.timeline_start_ms != *previous_end) text += "#EXT-X-DISCONTINUITY\n";
        text += fmt::format("#EXTINF:{:.6f},\n{}\n", static_cast<double>(row.duration_ms) / 1000.0, file_name_of(row));
        previous_end = row.timeline_start_ms + row.duration_ms;
    }
    for (const std::string& name : unlisted) {
        text += fmt::format("#EXTINF:{:.6f},\n{}\n", static_cast<double>(kDefaultSegmentDurationMs) / 1000.0, name);
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

Result<bool> restore_playlist(const fs::path& recording_dir, const std::vector<Segment>& rows,
                              const std::vector<std::string>& unlisted, bool always) {
    // With nothing to list, the playlist is left alone.
    if (rows.empty() && unlisted.empty()) return false;
    const fs::path playlist = recording_dir / kPlaylistFileName;
    std::string current;
    {
        // A missing or unreadable playlist reads as empty, so every name counts as unlisted and
        // the playlist is rewritten.
        std::ifstream in(playlist, std::ios::binary);
        if (in) current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::unordered_set<std::string> listed;
    for (const PlaylistEntry& entry : parse_hls_playlist(current)) listed.insert(entry.name);
    // Only names are compared: any order or durations in the existing playlist still count as
    // whole.
    const bool whole =
        std::all_of(rows.begin(), rows.end(), [&](const Segment& row) { return listed.contains(file_name_of(row)); }) &&
        std::all_of(unlisted.begin(), unlisted.end(), [&](const std::string& name) { return listed.contains(name); });
    if (whole && !always) return false;

    // Written whole under another name and renamed over the emptied one, so that the preview
    // never reads half of it.
    std::vector<Segment> ordered = rows;
    // Timeline start first, then sequence number; the discontinuity check in playlist_of_rows
    // depends on this order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Segment& a, const Segment& b) {
        return a.timeline_start_ms != b.timeline_start_ms ? a.timeline_start_ms < b.timeline_start_ms
                                                          : a.sequence_number < b.sequence_number;
    });
    const std::string text = playlist_of_rows(ordered, unlisted);
    // Kept in the same folder, so the rename stays on one file system.
    const fs::path written = recording_dir / fmt::format("{}.restored.tmp", kPlaylistFileName);
    if (Status write = write_whole_file(written, text); !write.ok()) {
        ::unlink(written.c_str());
        return write.error();
    }
    if (::rename(written.c_str(), playlist.c_str()) != 0) {
        // errno is saved before unlink can overwrite it.
        const int error = errno;
        ::unlink(written.c_str());
        return AppError::io_errno_at(error, playlist);
    }
    return true;
}

}  // namespace tarvo
