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

// How long the change waits between two tries.
inline constexpr std::chrono::milliseconds kUserEditRetryDelay{100};

// Runs `write` (a write through open_connection_for_user_edit) until the database takes it.
// Each try waits for a busy database only briefly; between tries a timer waits. It gives up
// with the busy error after kUserEditBusyTimeoutMs, or at once when the program is exiting
// (once the exit has found the database held, the changes after it no longer try, so that a
// long queue of them is named within the exit's time); a change it gives up on is named (`what`) in the project's "logs/edits.log", so that
// nothing the user entered is dropped without a word. Any other error ends it at once.
Task<Status> save_user_edit(AppState& state, const ActiveProject& project, std::string what,
                            std::function<Status()> write);

// Names in the project's "logs/edits.log" a change the user made that was not saved, and why.
void name_unsaved_edit(const ActiveProject& project, std::string_view what, std::string_view why);

}  // namespace tarvo
