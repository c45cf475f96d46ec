// Keeps media that a reconnect delivers again out of the recording. A new capture attempt
// starts at the live edge of the channel's playlist; when the playlist has not moved on since
// the attempt before (a stall, an ended playlist still served), what it delivers first was
// recorded already. Streamlink writes MPEG-TS, whose video carries presentation time stamps:
// within one broadcast they run on, so a picture stamped no later than the last one recorded,
// and not long before it, is a repeat. Everything is dropped until the first key frame past
// it; from there on the stream goes through as it comes, led by the last program tables seen.
// Time stamps far behind (a new broadcast started them again) are new media.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

inline constexpr std::size_t kTsPacketBytes = 188;
// How far behind the last recorded picture a time stamp still counts as the same broadcast's:
// more than any live playlist's window, far less than a broadcast's length.
inline constexpr std::int64_t kRepeatWindowTicks = 120 * 90'000;

class RepeatedMediaFilter {
public:
    // `recorded_up_to`: the latest video time stamp (90 kHz, 33 bits) already recorded; none
    // when nothing was, and then everything goes through.
    explicit RepeatedMediaFilter(std::optional<std::uint64_t> recorded_up_to);

    // Appends to `out` what of `bytes` is to be recorded. A packet cut by the end of `bytes`
    // is held until the rest comes.
    void feed(std::string_view bytes, std::string& out);
    // At the end of the stream: a cut packet left over goes through when the stream does.
    void finish(std::string& out);

    // True once the stream goes through (at once when nothing was recorded before).
    bool passing() const { return passing_; }
    // The latest video time stamp that went through, or the one given when none did.
    std::optional<std::uint64_t> recorded_up_to() const { return latest_; }
    std::uint64_t dropped_bytes() const { return dropped_; }
    // The stream time (ms) from the first picture that went through to the latest one; none
    // before a picture went through.
    std::optional<std::int64_t> passed_media_ms() const;
    // How many pictures went through so far.
    std::uint64_t pictures_passed() const { return pictures_; }
    // The largest jump ahead (90 kHz ticks) from the latest picture through to the next one
    // since this was last asked; 0 for none. The first picture through makes none.
    std::uint64_t take_largest_step();

private:
    void packet(std::string_view p, std::string& out);
    void pass(std::string_view p, std::string& out);

    bool passing_ = false;
    // Not MPEG-TS as expected: everything goes through untouched.
    bool unframed_ = false;
    std::optional<std::uint64_t> threshold_;
    std::optional<std::uint64_t> latest_;
    std::string partial_;
    // The last table packet (program association, program map...) of each PID while dropping.
    std::map<std::uint16_t, std::string> tables_;
    // A program association table came since the last video PES: an HLS segment starts here.
    bool segment_start_ = false;
    bool passed_video_ = false;
    std::uint64_t first_passed_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t pictures_ = 0;
    std::uint64_t largest_step_ = 0;
};

// b is after a (33-bit time stamps that wrap), by less than half the range.
bool pts_after(std::uint64_t b, std::uint64_t a);

}  // namespace tarvo
