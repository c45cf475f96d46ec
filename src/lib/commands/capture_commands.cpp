// Capture's commands: channel URLs, tools, qualities, recording.
#include "lib/commands/commands.hpp"

namespace tarvo::commands {

CommandResult detect_source(const AppHandle&, const CommandArgs& args) {
    TARVO_TRY(std::string source_url, args.text("sourceUrl"));
    (void)source_url;
    return not_built("detect_source");
}

CommandResult dependency_status(const AppHandle&, const CommandArgs&) { return not_built("dependency_status"); }

Task<CommandResult> resolve_qualities(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::string source_url, args.text("sourceUrl"));
    (void)source_url;
    co_return not_built("resolve_qualities");
}

Task<CommandResult> cancel_source_resolution(AppHandle, CommandArgs) {
    co_return not_built("cancel_source_resolution");
}

Task<CommandResult> start_recording(AppHandle, CommandArgs args) {
    TARVO_CO_CHECK(args.require("request"));
    co_return not_built("start_recording");
}

Task<CommandResult> stop_recording(AppHandle, CommandArgs) { co_return not_built("stop_recording"); }

}  // namespace tarvo::commands
