/*
 * Runs Streamlink with --json for a channel URL and turns its output into a QualityResolution.
 * resolve_qualities validates the URL and puts a fresh cancellation signal with a new id in the
 * shared slot, firing whatever signal it displaced. It then runs the tool racing that signal,
 * hands the finished output to interpret_streamlink_answer, and clears the slot only if the slot
 * still holds its own id. interpret_streamlink_answer reads a failed run first from a JSON error
 * on standard output, then from standard error; a successful run yields the keys of the "streams"
 * object, deduplicated and sorted best first. cancel_source_resolution fires and empties whatever
 * signal is in the slot.
 */
#include "streamlink/resolve_qualities.hpp"

#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "model/json_value.hpp"
#include "model/unicode.hpp"
#include "tools/run_tool.hpp"

#include <algorithm>
#include <atomic>

namespace tarvo {

namespace {

constexpr std::string_view kTarget = "tarvo_lib::streamlink";
constexpr std::string_view kOfflineMessage = "The channel is offline or has no public playable stream.";
constexpr std::string_view kNoQualitiesMessage = "Streamlink found the channel but returned no playable qualities.";
constexpr std::string_view kUnreadable =
    "Streamlink returned an unreadable quality response. Check the Streamlink version and resolver logs.";
constexpr std::string_view kCouldNotResolve = "Streamlink could not resolve this channel";

// The counter is pre-incremented, so ids start at 1 and never equal SourceResolution's default id
// of 0; the atomic keeps ids distinct across threads.
std::uint64_t next_resolution_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// An ASCII case-insensitive substring test, so "Channel is OFFLINE" matches, as does any text that
// merely contains "offline" somewhere.
bool says_offline(std::string_view redacted) {
    std::string lowered(redacted);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered.find("no playable streams") != std::string::npos || lowered.find("offline") != std::string::npos;
}

QualityResolution not_live(const ChannelSource& source, std::string_view message) {
    QualityResolution answer;
    answer.source = source;
    answer.is_live = false;
    answer.message = std::string(message);
    return answer;
}

// Null when the key is absent. It scans every member instead of stopping at the first match, so
// {"a":1,"a":2} yields 2.
const json::Value* last_member(const json::Value& object, std::string_view key) {
    const json::Value* found = nullptr;
    for (const auto& [name, value] : object.members) {
        if (name == key) found = &value;  // a repeated key: the last one counts
    }
    return found;
}

// Streamlink 5.2.1 reports a failure of --json as {"error": "..."} on standard output.
std::optional<std::string> json_error_text(const std::string& stdout_text) {
    // Returns nothing unless standard output is a JSON object whose last "error" member is a
    // string; any other shape sends the caller to its standard-error path.
    auto parsed = json::parse(stdout_text);
    if (!parsed || parsed->kind != json::Value::Kind::Object) return std::nullopt;
    const json::Value* error = last_member(*parsed, "error");
    if (error == nullptr || error->kind != json::Value::Kind::String) return std::nullopt;
    return error->text;
}

// Clears the slot only while it still holds this resolution's id. A newer resolution's entry is
// left alone, so that newer run can still be canceled.
Task<void> forget_own_signal(SourceResolutionSlot& slot, std::uint64_t id) {
    auto current = co_await slot.lock();
    if (current->has_value() && (*current)->id == id) current->reset();
}

}  // namespace

Result<QualityResolution> interpret_streamlink_answer(const ChannelSource& source, const ToolOutput& output) {
    // The log line and any error text built from standard error both come from this decoded,
    // redacted copy.
    const std::string diagnostics = redact_urls(utf8_lossy(output.stderr_text));
    // Standard error may hold warnings whatever the answer is (a config file at a deprecated
    // path, say): they go to the log, and the answer on standard output counts.
    if (!diagnostics.empty()) logger_for(kTarget)->warn("streamlink said on standard error: {}", diagnostics);

    if (!output.status.success()) {
        // A JSON error on standard output wins over standard error. Either text is first checked
        // for offline wording; otherwise its first non-empty line becomes the Process error, or
        // kCouldNotResolve when no line is left.
        if (auto error = json_error_text(output.stdout_text)) {
            const std::string redacted = redact_urls(utf8_lossy(*error));
            if (says_offline(redacted)) return not_live(source, kOfflineMessage);
            return AppError::process(first_nonempty_line(redacted, kCouldNotResolve));
        }
        if (says_offline(diagnostics)) return not_live(source, kOfflineMessage);
        return AppError::process(first_nonempty_line(diagnostics, kCouldNotResolve));
    }

    // A successful exit with unparsable output is an error. Parsable output of any other shape,
    // such as a non-object or no "streams" object, falls through to the no-qualities answer.
    auto parsed = json::parse(output.stdout_text);
    if (!parsed) return AppError::process(std::string(kUnreadable));

    std::vector<std::string> names;
    if (parsed->kind == json::Value::Kind::Object) {
        const json::Value* streams = last_member(*parsed, "streams");
        if (streams != nullptr && streams->kind == json::Value::Kind::Object) {
            for (const auto& member : streams->members) names.push_back(member.first);
        }
    }
    // Sorting then unique drops duplicate names. The stable_sort keeps this byte order among names
    // compare_qualities ties, so "720P" stays before "720p", because both lower-case to "720p".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compare_qualities(a, b); });

    // A successful run that listed no streams is reported as not live, not as an error.
    if (names.empty()) return not_live(source, kNoQualitiesMessage);
    QualityResolution answer;
    answer.source = source;
    answer.is_live = true;
    for (const auto& name : names) answer.variants.push_back(variant_from_quality(name));
    return answer;
}

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in this coroutine's ramp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<QualityResolution>> resolve_qualities(SourceResolutionSlot& slot, SharedToolPaths tool_paths,
                                                  std::string source_url) {
    // An invalid URL returns before the slot is touched, so it cancels no running resolution and
    // leaves nothing to tidy.
    auto source = parse_channel_url(source_url);
    if (!source) co_return std::move(source).error();

    auto ex = co_await asio::this_coro::executor;
    const SourceResolution mine{Signal(ex), next_resolution_id()};
    std::optional<SourceResolution> displaced;
    {
        auto current = co_await slot.lock();
        // The exchange happens under the lock, so two concurrent calls cannot both end up as the
        // slot's entry; the displaced signal is fired only after the lock scope ends.
        displaced = std::exchange(*current, mine);
    }
    // A newer resolution cancels the older one.
    if (displaced) displaced->cancel.fire();

    // Stays dependency_missing when no streamlink executable is located; the slot is still tidied
    // below in that case.
    Result<QualityResolution> answer = AppError::dependency_missing("streamlink");
    if (const auto streamlink = locate_tool(*tool_paths, ToolKind::Streamlink)) {
        ChildCommand command = hidden_command(*streamlink);
        command.args = {"--json", source->normalized_url};
        // The run races mine.cancel, which either a newer resolve_qualities or
        // cancel_source_resolution may fire.
        auto ran = co_await run_tool(std::move(command), std::nullopt, mine.cancel);
        if (ran) answer = interpret_streamlink_answer(*source, *ran);
        else answer = std::move(ran).error();
    }

    // Reached on every path after the slot was filled, including tool errors and cancellation, so
    // the slot becomes empty unless a newer resolution owns it.
    co_await forget_own_signal(slot, mine.id);
    co_return answer;
}
#pragma GCC diagnostic pop

// Unlike forget_own_signal, this ignores the id: whichever resolution is newest is canceled, and
// that resolution later finds the slot empty.
Task<void> cancel_source_resolution(SourceResolutionSlot& slot) {
    auto current = co_await slot.lock();
    if (current->has_value()) {
        (*current)->cancel.fire();
        current->reset();
    }
}

}  // namespace tarvo
