// invoke_handler: picks one of the 31 commands by its exact name, answers the three cheap
// ones at once on the calling thread and runs every other one as a task of its own.
#pragma once

#include "lib/app.hpp"
#include "lib/app_handle.hpp"

#include <string_view>

namespace tarvo {

// Whether `name` is, byte for byte, one of the program's 31 commands.
bool is_command_name(std::string_view name);

// Whether the command is answered before invoke_handler returns.
bool is_immediate_command(std::string_view name);

// Dispatches one call and answers it exactly once through `reply`: for an immediate command
// before returning, for the others later from a runtime thread. A name that is not one of
// the commands is answered "Command {} not found".
void invoke_handler(const AppHandle& app, std::string_view command, std::string_view args_json, CommandReply reply);

}  // namespace tarvo
