// Reading the live playlist that the FFmpeg segmenter writes ("recording/live.m3u8"): the
// media entries in playlist order, each with the duration its "#EXTINF:" tag gives, and the
// sequence number that the segmenter put into a segment's file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The duration of an entry that no usable "#EXTINF:" tag precedes.
inline constexpr std::int64_t kDefaultSegmentDurationMs = 5000;

struct PlaylistEntry {
    std::string name;  // the file-name component of the entry's URI line
    std::int64_t duration_ms = kDefaultSegmentDurationMs;

    bool operator==(const PlaylistEntry&) const = default;
};

// Never fails: lines it does not understand are skipped, and an "#EXTINF:" tag whose
// number does not read leaves the next entry with the default duration.
std::vector<PlaylistEntry> parse_hls_playlist(std::string_view text);

// The names of the entries after which the segmenter stopped: those that an
// "#EXT-X-DISCONTINUITY" (a restarted segmenter continues the list) or an "#EXT-X-ENDLIST"
// tag follows before the next entry. Such a segment is the last of its run.
std::vector<std::string> entries_ending_a_run(std::string_view text);

// 42 for "segment_000042.ts"; none for a name without the "segment_" prefix, with nothing
// after it, or with anything but an optionally signed decimal number in the stem.
std::optional<std::int64_t> segment_number_from_name(std::string_view name);

// Seconds as decimal text ("6.006000", "+4", "1e1") to whole milliseconds, rounded half
// away from zero and saturated to the 64-bit range (NaN gives 0). None when the text is not
// one number (white space included).
std::optional<std::int64_t> seconds_text_to_ms(std::string_view text);

}  // namespace tarvo
