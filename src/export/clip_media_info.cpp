/*
 * Probes a clip's media with FFprobe and turns its JSON answer into width, height, frame rate and
 * rotation. get_clip_media_info finds the active project, the clip and its segments, then picks a
 * media source and the FFprobe path. It runs FFprobe with media_info_probe_arguments under
 * kMediaInfoProbeLimit and hands the output to parse_clip_media_info. The parser reads only the
 * first stream and fills each gap with a fallback: 1920 by 1080, 30 frames per second, rotation 0.
 * Frame-rate pieces are checked against a strict decimal grammar and then read with from_chars.
 */
#include "export/clip_media_info.hpp"

#include "database/clips.hpp"
#include "database/segments.hpp"
#include "export/media_tools.hpp"
#include "lib/app_state.hpp"
#include "model/classic_numbers.hpp"
#include "project/busy_database_waits.hpp"
#include "project/media_sources.hpp"
#include "tools/run_tool.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair in the
// ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Used when width or height is missing, is not an integer, or lies beyond the signed 64-bit range.
constexpr std::int64_t kFallbackWidth = 1920;
constexpr std::int64_t kFallbackHeight = 1080;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must already be lower case, as every literal passed
// here is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// The decimal grammar: digits with an optional "." and more digits (at least one digit in
// all), then an optional exponent "e" or "E", a sign and digits.
bool is_decimal_number(std::string_view t) {
    // `digits` counts digits on both sides of the point, so ".5" and "5." pass but "." fails. "1e"
    // fails for want of exponent digits, while "1e+3" passes. A leading sign is not part of this
    // grammar; the caller strips it first.
    std::size_t i = 0, digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == t.size();
}

// For a decimal number (is_decimal_number) out of a double's range: whether it is too large
// rather than too small, from the place of its first non-zero digit and its exponent.
bool too_large(std::string_view t) {
    // Compares the decimal exponent of the first non-zero digit with zero. For "12345e300", the
    // whole part has its first non-zero digit at place 0, giving 5-0-1+300 = 304 > 0, so too
    // large. For "0.0001e-400", the fraction has 3 leading zeros, giving -3-1-400 < 0, so too
    // small.
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = t.substr(e + 1);
        const bool minus = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        // The exponent is capped at a billion so that a long run of exponent digits cannot
        // overflow long long.
        for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (minus) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) - 1 + exponent > 0;
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const std::size_t zeros = fraction.find_first_not_of('0');
    return zeros != std::string_view::npos && -static_cast<long long>(zeros) - 1 + exponent > 0;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_int64(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // An integer parsed without a sign is held as unsigned, so it is range-checked before
    // narrowing. A float such as 1920.0 matches neither branch and gives nullopt.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
    }
    // `text` is non-empty here because `digits` is. Only a "-" is put back, so from_chars is never
    // handed a "+".
    const std::string signed_text = (text.front() == '-' ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

// The "rotate" tag is preferred; only when it is absent or unreadable is the first side-data
// entry's "rotation" used. The result is brought into 0 to 359: for example -90 gives a remainder
// of -90, then 270, and 450 gives 90.
std::int64_t stream_rotation(const Json& stream) {
    std::optional<std::int64_t> degrees;
    if (stream.is_object()) {
        if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
            if (auto rotate = tags->find("rotate"); rotate != tags->end() && rotate->is_string()) {
                degrees = whole_number(rotate->get_ref<const std::string&>());
            }
        }
        if (!degrees) {
            if (auto list = stream.find("side_data_list");
                list != stream.end() && list->is_array() && !list->empty()) {
                degrees = json_int64(list->front(), "rotation");
            }
        }
    }
    const std::int64_t value = degrees.value_or(0);
    const std::int64_t rest = value % 360;
    return rest < 0 ? rest + 360 : rest;
}

}  // namespace

// "v:0" selects the first video stream alone, so the parser can take the first entry of "streams".
std::vector<std::string> media_info_probe_arguments(const std::string& file) {
    return {"-v", "error", "-select_streams", "v:0", "-show_entries",
            "stream=width,height,avg_frame_rate:stream_tags=rotate:stream_side_data=rotation", "-of", "json", file};
}

std::optional<double> parse_rate_piece(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The sign applies to infinity, but "-nan" returns an unsigned quiet NaN before any negation.
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (!is_decimal_number(body)) return std::nullopt;
    // from_chars reads the same in every locale: GTK sets the program's locale from the
    // environment, where strtod would stop at the "." of "29.97" under a comma locale.
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Out-of-range text becomes infinity when too large and 0 when too small; the sign is applied
    // afterwards.
    if (ec == std::errc::result_out_of_range) value = too_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

// The text is split at every "/". Pieces that fail to parse are skipped, and a third or later good
// piece is ignored. Examples: "30000/1001" gives about 29.97; "abc/25/1" gives 25/1 = 25; "" gives
// 30.
double parse_frame_rate(std::string_view text) {
    std::optional<double> numerator, denominator;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        // With no slash, passing npos as the length takes the rest of the text.
        const std::string_view piece = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (std::optional<double> value = parse_rate_piece(piece)) {
            if (!numerator) numerator = value;
            else if (!denominator) denominator = value;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!numerator) return 30.0;
    double divisor = 1.0;
    // A zero, negative or NaN denominator becomes 0.001. For example "25/-1" gives 25000, which is
    // clamped to 240, and "0/0" gives 0, which is clamped to 1. A negative numerator is clamped to
    // 1. Infinity over infinity is NaN and is returned unclamped.
    if (denominator) divisor = std::isnan(*denominator) ? 0.001 : std::max(*denominator, 0.001);
    const double rate = *numerator / divisor;
    if (std::isnan(rate)) return rate;
    return std::clamp(rate, 1.0, 240.0);
}

Result<ClipMediaInfo> parse_clip_media_info(std::string_view probe_json) {
    Json document;
    try {
        const ClassicNumbers classic;
        document = Json::parse(probe_json);
    } catch (const Json::parse_error& e) {
        // Only parse errors become a Serialization error; any other exception from the library
        // propagates.
        return AppError::serialization(e.what());
    }
    const Json* streams = nullptr;
    if (document.is_object()) {
        if (auto it = document.find("streams"); it != document.end()) streams = &*it;
    }
    // A "streams" value that is not an array counts the same as no stream at all.
    if (streams == nullptr || !streams->is_array() || streams->empty()) {
        return AppError::process("FFprobe returned no video stream");
    }
    const Json& stream = streams->front();

    ClipMediaInfo info;
    info.width = json_int64(stream, "width").value_or(kFallbackWidth);
    info.height = json_int64(stream, "height").value_or(kFallbackHeight);
    // The default applies when "avg_frame_rate" is absent or is not a string.
    std::string rate_text = "30/1";
    if (stream.is_object()) {
        if (auto rate = stream.find("avg_frame_rate"); rate != stream.end() && rate->is_string()) {
            rate_text = rate->get<std::string>();
        }
    }
    info.frame_rate = parse_frame_rate(rate_text);
    info.rotation = stream_rotation(stream);
    return info;
}

Task<Result<ClipMediaInfo>> get_clip_media_info(AppState& state, std::string clip_id) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    // The database read runs on the preview registry's blocking pool. Each step through to the
    // FFprobe lookup returns its error at once.
    TARVO_CO_TRY(ClipAndSegments found, co_await read_clip_and_segments(state.preview.registry.blocking_pool(), project, clip_id));
    const Clip& clip = found.clip;
    const std::vector<Segment>& segments = found.segments;
    TARVO_CO_TRY(fs::path source, choose_media_info_source(project, clip, segments));
    TARVO_CO_TRY(fs::path ffprobe, require_tool(*state.tool_paths, ToolKind::Ffprobe));

    ChildCommand command = media_tool_command(ffprobe, media_info_probe_arguments(source.string()));
    auto probed = co_await run_tool(std::move(command), kMediaInfoProbeLimit);
    TARVO_CO_TRY(ToolOutput output, std::move(probed));
    // A failed exit gives a Process error whatever FFprobe printed.
    if (!output.status.success()) co_return AppError::process("FFprobe could not inspect the selected clip");
    co_return parse_clip_media_info(output.stdout_text);
}

}  // namespace tarvo
