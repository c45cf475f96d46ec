#include "recording/hls_playlist.hpp"

#include "model/unicode.hpp"
#include "project/segment_length.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarvo {
namespace {

constexpr std::string_view kExtinf = "#EXTINF:";
constexpr std::string_view kSegmentPrefix = "segment_";
constexpr std::string_view kDiscontinuity = "#EXT-X-DISCONTINUITY";
constexpr std::string_view kEndList = "#EXT-X-ENDLIST";

// The last component of `line` read as a path whose parts "/" or "\" separate. Empty and
// "." parts are passed over (a trailing separator does not hide the name); when the last
// part is ".." or there is none, the whole line is the name.
std::string entry_name(std::string_view line) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view part = line.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last.empty() || last == "..") return std::string(line);
    return std::string(last);
}

// The name without its last extension; a name whose only dot leads it is its own stem.
std::string_view file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// from_chars leaves the value alone when the number is beyond a double's range: a number
// too small to hold is 0 ms, one too large saturates with its sign.
std::int64_t out_of_range_ms(std::string_view number) {
    const bool negative = number.front() == '-';
    const std::size_t exponent = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, exponent);
    const std::string_view whole = mantissa.substr(0, mantissa.find('.'));
    const bool negative_exponent = exponent != std::string_view::npos && exponent + 1 < number.size() &&
                                   number[exponent + 1] == '-';
    const bool whole_is_zero = whole.find_first_of("123456789") == std::string_view::npos;
    if (negative_exponent || whole_is_zero) return 0;
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::optional<std::int64_t> seconds_text_to_ms(std::string_view text) {
    // One leading "+" is accepted, as a sign, not as white space.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return out_of_range_ms(text);
    if (ec != std::errc()) return std::nullopt;
    return seconds_to_ms(seconds);
}

std::vector<PlaylistEntry> parse_hls_playlist(std::string_view text) {
    std::vector<PlaylistEntry> entries;
    // The duration of the last readable "#EXTINF:" tag not yet taken by an entry.
    std::int64_t pending_ms = 0;
    bool pending = false;
    for_each_trimmed_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        if (line.size() >= kExtinf.size() && line.substr(0, kExtinf.size()) == kExtinf) {
            std::string_view value = line.substr(kExtinf.size());
            value = value.substr(0, value.find(','));
            const std::optional<std::int64_t> ms = seconds_text_to_ms(value);
            pending = ms.has_value();
            pending_ms = ms.value_or(0);
            return;
        }
        if (line.front() == '#') return;
        entries.push_back(PlaylistEntry{entry_name(line), pending ? pending_ms : kDefaultSegmentDurationMs});
        pending = false;
    });
    return entries;
}

std::vector<std::string> entries_ending_a_run(std::string_view text) {
    std::vector<std::string> names;
    std::optional<std::string> last;  // the entry before the current line, while no other followed
    for_each_trimmed_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        if (line.front() != '#') {
            last = entry_name(line);
            return;
        }
        if (last && (line == kDiscontinuity || line == kEndList)) {
            names.push_back(std::move(*last));
            last.reset();
        }
    });
    return names;
}

std::optional<std::int64_t> segment_number_from_name(std::string_view name) {
    const std::string_view stem = file_stem(name);
    if (stem.size() <= kSegmentPrefix.size() || stem.substr(0, kSegmentPrefix.size()) != kSegmentPrefix) {
        return std::nullopt;
    }
    std::string_view digits = stem.substr(kSegmentPrefix.size());
    // from_chars takes a "-" but not a "+"; both are allowed here, each before at least one digit.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    }
    if (digits.front() == '-' && digits.size() == 1) return std::nullopt;
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

}  // namespace tarvo
