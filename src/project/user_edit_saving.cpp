/*
 * Saves an edit the user made, trying it again while another program holds the project's database.
 * The deadline counts from the time the project's edits record as made, or from this call when
 * none is set. An edit is given up when that deadline passes or the program is exiting; it is then
 * named in the project's logs/edits.log and in the program's log, and the caller gets an error
 * naming the edit and the log. Once one edit is refused during exit, later ones for that project
 * give up without a try.
 */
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

// The QuickBusyWait lives only for this one attempt.
Status try_once(const std::function<Status()>& attempt) {
    const QuickBusyWait quick;
    return attempt();
}

// The answer to an edit given up: which edit, why, and where it is named.
AppError given_up(const ActiveProject& project, const std::string& what, bool exiting) {
    const std::string log = (project.root_dir / "logs" / "edits.log").string();
    if (exiting) {
        return AppError::other(fmt::format(
            "Not saved: {}. The program ended while another program held the project's database. The edit is "
            "named in {}.", what, log));
    }
    // The minutes are whole minutes, rounded down by integer division.
    return AppError::other(fmt::format(
        "Not saved: {}. Another program held the project's database for {} minutes. Close that program (a "
        "database browser, a backup) and make the edit again; it is named in {}.",
        what, kUserEditBusyTimeoutMs / 60000, log));
}

}  // namespace

void name_unsaved_edit(const ActiveProject& project, std::string_view what, std::string_view why) {
    // A failed write to the project's log is only warned of; the edit stays named in the program's
    // log.
    Status logged = append_project_log(project.root_dir, "edits.log", "Edit not saved", fmt::format("{}. {}", what, why));
    auto log = logger_for("tarvo_lib::project");
    log->warn("an edit was not saved edit={} reason={}", what, why);
    if (!logged.ok()) log->warn("could not write the project's edits log error={}", logged.error().display());
}

Task<Status> save_user_edit(AppState& state, const ActiveProject& project, std::string what,
                            std::function<Status()> attempt) {
    const std::shared_ptr<ProjectEdits> edits = state.user_edits->of(project.root_dir);
    const auto made_at = edits->made_at.load();
    // A default made_at means none is set; then the deadline counts from now.
    const auto since = made_at == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : made_at;
    const auto give_up_at = since + std::chrono::milliseconds(kUserEditBusyTimeoutMs);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // After one edit was refused at exit, later edits are given up here without touching the
        // database.
        if (state.exit_gate->closed() && edits->refused_at_exit) {
            log_unsaved_edit(project, what, AppError::database_busy("database is locked"), true);
            co_return given_up(project, what, true);
        }
        Status written = try_once(attempt);
        // Only a busy database is retried; success and every other error end the loop at once.
        if (written.ok() || !is_busy_database(written.error())) co_return written;
        const bool exiting = state.exit_gate->closed();
        // Recorded on the project's shared edits, so later edits at exit skip their try.
        if (exiting) edits->refused_at_exit = true;
        if (exiting || std::chrono::steady_clock::now() >= give_up_at) {
            log_unsaved_edit(project, what, written.error(), exiting);
            co_return given_up(project, what, exiting);
        }
        // Waits between tries so that the program holding the database can release it.
        timer.expires_after(kUserEditRetryDelay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarvo
