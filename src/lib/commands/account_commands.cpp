// The account's commands: sign-in, status, sign-out.
#include "lib/commands/commands.hpp"

#include "account/account_commands.hpp"
#include "lib/app_state.hpp"

namespace tarvo::commands {
namespace {

// Turns an account step's outcome into a command answer: an error passes through unchanged, and a
// status becomes its JSON record.
CommandResult answer(Result<AccountStatus> status) {
    if (!status.ok()) return std::move(status).error();
    return json_record(status.value());
}

}  // namespace

// All three account commands hand the same shared account links and the same pending sign-in slot
// to the account module, so a sign-in started here is the one that status and sign-out later see.
Task<CommandResult> account_start_sign_in(AppHandle app, CommandArgs) {
    AppState& state = app.state();
    Result<AccountStatus> status = co_await start_sign_in(state.account, state.pending_sign_in);
    co_return answer(std::move(status));
}

Task<CommandResult> account_status(AppHandle app, CommandArgs) {
    AppState& state = app.state();
    Result<AccountStatus> status = co_await tarvo::account_status(state.account, state.pending_sign_in);
    co_return answer(std::move(status));
}

Task<CommandResult> account_sign_out(AppHandle app, CommandArgs) {
    AppState& state = app.state();
    Result<AccountStatus> status = co_await sign_out(state.account, state.pending_sign_in);
    co_return answer(std::move(status));
}

}  // namespace tarvo::commands
