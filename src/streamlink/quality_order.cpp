// Reading a quality name ("1080p60", "best", "audio_only") and ordering names best first.
#include "streamlink/quality_resolution.hpp"

#include "model/unicode.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>

namespace tarvo {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit runs around the first "p" of a lower-cased name: just before it (height) and
// just after it (frame rate). Both empty when there is no "p".
struct DigitRuns {
    bool has_p = false;
    std::string_view before;
    std::string_view after;
};

DigitRuns digit_runs(std::string_view lowered) {
    DigitRuns runs;
    const auto p = lowered.find('p');
    if (p == std::string_view::npos) return runs;
    runs.has_p = true;
    std::size_t start = p;
    while (start > 0 && is_digit(lowered[start - 1])) --start;
    runs.before = lowered.substr(start, p - start);
    std::size_t end = p + 1;
    while (end < lowered.size() && is_digit(lowered[end])) ++end;
    runs.after = lowered.substr(p + 1, end - p - 1);
    return runs;
}

std::optional<std::uint32_t> read_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct QualityKey {
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint8_t rank = 2;  // 0 "best", 1 "source", 2 any other name, 3 "worst"
    std::string name;       // lower-cased
};

QualityKey quality_sort_key(std::string_view quality) {
    QualityKey key;
    key.name = lower_ascii(quality);
    if (key.name == "best") key.rank = 0;
    else if (key.name == "source") key.rank = 1;
    else if (key.name == "worst") key.rank = 3;
    const DigitRuns runs = digit_runs(key.name);
    key.height = read_u32(runs.before).value_or(0);
    key.fps = read_u32(runs.after).value_or(0);
    return key;
}

}  // namespace

StreamVariant variant_from_quality(std::string_view name) {
    StreamVariant variant;
    variant.name = std::string(name);
    const std::string lowered = lower_ascii(name);
    const DigitRuns runs = digit_runs(lowered);
    if (!runs.has_p) return variant;
    if (const auto height = read_u32(runs.before)) variant.resolution = std::to_string(*height) + "p";
    if (!runs.after.empty()) {
        // Any run of digits reads as a float (a very long one as infinity, like a parser
        // of floating-point text would).
        float rate = 0;
        const auto [ptr, ec] = std::from_chars(runs.after.data(), runs.after.data() + runs.after.size(), rate);
        if (ec == std::errc()) variant.frame_rate = rate;
        else if (ec == std::errc::result_out_of_range) variant.frame_rate = std::numeric_limits<float>::infinity();
        (void)ptr;
    }
    return variant;
}

bool compare_qualities(std::string_view a, std::string_view b) {
    const QualityKey ka = quality_sort_key(a);
    const QualityKey kb = quality_sort_key(b);
    // Smaller rank first, larger height and frame rate first, then the lower-cased name.
    return std::tie(ka.rank, kb.height, kb.fps, ka.name) < std::tie(kb.rank, ka.height, ka.fps, kb.name);
}

std::string first_nonempty_line(std::string_view text, std::string_view fallback) {
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = trim_white_space(text.substr(0, newline));
        if (!line.empty()) return std::string(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return std::string(fallback);
}

}  // namespace tarvo
