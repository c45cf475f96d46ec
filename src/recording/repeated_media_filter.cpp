/*
 * Removes from a stream of 188-byte MPEG-TS packets the video already recorded before a reconnect.
 * feed() rebuilds packets cut across chunks and hands each to packet(), which, while dropping,
 * keeps the latest table packet of each PID and discards the rest until a video picture with a new
 * time stamp arrives. The kept tables are written first, and pass() then forwards every packet
 * while following the video time stamps. A packet without the sync byte switches to forwarding
 * everything unchanged.
 */
#include "recording/repeated_media_filter.hpp"

#include <algorithm>
#include <utility>

namespace tarvo {

namespace {

// The 33-bit time stamp space: masking with kPtsRange - 1 does arithmetic modulo 2^33.
constexpr std::uint64_t kPtsRange = std::uint64_t{1} << 33;
constexpr char kSyncByte = 0x47;

std::uint8_t byte_at(std::string_view p, std::size_t i) { return static_cast<std::uint8_t>(p[i]); }

struct PacketView {
    std::uint16_t pid = 0;
    bool unit_start = false;
    bool random_access = false;
    std::string_view payload;
};

// The adaptation field's random access bit is read only when that field is non-empty. The payload
// starts after the field and stays empty when the field fills the packet.
PacketView view_of(std::string_view p) {
    PacketView v;
    v.pid = static_cast<std::uint16_t>(((byte_at(p, 1) & 0x1F) << 8) | byte_at(p, 2));
    v.unit_start = (byte_at(p, 1) & 0x40) != 0;
    const unsigned control = (byte_at(p, 3) >> 4) & 0x3;
    std::size_t offset = 4;
    if (control & 0x2) {
        const std::size_t length = byte_at(p, 4);
        if (length > 0 && 5 < p.size()) v.random_access = (byte_at(p, 5) & 0x40) != 0;
        offset = 5 + length;
    }
    if ((control & 0x1) && offset < p.size()) v.payload = p.substr(offset);
    return v;
}

bool is_pes(std::string_view payload) {
    return payload.size() >= 9 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1;
}

bool is_video_pes(std::string_view payload) {
    const std::uint8_t id = byte_at(payload, 3);
    return id >= 0xE0 && id <= 0xEF;
}

// The PTS flag must be set; its 33 bits are spread over bytes 9–13 around marker bits.
std::optional<std::uint64_t> pes_pts(std::string_view payload) {
    if (payload.size() < 14 || (byte_at(payload, 7) & 0x80) == 0) return std::nullopt;
    const std::uint64_t pts = (std::uint64_t{byte_at(payload, 9)} >> 1 & 0x7) << 30 |
                              std::uint64_t{byte_at(payload, 10)} << 22 |
                              (std::uint64_t{byte_at(payload, 11)} >> 1) << 15 |
                              std::uint64_t{byte_at(payload, 12)} << 7 | std::uint64_t{byte_at(payload, 13)} >> 1;
    return pts;
}

}  // namespace

// Example: a = 2^33 - 10 and b = 5 give ahead = 15, so b is after a. Equal stamps are never after
// each other.
bool pts_after(std::uint64_t b, std::uint64_t a) {
    const std::uint64_t ahead = (b - a) & (kPtsRange - 1);
    return ahead != 0 && ahead < kPtsRange / 2;
}

// passing_ is false only when a threshold exists, so packet() may dereference threshold_ while
// dropping.
RepeatedMediaFilter::RepeatedMediaFilter(std::optional<std::uint64_t> recorded_up_to)
    : passing_(!recorded_up_to), threshold_(recorded_up_to), latest_(recorded_up_to) {}

// Example: with 100 bytes held and 300 fed, 88 complete the held packet, one whole packet follows,
// and the last 24 bytes are held.
void RepeatedMediaFilter::feed(std::string_view bytes, std::string& out) {
    if (unframed_) {
        out.append(bytes);
        return;
    }
    if (!partial_.empty()) {
        const std::size_t take = std::min(kTsPacketBytes - partial_.size(), bytes.size());
        partial_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (partial_.size() < kTsPacketBytes) return;
        const std::string whole = std::move(partial_);
        partial_.clear();
        packet(whole, out);
        if (unframed_) {
            out.append(bytes);
            return;
        }
    }
    while (bytes.size() >= kTsPacketBytes) {
        packet(bytes.substr(0, kTsPacketBytes), out);
        bytes.remove_prefix(kTsPacketBytes);
        if (unframed_) {
            out.append(bytes);
            return;
        }
    }
    partial_.assign(bytes);
}

// 90 ticks per ms, so a span of 9000 ticks gives 100 ms.
std::optional<std::int64_t> RepeatedMediaFilter::passed_media_ms() const {
    if (!passed_video_ || !latest_) return std::nullopt;
    return static_cast<std::int64_t>(((*latest_ - first_passed_) & (kPtsRange - 1)) / 90);
}

std::uint64_t RepeatedMediaFilter::take_largest_step() {
    return std::exchange(largest_step_, 0);
}

void RepeatedMediaFilter::finish(std::string& out) {
    if (passing_) out.append(partial_);
    else dropped_ += partial_.size();
    partial_.clear();
}

void RepeatedMediaFilter::pass(std::string_view p, std::string& out) {
    const PacketView v = view_of(p);
    if (v.unit_start && is_pes(v.payload) && is_video_pes(v.payload)) {
        if (const auto pts = pes_pts(v.payload)) {
            // The first picture through sets the mark: it may start a new broadcast, far behind
            // the old one.
            if (!passed_video_) first_passed_ = *pts;
            // Only a picture after the latest one counts as a step and moves latest_, so an
            // earlier stamp changes neither.
            if (passed_video_ && pts_after(*pts, *latest_)) {
                largest_step_ = std::max(largest_step_, (*pts - *latest_) & (kPtsRange - 1));
            }
            if (!passed_video_ || pts_after(*pts, *latest_)) latest_ = *pts;
            passed_video_ = true;
            ++pictures_;
        }
    }
    out.append(p);
}

void RepeatedMediaFilter::packet(std::string_view p, std::string& out) {
    if (p[0] != kSyncByte) {
        // Not the packets expected: nothing can be told about repeats, and nothing is lost.
        unframed_ = true;
        passing_ = true;
        out.append(p);
        return;
    }
    if (passing_) {
        pass(p, out);
        return;
    }
    const PacketView v = view_of(p);
    // A unit-start payload that is not a PES is taken as a table. PID 0 is the program association
    // table.
    if (v.unit_start && !v.payload.empty() && !is_pes(v.payload)) {
        // A table: kept, to lead the stream once it goes through.
        tables_[v.pid] = std::string(p);
        if (v.pid == 0) segment_start_ = true;
    } else if (v.unit_start && is_pes(v.payload) && is_video_pes(v.payload)) {
        const std::optional<std::uint64_t> pts = pes_pts(v.payload);
        // Example: threshold 1,000,000 and PTS 900,000 give behind = 100,000, within the window,
        // so this is a repeat. A PTS equal to the threshold is a repeat too.
        if (pts && (v.random_access || segment_start_)) {
            const std::uint64_t behind = (*threshold_ - *pts) & (kPtsRange - 1);
            const bool new_media = pts_after(*pts, *threshold_) || behind > kRepeatWindowTicks;
            if (new_media) {
                passing_ = true;
                // The tables go out in ascending PID order, ahead of the picture.
                for (const auto& [pid, table] : tables_) out.append(table);
                tables_.clear();
                pass(p, out);
                return;
            }
        }
        // Any video PES start clears the mark, so only the first picture after a PAT counts as a
        // segment start.
        segment_start_ = false;
    }
    dropped_ += p.size();
}

}  // namespace tarvo
