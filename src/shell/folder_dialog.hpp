// The native picker behind the page's "plugin:dialog|open": a folder (or file) chooser over the
// main window, answering the chosen path as a JSON string, an array of them, or null.
#pragma once

#include "lib/app.hpp"
#include "shell/ipc_router.hpp"

#include <gtk/gtk.h>

namespace tarvo::shell {

void open_file_dialog(GtkWindow* parent, DialogOptions options, CommandReply reply);

// The answer for the chosen paths: null when none, one path as a string, or an array when
// `multiple` was asked for.
std::string dialog_answer_json(const std::vector<std::string>& paths, bool multiple);

}  // namespace tarvo::shell
