// Saving one change the user made to the open project's markers, notes or clips. Another
// program may hold the database's write lock for a long time (a database browser, a backup,
// a slow disk): the change then waits for it, tried again on a timer, so that no runtime
// thread is held meanwhile and the recording, the preview and every other command go on.
#pragma once

#include "model/app_error.hpp"
#include "project/active_project.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

struct AppState;

// What a command says when another program holds the project's database.
inline constexpr std::string_view kAnotherProgramHoldsTheDatabase =
    "another program holds the project's database. Close that program (a database browser, a backup) and try "
    "again.";

// How long the change waits between two tries.
inline constexpr std::chrono::milliseconds kUserEditRetryDelay{100};

// Runs `attempt` until the database lets it through: everything the edit does with the
// database, its reads as well as its write, each try one unit that waits for a busy database
// only briefly (another program's IMMEDIATE, EXCLUSIVE or PENDING lock alike); between tries a
// timer waits, so no thread is held meanwhile. It gives up after kUserEditBusyTimeoutMs counted
// from when the user made the edit, or at once when the program is exiting (once the exit has
// found the project's database held, that project's changes after it no longer try, so that a
// long queue of them is named within the exit's time). A change it gives up on is named (`what`)
// in the project's "logs/edits.log", and the answer says so: nothing the user entered is dropped
// without a word. Any other error ends it at once.
Task<Status> save_user_edit(AppState& state, const ActiveProject& project, std::string what,
                            std::function<Status()> attempt);

// Names in the project's "logs/edits.log" a change the user made that was not saved, and why.
void name_unsaved_edit(const ActiveProject& project, std::string_view what, std::string_view why);

}  // namespace tarvo
