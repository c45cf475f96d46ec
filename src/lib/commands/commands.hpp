// The bodies of the 31 IPC commands, one file per owning subsystem:
//   shell_commands.cpp    default_storage_location
//   capture_commands.cpp  detect_source ... stop_recording
//   project_commands.cpp  open_project ... create_retrospective_clip
//   media_commands.cpp    get_clip_media_info ... cleanup_source_segments
//   account_commands.cpp  account_start_sign_in, account_status, account_sign_out
//
// Each body reads its own JSON arguments from `args`, in the order of its argument list,
// before anything else, and answers with its result written as JSON or with an AppError.
// Immediate commands run on the dispatching (main) thread; the others are tasks.
#pragma once

#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "runtime/runtime.hpp"

#include <string_view>

namespace tarvo {

using ImmediateCommand = CommandResult (*)(const AppHandle& app, const CommandArgs& args);
using TaskCommand = Task<CommandResult> (*)(AppHandle app, CommandArgs args);

namespace commands {

// Immediate.
CommandResult detect_source(const AppHandle& app, const CommandArgs& args);
CommandResult dependency_status(const AppHandle& app, const CommandArgs& args);
CommandResult default_storage_location(const AppHandle& app, const CommandArgs& args);

// Capture.
Task<CommandResult> resolve_qualities(AppHandle app, CommandArgs args);
Task<CommandResult> cancel_source_resolution(AppHandle app, CommandArgs args);
Task<CommandResult> start_recording(AppHandle app, CommandArgs args);
Task<CommandResult> stop_recording(AppHandle app, CommandArgs args);

// Project store.
Task<CommandResult> open_project(AppHandle app, CommandArgs args);
Task<CommandResult> get_project_snapshot(AppHandle app, CommandArgs args);
Task<CommandResult> close_project(AppHandle app, CommandArgs args);
Task<CommandResult> add_marker(AppHandle app, CommandArgs args);
Task<CommandResult> add_note(AppHandle app, CommandArgs args);
Task<CommandResult> update_marker(AppHandle app, CommandArgs args);
Task<CommandResult> delete_marker(AppHandle app, CommandArgs args);
Task<CommandResult> create_clip(AppHandle app, CommandArgs args);
Task<CommandResult> update_clip(AppHandle app, CommandArgs args);
Task<CommandResult> delete_clip(AppHandle app, CommandArgs args);
Task<CommandResult> start_manual_clip(AppHandle app, CommandArgs args);
Task<CommandResult> end_manual_clip(AppHandle app, CommandArgs args);
Task<CommandResult> cancel_manual_clip(AppHandle app, CommandArgs args);
Task<CommandResult> create_retrospective_clip(AppHandle app, CommandArgs args);

// Media jobs.
Task<CommandResult> get_clip_media_info(AppHandle app, CommandArgs args);
Task<CommandResult> start_export(AppHandle app, CommandArgs args);
Task<CommandResult> cancel_export(AppHandle app, CommandArgs args);
Task<CommandResult> open_export_location(AppHandle app, CommandArgs args);
Task<CommandResult> start_master_export(AppHandle app, CommandArgs args);
Task<CommandResult> cancel_master_export(AppHandle app, CommandArgs args);
Task<CommandResult> open_master_location(AppHandle app, CommandArgs args);
Task<CommandResult> cleanup_source_segments(AppHandle app, CommandArgs args);

// Account.
Task<CommandResult> account_start_sign_in(AppHandle app, CommandArgs args);
Task<CommandResult> account_status(AppHandle app, CommandArgs args);
Task<CommandResult> account_sign_out(AppHandle app, CommandArgs args);

}  // namespace commands
}  // namespace tarvo
