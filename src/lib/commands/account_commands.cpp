// The account's commands: sign-in, status, sign-out.
#include "lib/commands/commands.hpp"

namespace tarvo::commands {

Task<CommandResult> account_start_sign_in(AppHandle, CommandArgs) { co_return not_built("account_start_sign_in"); }

Task<CommandResult> account_status(AppHandle, CommandArgs) { co_return not_built("account_status"); }

Task<CommandResult> account_sign_out(AppHandle, CommandArgs) { co_return not_built("account_sign_out"); }

}  // namespace tarvo::commands
