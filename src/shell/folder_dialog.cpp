/*
 * Shows the GTK native file chooser for the dialog's open command and answers with the chosen
 * local paths as JSON. open_file_dialog configures the chooser, passes an OpenDialog record
 * holding the reply to the "response" handler and returns at once. on_response runs later: it
 * converts the selection with dialog_answer_json, replies once and then releases both the record
 * and the chooser.
 */
#include "shell/folder_dialog.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace tarvo::shell {

namespace {

struct OpenDialog {
    GtkFileChooserNative* chooser;
    bool multiple;
    CommandReply reply;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Taking ownership here frees the record when the handler returns. A cancelled or closed
    // dialog collects no paths and so answers null.
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            char* path = g_file_get_path(G_FILE(item->data));
            if (path) paths.emplace_back(path);  // only local paths mean anything to the back end
            g_free(path);
        }
        g_slist_free_full(files, g_object_unref);
    }
    open->reply(CommandAnswer{true, dialog_answer_json(paths, open->multiple)});
    g_object_unref(open->chooser);
}

}  // namespace

// Paths {"/a", "/b"} give ["/a","/b"] when multiple and "/a" otherwise. No paths give null in both
// cases. Bytes that are not valid UTF-8 are replaced instead of making dump throw.
std::string dialog_answer_json(const std::vector<std::string>& paths, bool multiple) {
    auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (paths.empty()) return "null";
    if (multiple) return dump(nlohmann::json(paths));
    return dump(nlohmann::json(paths.front()));
}

void open_file_dialog(GtkWindow* parent, DialogOptions options, CommandReply reply) {
    GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title ? *options.title : (options.directory ? "Select Folder" : "Open File");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // An existing folder opens the chooser there; any other path is set as the file name to
    // preselect.
    if (options.default_path && !options.default_path->empty()) {
        const char* path = options.default_path->c_str();
        if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), path);
        } else {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path);
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The record carries the reply and the chooser's reference until on_response releases them.
    auto* open = new OpenDialog{chooser, options.multiple, std::move(reply)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tarvo::shell
