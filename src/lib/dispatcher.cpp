#include "lib/dispatcher.hpp"

#include "database/connection.hpp"
#include "lib/app_state.hpp"
#include "lib/commands/commands.hpp"
#include "lib/waiting_command_watch.hpp"
#include "logs_and_paths/logging.hpp"
#include "model/classic_numbers.hpp"
#include "project/disk_room.hpp"
#include "project/user_edit_saving.hpp"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>

namespace tarvo {
namespace {

struct CommandEntry {
    std::string_view name;
    ImmediateCommand immediate;  // set for the three commands answered at once
    TaskCommand task;            // set for every other command
    // What a write of the open project's that its disk refused leaves undone; empty for the
    // commands that write nothing into it (or say so themselves).
    std::string_view unsaved;
};

constexpr std::array<CommandEntry, 32> kCommands{{
    {"detect_source", commands::detect_source, nullptr, {}},
    {"dependency_status", commands::dependency_status, nullptr, {}},
    {"default_storage_location", commands::default_storage_location, nullptr, {}},
    {"resolve_qualities", nullptr, commands::resolve_qualities, {}},
    {"cancel_source_resolution", nullptr, commands::cancel_source_resolution, {}},
    {"start_recording", nullptr, commands::start_recording, {}},
    {"stop_recording", nullptr, commands::stop_recording, {}},
    {"open_project", nullptr, commands::open_project, {}},
    {"get_project_snapshot", nullptr, commands::get_project_snapshot, {}},
    {"close_project", nullptr, commands::close_project, {}},
    {"add_marker", nullptr, commands::add_marker, "the marker was not added"},
    {"add_note", nullptr, commands::add_note, "the note was not added"},
    {"update_marker", nullptr, commands::update_marker, "the marker was not changed"},
    {"delete_marker", nullptr, commands::delete_marker, "the marker was not deleted"},
    {"create_clip", nullptr, commands::create_clip, "the clip was not created"},
    {"update_clip", nullptr, commands::update_clip, "the clip was not changed"},
    {"delete_clip", nullptr, commands::delete_clip, "the clip was not deleted"},
    {"start_manual_clip", nullptr, commands::start_manual_clip, {}},
    {"end_manual_clip", nullptr, commands::end_manual_clip, "the clip was not created"},
    {"cancel_manual_clip", nullptr, commands::cancel_manual_clip, {}},
    {"create_retrospective_clip", nullptr, commands::create_retrospective_clip, "the clip was not created"},
    {"get_clip_media_info", nullptr, commands::get_clip_media_info, {}},
    {"start_export", nullptr, commands::start_export, "the export was not started"},
    {"cancel_export", nullptr, commands::cancel_export, {}},
    {"open_export_location", nullptr, commands::open_export_location, {}},
    {"start_master_export", nullptr, commands::start_master_export, "the full recording was not started"},
    {"cancel_master_export", nullptr, commands::cancel_master_export, {}},
    {"open_master_location", nullptr, commands::open_master_location, {}},
    {"cleanup_source_segments", nullptr, commands::cleanup_source_segments, {}},
    {"account_start_sign_in", nullptr, commands::account_start_sign_in, {}},
    {"account_status", nullptr, commands::account_status, {}},
    {"account_sign_out", nullptr, commands::account_sign_out, {}},
}};

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : kCommands) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Takes the result's text over: a snapshot's answer runs to megabytes.
CommandAnswer answer_of(CommandResult result) {
    if (result.ok()) return CommandAnswer{true, std::move(std::move(result).value().text)};
    return CommandAnswer{false, error_to_ipc_value(result.error())};
}

CommandAnswer failure(std::string text) { return CommandAnswer{false, error_to_ipc_value(AppError::other(std::move(text)))}; }

// Command bodies answer with results, not exceptions; one that escapes anyway (a bug) still
// answers the call so that the front end is never left waiting.
CommandAnswer unexpected_failure(std::string_view command, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    logger_for("tarvo_lib::dispatcher")->error("command {} failed unexpectedly: {}", command, what);
    return failure(fmt::format("Command {} failed unexpectedly: {}", command, what));
}

bool is_unreachable(const AppError& error) {
    const StorageFailure* failure = error.storage_failure();
    return failure != nullptr && failure->problem == StorageProblem::Unreachable;
}

// A storage error told as what the command left undone. A command that writes nothing still
// says that it could not read the project from a disk that is gone.
AppError in_command_context(const AppError& error, std::string_view unsaved) {
    if (unsaved.empty() && is_unreachable(error)) unsaved = "the project could not be read";
    if (unsaved.empty()) return error;
    return error.in_storage_context(unsaved, "Everything saved before is kept", "try again");
}

// A command refused because another program holds the project's database, told in words:
// what did not happen, and what to do.
AppError told_busy(const AppError& error, const CommandEntry& entry) {
    if (!is_busy_database(error)) return error;
    std::string outcome = !entry.unsaved.empty()            ? std::string(entry.unsaved)
                          : entry.name == "open_project" ? std::string("The project could not be opened")
                                                          : std::string("The project could not be read");
    outcome[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(outcome[0])));
    return AppError::other(fmt::format("{}: {}", outcome, kAnotherProgramHoldsTheDatabase));
}

// A disk that is gone is named by the open project's folder, the one to open again.
Task<AppError> named_by_open_project(AppState& state, AppError error) {
    if (!is_unreachable(error)) co_return error;
    Result<ActiveProject> project = co_await active_project(state);
    if (!project.ok()) co_return error;
    co_return by_project_folder(error, project->root_dir);
}

// Endings of jobs that the open project's disk could not take come first: a command sees the
// rows as they are. A disk that still refuses them refuses a command's write too (and a
// command that only reads them would read a job as running that has ended). A database that
// another connection holds is tried once, briefly: the endings stay kept (the snapshot shows
// them) and a command's own write waits for its turn.
// Endings kept for projects no longer open are tried too: each keeps its project held until it
// is written.
Task<Status> write_kept_endings(const AppHandle& app) {
    AppState& state = app.state();
    if (state.unsaved_endings->empty()) co_return ok_status();
    Result<ActiveProject> project = co_await active_project(state);
    const QuickBusyWait quick;
    for (const std::filesystem::path& database : state.unsaved_endings->databases()) {
        if (!project.ok() || database != project->database_path) (void)state.unsaved_endings->write_kept(database);
    }
    if (!project.ok()) co_return ok_status();
    Status written = state.unsaved_endings->write_kept(project->database_path);
    if (!written.ok() && is_busy_database(written.error())) co_return ok_status();
    co_return written;
}

// An edit is meant for the project open when it came. One that waited its turn behind edits
// held up by another program's lock may find another project open by then (the user opened
// one, or started a recording): it is not saved there, but named in its own project's log.
Task<std::optional<AppError>> refuse_if_another_project_opened(AppState& state, const CommandEntry& entry,
                                                               const CommandArgs& args,
                                                               const std::optional<ActiveProject>& meant_for) {
    if (!meant_for || entry.unsaved.empty()) co_return std::nullopt;
    Result<ActiveProject> open = co_await active_project(state);
    if (open.ok() && open->root_dir == meant_for->root_dir && open->project.id == meant_for->project.id) {
        co_return std::nullopt;
    }
    name_unsaved_edit(*meant_for, fmt::format("{} {}", entry.name, args.payload().dump()),
                      "Its project was closed before the edit's turn came");
    std::string unsaved(entry.unsaved);
    unsaved[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(unsaved[0])));
    co_return AppError::validation(fmt::format(
        "{}: the project \"{}\" was closed before it could be saved. The edit is named in {}: open that "
        "project again to make it there.", unsaved,
        meant_for->project.name, (meant_for->root_dir / "logs" / "edits.log").string()));
}

// Edits that change only what the program holds in memory. A cancel of the manual clip's IN
// point must still come after an end waiting before it, which may be in any project's queue:
// it takes its turn in the queue of the edit that came last.
bool is_memory_only_edit(std::string_view name) { return name == "cancel_manual_clip"; }

// A user's edit as it came: its place among the edits that came, and when the user made it.
struct EditArrival {
    TurnQueue::Turn arrival;
    std::chrono::steady_clock::time_point made_at;
};

// Gives the arrival turn back once the edit has its turn in its project's queue, however the
// step in between ends.
class ArrivalRelease {
public:
    explicit ArrivalRelease(const TurnQueue::Turn& turn) : turn_(turn) {}
    ~ArrivalRelease() { turn_.end(); }
    ArrivalRelease(const ArrivalRelease&) = delete;
    ArrivalRelease& operator=(const ArrivalRelease&) = delete;

private:
    const TurnQueue::Turn& turn_;
};

Task<void> run_command_task(AppHandle app, const CommandEntry* entry, CommandArgs args, CommandReply reply,
                            std::optional<EditArrival> arrival) {
    std::string name = args.command();
    // A command left waiting by a folder that does not answer tells so.
    const WaitingCommandWatch waiting(app, args);
    std::optional<CommandAnswer> answer;
    std::exception_ptr error;
    std::shared_ptr<ProjectEdits> edits;
    std::optional<TurnQueue::Turn> turn;
    try {
        std::optional<AppError> refused;
        if (arrival) {
            // The project an edit is meant for is the one open when it came: its turn is in that
            // project's queue, behind that project's edits only.
            std::optional<ActiveProject> meant_for;
            {
                co_await arrival->arrival.wait();
                const ArrivalRelease release(arrival->arrival);
                std::filesystem::path folder;
                Result<ActiveProject> open = AppError::project_not_open();
                if (is_memory_only_edit(entry->name)) {
                    // Behind the edits that came before it, without waiting for the project's
                    // slot, which a long command (an opening, a start) may hold.
                    folder = app.state().user_edits->last_folder();
                } else {
                    open = co_await active_project(app.state());
                    if (open.ok()) folder = open->root_dir;
                }
                edits = app.state().user_edits->of(folder);
                turn = edits->turns.take();
                // Only for edits that write the project's rows: a manual clip's start and cancel
                // keep to memory, and answer without the project's lock.
                if (open.ok() && !entry->unsaved.empty()) meant_for = std::move(open).value();
            }
            co_await turn->wait();
            edits->made_at = arrival->made_at;
            refused = co_await refuse_if_another_project_opened(app.state(), *entry, args, meant_for);
        }
        // Past the exit's start, its own last write takes the kept endings.
        Status written = ok_status();
        if (!app.state().exit_gate->closed()) written = co_await write_kept_endings(app);
        CommandResult result = AppError::other({});
        if (refused) {
            result = std::move(*refused);
        } else if (!written.ok() && !entry->unsaved.empty()) {
            result = std::move(written).error();
        } else {
            result = co_await entry->task(app, std::move(args));
        }
        if (!result.ok()) {
            AppError named = co_await named_by_open_project(app.state(), std::move(result).error());
            result = told_busy(in_command_context(named, entry->unsaved), *entry);
        }
        answer = answer_of(std::move(result));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) answer = unexpected_failure(name, error);
    if (edits) edits->made_at = std::chrono::steady_clock::time_point{};
    reply(std::move(*answer));
    if (turn) turn->end();
}

// A start counts as pending from its dispatch, before its task has run a step: a
// stop_recording sent right after it then waits for it instead of finding no recording. The
// start stops counting once it has answered.
CommandReply counted_as_pending_start(const AppHandle& app, CommandReply reply) {
    const auto& starts = app.state().recording.pending_starts;
    auto ticket = std::make_shared<PendingStarts::Ticket>(PendingStarts::begin(starts));
    return [ticket, reply = std::move(reply)](CommandAnswer answer) {
        reply(std::move(answer));
        ticket->release();
    };
}

// The commands that change the open project's markers, notes and clips: saved in the order
// they came, each after the one before it.
// A manual clip's start and cancel take turns too: an end waiting behind an edit would
// otherwise be overtaken by the next start or by a cancel.
constexpr std::array<std::string_view, 11> kUserEdits{
    "add_marker",  "add_note",          "update_marker",   "delete_marker",      "create_clip",
    "update_clip", "delete_clip",       "start_manual_clip", "end_manual_clip", "cancel_manual_clip",
    "create_retrospective_clip",
};

bool is_user_edit(std::string_view name) {
    return std::find(kUserEdits.begin(), kUserEdits.end(), name) != kUserEdits.end();
}

// Runs one command as a task of its own on the runtime; the task is not awaited. A user's
// edit takes its turn now, in the order the calls came.
void spawn_command_task(const AppHandle& app, const CommandEntry* entry, CommandArgs args, CommandReply reply) {
    std::optional<EditArrival> arrival;
    if (is_user_edit(entry->name)) arrival = EditArrival{app.state().edit_arrivals->take(), std::chrono::steady_clock::now()};
    asio::co_spawn(app.runtime().new_strand(),
                   run_command_task(app, entry, std::move(args), std::move(reply), std::move(arrival)), asio::detached);
}

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool is_immediate_command(std::string_view name) {
    const CommandEntry* entry = find_command(name);
    return entry && entry->immediate;
}

void invoke_handler(const AppHandle& app, std::string_view command, std::string_view args_json, CommandReply reply) {
    const CommandEntry* entry = find_command(command);
    if (!entry) {
        reply(failure(fmt::format("Command {} not found", command)));
        return;
    }

    nlohmann::json payload = nlohmann::json::object();
    if (!args_json.empty()) {
        const ClassicNumbers classic;
        payload = nlohmann::json::parse(args_json, nullptr, false);
        if (payload.is_discarded()) {
            reply(failure(fmt::format("invalid args for command `{}`: the arguments are not JSON", command)));
            return;
        }
    }
    CommandArgs args(std::string(command), std::move(payload));

    if (entry->immediate) {
        std::optional<CommandAnswer> answer;
        try {
            answer = answer_of(entry->immediate(app, args));
        } catch (...) {
            answer = unexpected_failure(command, std::current_exception());
        }
        reply(std::move(*answer));
        return;
    }
    if (entry->task == commands::start_recording) reply = counted_as_pending_start(app, std::move(reply));
    spawn_command_task(app, entry, std::move(args), std::move(reply));
}

}  // namespace tarvo
