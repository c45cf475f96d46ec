// Capture's commands: channel URLs, tools, qualities, recording.
#include "lib/commands/commands.hpp"

#include "lib/app_state.hpp"
#include "recording/start_recording.hpp"
#include "recording/start_recording_request_json.hpp"
#include "source/channel_source.hpp"
#include "source/channel_source_json.hpp"
#include "streamlink/quality_resolution_json.hpp"
#include "streamlink/resolve_qualities.hpp"
#include "tools/dependency_status_json.hpp"
#include "tools/tool_paths.hpp"

namespace tarvo::commands {

// This command is immediate: it runs on the dispatching thread and only parses the URL, with no
// tool or network call. A missing or unreadable sourceUrl fails before parsing.
CommandResult detect_source(const AppHandle&, const CommandArgs& args) {
    TARVO_TRY(std::string source_url, args.text("sourceUrl"));
    TARVO_TRY(ChannelSource source, parse_channel_url(source_url));
    return json_record(source);
}

// Reports every tool kind from the shared tool folders, which are read without a lock because they
// never change.
CommandResult dependency_status(const AppHandle& app, const CommandArgs&) {
    return json_record(dependency_statuses(*app.state().tool_paths, kAllToolKinds));
}

// Resolves through the shared source-resolution slot, which is the same slot
// cancel_source_resolution acts on, so a cancel can reach a resolution started here.
Task<CommandResult> resolve_qualities(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string source_url, args.text("sourceUrl"));
    auto& state = app.state();
    auto resolution = co_await ::tarvo::resolve_qualities(state.source_resolution, state.tool_paths, std::move(source_url));
    if (!resolution) co_return std::move(resolution).error();
    co_return json_record(*resolution);
}

// Always answers null, whether or not a resolution was running.
Task<CommandResult> cancel_source_resolution(AppHandle app, CommandArgs) {
    co_await ::tarvo::cancel_source_resolution(app.state().source_resolution);
    co_return json_null();
}

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in these two coroutines' ramps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<CommandResult> start_recording(AppHandle app, CommandArgs args) {
    // The request is read before anything starts, so a bad argument refuses the command without
    // reaching the recording code.
    TARVO_CO_TRY(StartRecordingRequest request, args.get<StartRecordingRequest>("request"));
    auto started = co_await tarvo::start_recording(std::move(app), std::move(request));
    TARVO_CO_TRY(ProjectSnapshot snapshot, std::move(started));
    co_return json_record(snapshot);
}

// Answers with the project snapshot taken after the stop, or with the stop's error unchanged.
Task<CommandResult> stop_recording(AppHandle app, CommandArgs) {
    auto stopped = co_await tarvo::stop_recording(std::move(app));
    TARVO_CO_TRY(ProjectSnapshot snapshot, std::move(stopped));
    co_return json_record(snapshot);
}
#pragma GCC diagnostic pop

}  // namespace tarvo::commands
