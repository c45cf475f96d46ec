// Capture's commands: channel URLs, tools, qualities, recording.
#include "lib/commands/commands.hpp"

#include "lib/app_state.hpp"
#include "source/channel_source.hpp"
#include "source/channel_source_json.hpp"
#include "streamlink/quality_resolution_json.hpp"
#include "streamlink/resolve_qualities.hpp"
#include "tools/dependency_status_json.hpp"
#include "tools/tool_paths.hpp"

namespace tarvo::commands {

CommandResult detect_source(const AppHandle&, const CommandArgs& args) {
    TARVO_TRY(std::string source_url, args.text("sourceUrl"));
    TARVO_TRY(ChannelSource source, parse_channel_url(source_url));
    return json_record(source);
}

CommandResult dependency_status(const AppHandle& app, const CommandArgs&) {
    return json_record(dependency_statuses(*app.state().tool_paths, kAllToolKinds));
}

Task<CommandResult> resolve_qualities(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string source_url, args.text("sourceUrl"));
    auto& state = app.state();
    auto resolution = co_await ::tarvo::resolve_qualities(state.source_resolution, state.tool_paths, std::move(source_url));
    if (!resolution) co_return std::move(resolution).error();
    co_return json_record(*resolution);
}

Task<CommandResult> cancel_source_resolution(AppHandle app, CommandArgs) {
    co_await ::tarvo::cancel_source_resolution(app.state().source_resolution);
    co_return json_null();
}

Task<CommandResult> start_recording(AppHandle, CommandArgs args) {
    TARVO_CO_CHECK(args.require("request"));
    co_return not_built("start_recording");
}

Task<CommandResult> stop_recording(AppHandle, CommandArgs) { co_return not_built("stop_recording"); }

}  // namespace tarvo::commands
