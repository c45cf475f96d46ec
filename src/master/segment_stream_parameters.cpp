/*
 * Reads the video frame size, audio sample rate and channel count from the start of an MPEG-TS
 * segment, and checks that a series of segments agree on them. TsScanner is fed 188-byte packets:
 * the PAT gives the PMT's PID, the PMT gives the first video and audio streams and their types,
 * and then the PES payloads of those two PIDs are gathered until an H.264 SPS and an ADTS header
 * turn up or a search limit is reached. first_packet_offset finds where packets begin, and
 * feed_packets steps through them, either over one buffer or chunk by chunk from a file.
 * parse_h264_sps_frame_size decodes the SPS with BitReader once emulation prevention bytes are
 * removed.
 */
#include "master/segment_stream_parameters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvo {

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::uint8_t kSyncByte = 0x47;
// How much of a stream's elementary data is searched for its parameters. Segments begin with
// a keyframe, so the sequence parameter set and the first audio frame come within the first
// packets; the limits only stop a search through a file that lacks them.
constexpr std::size_t kVideoSearchLimit = 512 * 1024;
constexpr std::size_t kAudioSearchLimit = 64 * 1024;
// The largest size_t. It marks "no position" for the start-code search, first_packet_offset and
// the file reader's not-yet-aligned state.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

bool is_video_stream_type(std::uint8_t type) {
    switch (type) {
        case 0x01: case 0x02: case 0x10: case 0x1B: case 0x20: case 0x24: case 0x42: case 0xD1: case 0xEA:
            return true;
        default:
            return false;
    }
}

bool is_audio_stream_type(std::uint8_t type) {
    switch (type) {
        case 0x03: case 0x04: case 0x0F: case 0x11: case 0x1C: case 0x81: case 0x82: case 0x83: case 0x84:
        case 0x85: case 0x86: case 0x87:
            return true;
        default:
            return false;
    }
}

// Reads the bits of an H.264 RBSP (emulation prevention bytes already removed).
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool failed() const { return failed_; }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }

    std::uint32_t bit() {
        // Past the end, the reader records the failure and returns 0 rather than throwing. Callers
        // read on and check failed() once at the end.
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        // Bits are taken most significant first, so position 0 is bit 7 of byte 0.
        const std::uint32_t b = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
        ++position_;
        return b;
    }

    // Exp-Golomb, unsigned.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            // The cap of 31 zeros keeps `1u << zeros` within 32 bits. It also ends the loop when
            // the data is exhausted, because bit() then keeps returning 0.
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        // Worked example: the bits 00101 give zeros = 2, then bits(2) = 1, so (4 - 1) + 1 = 4.
        return ((1u << zeros) - 1) + bits(zeros);
    }

    // Exp-Golomb, signed.
    std::int64_t se() {
        const std::uint32_t k = ue();
        // Odd codes map to positive values and even codes to negative ones. k = 3 gives +2, k = 4
        // gives -2, and k = 0 gives 0.
        const std::int64_t magnitude = (static_cast<std::int64_t>(k) + 1) / 2;
        return (k % 2 == 1) ? magnitude : -magnitude;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

std::vector<std::uint8_t> without_emulation_prevention(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
        // After two zero bytes, a 0x03 is an inserted escape byte and is dropped. So 00 00 03 01
        // becomes 00 00 01. The zero count resets, so the byte after the escape is kept even if it
        // is 0x03.
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

void skip_scaling_list(BitReader& reader, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        // A delta is read only while the running value is non-zero. Once it reaches 0, the rest of
        // the list repeats the last value and no further bits belong to this list.
        if (next != 0) next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool has_chroma_format_fields(std::uint32_t profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
        case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Position of the next start code (00 00 01) at or after `from`, or npos.
std::size_t find_start_code(std::span<const std::uint8_t> es, std::size_t from) {
    for (std::size_t i = from; i + 2 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) return i;
    }
    return kNotFound;
}

// Collects the start of the first video and audio elementary stream of an MPEG-TS fed packet
// by packet and reads their parameters from it.
class TsScanner {
public:
    // `packet` must point at a full kPacketSize bytes. Packets whose first byte is not the sync
    // byte are ignored.
    void feed(const std::uint8_t* packet) {
        if (packet[0] != kSyncByte) return;
        const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
        const bool unit_start = (packet[1] & 0x40) != 0;
        const int adaptation = (packet[3] >> 4) & 0x3;
        std::size_t offset = 4;
        // When the adaptation field is present, its length byte follows the 4-byte header. The
        // payload then starts after that field.
        if (adaptation & 0x2) offset += 1 + packet[4];
        // Packets without a payload are skipped. So are packets whose adaptation field fills the
        // rest of the packet.
        if (!(adaptation & 0x1) || offset >= kPacketSize) return;
        const std::span<const std::uint8_t> payload(packet + offset, kPacketSize - offset);

        // The PAT and the PMT are each read once, from a packet that starts a section. Elementary
        // stream data is collected only after the PMT is known.
        if (pid == 0 && unit_start && pmt_pid_ < 0) {
            read_pat(payload);
        } else if (pid == pmt_pid_ && unit_start && !have_pmt_) {
            read_pmt(payload);
        } else if (have_pmt_) {
            if (pid == video_pid_ && !video_done_) {
                append_pes(video_, video_started_, payload, unit_start);
                look_for_sps();
            } else if (pid == audio_pid_ && !audio_done_) {
                append_pes(audio_, audio_started_, payload, unit_start);
                look_for_adts();
            }
        }
    }

    bool done() const { return have_pmt_ && video_done_ && audio_done_; }

    std::optional<SegmentStreamParameters> result() const {
        // Before a PMT is read there is nothing to report. After it, the stream types are
        // reported, and any size, rate or channel count not found stays at whatever
        // SegmentStreamParameters holds by default.
        if (!have_pmt_) return std::nullopt;
        return params_;
    }

private:
    // A section that starts in this packet; the tables of a segment fit in one packet.
    static std::optional<std::span<const std::uint8_t>> section_of(std::span<const std::uint8_t> payload,
                                                                    std::uint8_t table_id) {
        if (payload.empty()) return std::nullopt;
        // The first payload byte is the pointer field, so the section begins that many bytes
        // further on.
        const std::size_t start = 1 + payload[0];
        if (start + 3 > payload.size() || payload[start] != table_id) return std::nullopt;
        const std::size_t length = ((payload[start + 1] & 0x0F) << 8) | payload[start + 2];
        // 9 bytes is the least a section can hold after its 3-byte head: the rest of the table
        // header plus the 4-byte CRC.
        if (length < 9 || start + 3 + length > payload.size()) return std::nullopt;
        return payload.subspan(start, 3 + length);
    }

    void read_pat(std::span<const std::uint8_t> payload) {
        auto section = section_of(payload, 0x00);
        if (!section) return;
        const auto& s = *section;
        // Program entries are 4 bytes each. They run from the end of the 8-byte section header up
        // to the CRC.
        for (std::size_t i = 8; i + 4 <= s.size() - 4; i += 4) {
            const int program = (s[i] << 8) | s[i + 1];
            if (program == 0) continue;  // the network information table
            // The first non-zero program wins, so a multi-program stream is read only for its
            // first program.
            pmt_pid_ = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
            return;
        }
    }

    void read_pmt(std::span<const std::uint8_t> payload) {
        auto section = section_of(payload, 0x02);
        if (!section || section->size() < 12) return;
        const auto& s = *section;
        // The program info descriptors are skipped to reach the first stream entry at 12 +
        // info_length.
        const std::size_t info_length = ((s[10] & 0x0F) << 8) | s[11];
        const std::size_t end = s.size() - 4;  // before the CRC
        for (std::size_t i = 12 + info_length; i + 5 <= end;) {
            const std::uint8_t type = s[i];
            const int pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
            const std::size_t es_info = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
            if (is_video_stream_type(type) && video_pid_ < 0) {
                video_pid_ = pid;
                params_.video_stream_type = type;
            } else if (is_audio_stream_type(type) && audio_pid_ < 0) {
                audio_pid_ = pid;
                params_.audio_stream_type = type;
            }
            // Each entry is 5 bytes plus its own descriptor length. Only the first video and the
            // first audio stream are taken.
            i += 5 + es_info;
        }
        have_pmt_ = true;
        // Only H.264 video and ADTS AAC audio are searched further. Any other type counts as done
        // at once, so done() can become true without a size or rate.
        video_done_ = params_.video_stream_type != kStreamTypeH264;
        audio_done_ = params_.audio_stream_type != kStreamTypeAacAdts;
    }

    static void append_pes(std::vector<std::uint8_t>& es, bool& started, std::span<const std::uint8_t> payload,
                           bool unit_start) {
        if (unit_start) {
            // A unit start must open with the PES start code 00 00 01. Byte 8 holds the length of
            // the optional header that follows the 9 fixed bytes.
            if (payload.size() < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return;
            const std::size_t header = 9 + payload[8];
            if (header > payload.size()) return;
            es.insert(es.end(), payload.begin() + static_cast<std::ptrdiff_t>(header), payload.end());
            started = true;
        } else if (started) {
            es.insert(es.end(), payload.begin(), payload.end());
        }
    }

    void look_for_sps() {
        const std::span<const std::uint8_t> es(video_);
        // Each call rescans the whole gathered buffer from the start, since an SPS may have been
        // cut off at the end of the previous packet.
        for (std::size_t code = find_start_code(es, 0); code != kNotFound; code = find_start_code(es, code + 3)) {
            const std::size_t nal = code + 3;
            if (nal >= es.size()) break;
            // NAL type 7 is the sequence parameter set. Other NAL units are passed over.
            if ((es[nal] & 0x1F) != 7) continue;
            const std::size_t next = find_start_code(es, nal);
            // Without a following start code, the SPS may still be incomplete. The scanner waits
            // for more packets unless the buffer has already reached the limit, in which case it
            // parses what is there.
            if (next == kNotFound && es.size() < kVideoSearchLimit) return;  // wait for the rest of it
            const std::size_t end = next == kNotFound ? es.size() : next;
            // A SPS that does not parse still ends the video search; width and height are then
            // left as they were.
            if (auto size = parse_h264_sps_frame_size(es.subspan(nal, end - nal))) {
                params_.width = size->width;
                params_.height = size->height;
            }
            video_done_ = true;
            break;
        }
        if (video_.size() >= kVideoSearchLimit) video_done_ = true;
        // Clearing frees the gathered bytes. Done streams are no longer appended to, because feed
        // checks video_done_.
        if (video_done_) video_.clear();
    }

    void look_for_adts() {
        static constexpr std::array<std::int64_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                                22050, 16000, 12000, 11025, 8000,  7350};
        for (std::size_t i = 0; i + 4 <= audio_.size(); ++i) {
            // This matches the 12-bit ADTS sync word and zero layer bits. Byte 1's protection bit
            // and the version bit are masked out, so either value passes.
            if (audio_[i] != 0xFF || (audio_[i + 1] & 0xF6) != 0xF0) continue;
            const std::size_t rate_index = (audio_[i + 2] >> 2) & 0x0F;
            // Sample-rate indexes 13 to 15 are not in the table. Such a match is treated as a
            // false sync and the search moves on.
            if (rate_index >= kRates.size()) continue;
            params_.sample_rate = kRates[rate_index];
            // The channel configuration spans three bits: the lowest bit of byte 2 and the top two
            // bits of byte 3.
            params_.channels = ((audio_[i + 2] & 0x01) << 2) | (audio_[i + 3] >> 6);
            audio_done_ = true;
            break;
        }
        if (audio_.size() >= kAudioSearchLimit) audio_done_ = true;
        if (audio_done_) audio_.clear();
    }

    // PIDs stay at -1 until the PAT or the PMT names them. A PID of -1 never equals a real packet
    // PID, so it matches no packet before then.
    int pmt_pid_ = -1;
    bool have_pmt_ = false;
    int video_pid_ = -1;
    int audio_pid_ = -1;
    bool video_started_ = false;
    bool audio_started_ = false;
    bool video_done_ = false;
    bool audio_done_ = false;
    std::vector<std::uint8_t> video_;
    std::vector<std::uint8_t> audio_;
    SegmentStreamParameters params_;
};

// The offset of the first packet: a sync byte that repeats one and two packets later (or at
// the end of what there is).
std::size_t first_packet_offset(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), kPacketSize); ++i) {
        bool aligned = true;
        // Sync bytes are checked at i, i + 188 and i + 376, but only as far as the data goes. With
        // 200 bytes, only i and i + 188 are checked, and with fewer than 188 bytes, only i.
        for (std::size_t k = i; k < bytes.size() && k < i + 3 * kPacketSize; k += kPacketSize) {
            if (bytes[k] != kSyncByte) aligned = false;
        }
        if (aligned) return i;
    }
    return kNotFound;
}

// Feeds whole packets from `bytes` starting at `offset`; returns the offset after the last one.
std::size_t feed_packets(TsScanner& scanner, std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Stops early once the scanner is done. A trailing partial packet is left unfed, and its
    // offset is returned so the caller can keep it.
    while (offset + kPacketSize <= bytes.size() && !scanner.done()) {
        if (bytes[offset] != kSyncByte) {
            // Lost sync: step to the next sync byte.
            ++offset;
            continue;
        }
        scanner.feed(bytes.data() + offset);
        offset += kPacketSize;
    }
    return offset;
}

}  // namespace

std::optional<H264FrameSize> parse_h264_sps_frame_size(std::span<const std::uint8_t> nal) {
    // `nal` starts at the NAL header byte. That byte is dropped before the payload is unescaped.
    if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return std::nullopt;
    const std::vector<std::uint8_t> rbsp = without_emulation_prevention(nal.subspan(1));
    BitReader r(rbsp);
    const std::uint32_t profile_idc = r.bits(8);
    r.bits(16);  // constraint flags and level
    r.ue();      // seq_parameter_set_id
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    // Only the profiles listed in has_chroma_format_fields carry the chroma format, bit depths and
    // scaling matrices. Other profiles keep the default chroma format 1.
    if (has_chroma_format_fields(profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc > 3) return std::nullopt;
        if (chroma_format_idc == 3) separate_colour_plane = r.bit() != 0;
        r.ue();   // bit_depth_luma_minus8
        r.ue();   // bit_depth_chroma_minus8
        r.bit();  // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {
            // There are 6 lists of 16 entries, then 2 lists of 64 entries for chroma format 1 or
            // 2, or 6 of 64 for chroma format 3.
            const int lists = chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        // A cap of 255 keeps a corrupt count from driving a long loop of reads.
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle; ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const std::int64_t width_mbs = static_cast<std::int64_t>(r.ue()) + 1;
    const std::int64_t height_map_units = static_cast<std::int64_t>(r.ue()) + 1;
    const std::int64_t frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                       // direct_8x8_inference_flag
    std::int64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (r.bit()) {
        crop_left = r.ue();
        crop_right = r.ue();
        crop_top = r.ue();
        crop_bottom = r.ue();
    }
    // A single check here catches any read past the end of the RBSP, because failed reads returned
    // 0 and were ignored along the way.
    if (r.failed()) return std::nullopt;

    const std::uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    const std::int64_t sub_width = chroma_array_type == 1 || chroma_array_type == 2 ? 2 : 1;
    const std::int64_t sub_height = chroma_array_type == 1 ? 2 : 1;
    const std::int64_t crop_unit_x = chroma_array_type == 0 ? 1 : sub_width;
    // Field-coded streams (frame_mbs_only 0) count height in pairs of lines. That doubles both the
    // map-unit height and the vertical crop unit.
    const std::int64_t crop_unit_y = (2 - frame_mbs_only) * (chroma_array_type == 0 ? 1 : sub_height);
    H264FrameSize size;
    size.width = width_mbs * 16 - crop_unit_x * (crop_left + crop_right);
    // Worked example: 120 macroblocks wide gives 1920. 68 map units with frame_mbs_only 1 give
    // 1088, and crop_bottom 4 at chroma format 1 (crop unit 2) takes off 8, giving 1080.
    size.height = (2 - frame_mbs_only) * height_map_units * 16 - crop_unit_y * (crop_top + crop_bottom);
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
    return size;
}

std::optional<SegmentStreamParameters> parse_segment_stream_parameters(std::span<const std::uint8_t> ts) {
    const std::size_t start = first_packet_offset(ts);
    if (start == kNotFound) return std::nullopt;
    TsScanner scanner;
    // The whole buffer is fed at once; bytes after the scanner is done are not looked at.
    feed_packets(scanner, ts, start);
    return scanner.result();
}

std::optional<SegmentStreamParameters> read_segment_stream_parameters(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    TsScanner scanner;
    std::vector<std::uint8_t> buffer;
    std::size_t offset = kNotFound;
    // Reads 512 packets at a time. The unread tail of the previous chunk is kept in front of each
    // new chunk.
    constexpr std::size_t kChunk = kPacketSize * 512;
    bool read_failed = false;
    while (!scanner.done()) {
        const std::size_t had = buffer.size();
        buffer.resize(had + kChunk);
        const ssize_t n = ::read(fd, buffer.data() + had, kChunk);
        if (n < 0) {
            read_failed = true;
            break;
        }
        buffer.resize(had + static_cast<std::size_t>(n));
        if (n == 0) break;
        if (offset == kNotFound) {
            // Alignment is not sought until three packets are buffered, so first_packet_offset can
            // check all three sync positions.
            if (buffer.size() < 3 * kPacketSize) continue;
            offset = first_packet_offset(buffer);
            if (offset == kNotFound) break;
        }
        offset = feed_packets(scanner, buffer, offset);
        // Fed packets are dropped, and any partial packet is kept at the front for the next read.
        // That is why offset restarts at 0.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    }
    // A file shorter than three packets.
    if (!read_failed && offset == kNotFound && !buffer.empty()) {
        offset = first_packet_offset(buffer);
        if (offset != kNotFound) feed_packets(scanner, buffer, offset);
    }
    ::close(fd);
    // A read error gives no result even if the scanner had already found something.
    if (read_failed) return std::nullopt;
    return scanner.result();
}

bool stream_parameters_agree(const std::vector<std::optional<SegmentStreamParameters>>& segments) {
    std::optional<SegmentStreamParameters> reference;
    // The first value known for each field, which every later known value must equal.
    auto agree = [](std::int64_t& known, std::int64_t value) {
        // 0 means unknown and agrees with anything. Worked example: widths 0, 1920, 1920 agree,
        // but a later 1280 does not. An empty list returns true.
        if (value == 0) return true;
        if (known == 0) known = value;
        return known == value;
    };
    for (const auto& segment : segments) {
        // Any segment without parameters fails the check, because stream types must be compared
        // exactly.
        if (!segment) return false;
        if (!reference) {
            // Only the stream types are copied; each numeric field is taken from the first segment
            // that knows it.
            reference = SegmentStreamParameters{segment->video_stream_type, segment->audio_stream_type, 0, 0, 0, 0};
        }
        if (segment->video_stream_type != reference->video_stream_type ||
            segment->audio_stream_type != reference->audio_stream_type) {
            return false;
        }
        if (!agree(reference->width, segment->width) || !agree(reference->height, segment->height) ||
            !agree(reference->sample_rate, segment->sample_rate) || !agree(reference->channels, segment->channels)) {
            return false;
        }
    }
    return true;
}

}  // namespace tarvo
