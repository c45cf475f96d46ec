/*
 * Runs FFprobe on a segment or a finished full recording and turns its JSON answer into facts and
 * a verdict. validate_master_file and recheck_master_file share one command line,
 * read_master_probe and judge_master_file, and differ only in how a run that gave no answer is
 * reported. The coverage a file must reach comes from coverage_of.
 */
#include "master/master_probe.hpp"

#include "export/media_tools.hpp"
#include "model/json_value.hpp"
#include "model/saturating.hpp"
#include "model/unicode.hpp"
#include "tools/run_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvo {

namespace {

// One text for every structural failure, so an empty file, a wrong codec and a failed run read
// alike.
constexpr std::string_view kNotValid = "FFprobe could not validate the H.264/AAC full recording";

// Returns the first member with the key; a non-object or an absent key gives null, so look-ups
// chain over any JSON shape without checks by the caller.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (object.kind != json::Value::Kind::Object) return nullptr;
    for (const auto& [name, value] : object.members) {
        if (name == key) return &value;
    }
    return nullptr;
}

bool is_string(const json::Value* value, std::string_view text) {
    return value && value->kind == json::Value::Kind::String && value->text == text;
}

double read_duration(const json::Value* format) {
    const json::Value* duration = format ? member(*format, "duration") : nullptr;
    if (!duration || duration->kind != json::Value::Kind::String) return 0;
    const std::string& text = duration->text;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // FFprobe gives format.duration as a string; the whole of it must parse as a finite number, so
    // "12.5s" or "inf" give 0, which judging rejects.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return 0;
    return seconds;
}

}  // namespace

Task<Result<FrameSize>> probe_master_frame_size(const ToolPaths& tools, std::filesystem::path segment,
                                                std::optional<Signal> cancel) {
    TARVO_CO_TRY(std::filesystem::path ffprobe, require_tool(tools, ToolKind::Ffprobe));
    ChildCommand command = media_tool_command(ffprobe, frame_size_probe_arguments(segment));
    TARVO_CO_TRY(ToolOutput output, co_await run_tool(std::move(command), kMediaProbeLimit, std::move(cancel)));
    co_return parse_probed_frame_size(utf8_lossy(output.stdout_text));
}

Result<MasterProbeFacts> read_master_probe(std::string_view json_text) {
    TARVO_TRY(json::Value answer, json::parse(json_text));
    MasterProbeFacts facts;
    const json::Value* streams = member(answer, "streams");
    // audio_acceptable turns true only once a streams array is found, then any non-AAC audio
    // stream makes it false; one H.264 video stream is enough. Streams [h264 video, aac audio, mp3
    // audio] give true and false.
    if (streams && streams->kind == json::Value::Kind::Array) {
        facts.audio_acceptable = true;
        for (const json::Value& stream : streams->items) {
            const json::Value* type = member(stream, "codec_type");
            const json::Value* codec = member(stream, "codec_name");
            if (is_string(type, "video") && is_string(codec, "h264")) facts.has_h264_video = true;
            if (is_string(type, "audio") && !is_string(codec, "aac")) facts.audio_acceptable = false;
        }
    }
    // Read even without a streams array; a missing format object gives 0.
    facts.duration_seconds = read_duration(member(answer, "format"));
    return facts;
}

// Negative inputs count as 0. Example: 10 segments, shortest 30 000 ms: slack 200, cap 15 000,
// margin 200 ms; 3 segments, shortest 100 ms: slack 60, cap 50, margin 50.
std::int64_t coverage_margin_ms(std::int64_t segment_count, std::int64_t shortest_segment_ms) {
    const std::int64_t slack = saturating_mul(std::max<std::int64_t>(segment_count, 0), kCoverageSlackPerSegmentMs);
    const std::int64_t cap = std::max<std::int64_t>(shortest_segment_ms, 0) / 2;
    return std::min(slack, cap);
}

SourceCoverage coverage_of(const std::vector<std::int64_t>& durations_ms) {
    SourceCoverage coverage;
    // With no durations both figures stay 0, and only the structural checks apply.
    if (durations_ms.empty()) return coverage;
    for (std::int64_t d : durations_ms) coverage.duration_ms = saturating_add(coverage.duration_ms, d);
    const std::int64_t shortest = *std::min_element(durations_ms.begin(), durations_ms.end());
    coverage.margin_ms = coverage_margin_ms(static_cast<std::int64_t>(durations_ms.size()), shortest);
    return coverage;
}

Status judge_master_file(const MasterProbeFacts& facts, bool probe_succeeded, std::uintmax_t size_bytes,
                         const SourceCoverage& sources) {
    // Written as !(x > 0) so a NaN duration fails too.
    if (!probe_succeeded || !facts.has_h264_video || !facts.audio_acceptable || size_bytes == 0 ||
        !(facts.duration_seconds > 0)) {
        return AppError::process(std::string(kNotValid));
    }
    const double duration_ms = facts.duration_seconds * 1000.0;
    // Sources of 60 000 ms with a margin of 40 need 59 960 ms: a probed 59.95 s fails, 59.96 s
    // passes.
    const double required_ms = static_cast<double>(sources.duration_ms) - static_cast<double>(sources.margin_ms);
    if (duration_ms < required_ms) {
        return AppError::validation(fmt::format(
            "The full recording is shorter than its source segments ({:.3f} s of {:.3f} s)", facts.duration_seconds,
            static_cast<double>(sources.duration_ms) / 1000.0));
    }
    return ok_status();
}

// Any run error, a timeout or cancel among them, ends the task with that error; a non-zero exit
// goes on to the JSON read and judging, either of which fails it.
Task<Status> validate_master_file(std::filesystem::path file, const ToolPaths& tools, SourceCoverage sources,
                                  std::optional<Signal> cancel) {
    TARVO_CO_TRY(std::filesystem::path ffprobe, require_tool(tools, ToolKind::Ffprobe));
    ChildCommand command = media_tool_command(
        ffprobe, {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration", "-of", "json",
                  file.string()});
    TARVO_CO_TRY(ToolOutput output, co_await run_tool(std::move(command), kMediaProbeLimit, std::move(cancel)));
    TARVO_CO_TRY(MasterProbeFacts facts, read_master_probe(output.stdout_text));
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(file, ec);
    // An unreadable size counts as 0, which judging treats as an empty file.
    if (ec) size = 0;
    co_return judge_master_file(facts, output.status.success(), size, sources);
}

Task<MasterFileRecheck> recheck_master_file(std::filesystem::path file, const ToolPaths& tools,
                                            SourceCoverage sources, std::optional<Signal> cancel) {
    using Outcome = MasterFileRecheck::Outcome;
    Result<std::filesystem::path> ffprobe = require_tool(tools, ToolKind::Ffprobe);
    if (!ffprobe.ok()) co_return MasterFileRecheck{Outcome::NoVerdict, std::move(ffprobe).error()};
    ChildCommand command = media_tool_command(
        *ffprobe, {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration", "-of", "json",
                   file.string()});
    Result<ToolOutput> output = co_await run_tool(std::move(command), kMediaProbeLimit, std::move(cancel));
    if (!output.ok()) co_return MasterFileRecheck{Outcome::NoVerdict, std::move(output).error()};
    // A run ended by a signal says nothing of the file; validate_master_file would fail it through
    // its exit status.
    if (!output->status.exited()) {
        co_return MasterFileRecheck{
            Outcome::NoVerdict,
            AppError::process(fmt::format("FFprobe ended without a verdict ({})", output->status.describe()))};
    }
    Result<MasterProbeFacts> facts = read_master_probe(output->stdout_text);
    // Unreadable JSON from an FFprobe that exited counts against the file.
    if (!facts.ok()) co_return MasterFileRecheck{Outcome::Failed, std::move(facts).error()};
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) size = 0;
    Status judged = judge_master_file(*facts, output->status.success(), size, sources);
    if (!judged.ok()) co_return MasterFileRecheck{Outcome::Failed, std::move(judged).error()};
    co_return MasterFileRecheck{Outcome::Passed, std::nullopt};
}

}  // namespace tarvo
