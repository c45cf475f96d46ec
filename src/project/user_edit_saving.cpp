#include "project/user_edit_saving.hpp"

#include "database/connection.hpp"
#include "lib/app_state.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace tarvo {

namespace {

void log_unsaved_edit(const ActiveProject& project, const std::string& what, const AppError& error, bool exiting) {
    name_unsaved_edit(project, what,
                      fmt::format("{}: {}",
                                  exiting ? "The program ended while another program held the project's database"
                                          : "Another program held the project's database for too long",
                                  error.display()));
}

Status try_once(const std::function<Status()>& write) {
    const QuickBusyWait quick;
    return write();
}

}  // namespace

void name_unsaved_edit(const ActiveProject& project, std::string_view what, std::string_view why) {
    Status logged = append_log(project.root_dir / "logs" / "edits.log", "Edit not saved", fmt::format("{}. {}", what, why));
    auto log = logger_for("tarvo_lib::project");
    log->warn("an edit was not saved edit={} reason={}", what, why);
    if (!logged.ok()) log->warn("could not write the project's edits log error={}", logged.error().display());
}

Task<Status> save_user_edit(AppState& state, const ActiveProject& project, std::string what,
                            std::function<Status()> write) {
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUserEditBusyTimeoutMs);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (state.exit_gate->closed() && state.edits_refused_at_exit) {
            const AppError refused = AppError::database("database is locked");
            log_unsaved_edit(project, what, refused, true);
            co_return refused;
        }
        Status written = try_once(write);
        if (written.ok() || !is_busy_database(written.error())) co_return written;
        const bool exiting = state.exit_gate->closed();
        if (exiting) state.edits_refused_at_exit = true;
        if (exiting || std::chrono::steady_clock::now() >= give_up_at) {
            log_unsaved_edit(project, what, written.error(), exiting);
            co_return written;
        }
        timer.expires_after(kUserEditRetryDelay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarvo
