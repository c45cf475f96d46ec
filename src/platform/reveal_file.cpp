#include "platform/reveal_file.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace tarvo {

namespace {

// A file manager that has to be started first may take a moment to answer.
constexpr int kShowItemsTimeoutMs = 5000;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

std::string message_of(const GError* error, const char* fallback) { return error ? error->message : fallback; }

// The session bus address, without ever starting a bus: the variable, else the usual socket
// in the runtime folder.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// True once a file manager on the session bus has accepted the request.
bool show_items(const std::filesystem::path& file) {
    const std::optional<std::string> address = session_bus_address();
    if (!address) return false;
    GError* raw = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &raw);
    ErrorPtr uri_error(raw);
    if (!uri) return false;
    std::unique_ptr<gchar, decltype(&g_free)> uri_owner(uri, g_free);

    raw = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    ErrorPtr connect_error(raw);
    if (!connection) return false;
    std::unique_ptr<GDBusConnection, ObjectUnref> connection_owner(connection);

    const gchar* uris[] = {uri, nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
        &raw);
    ErrorPtr call_error(raw);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    return reply != nullptr;
}

// xdg-open on the folder, detached: GLib's spawn reaps it through an intermediate child,
// so it neither waits for the opener nor leaves a zombie, and it closes our descriptors in
// the child.
Status open_folder(const std::filesystem::path& folder) {
    std::string program = "xdg-open";
    std::string argument = folder.string();
    gchar* argv[] = {program.data(), argument.data(), nullptr};
    GError* raw = nullptr;
    const gboolean started =
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!started) {
        return AppError::io_message("Could not start xdg-open to show the file: " +
                                    message_of(error.get(), "unknown error"));
    }
    return ok_status();
}

}  // namespace

Status reveal_file(const std::filesystem::path& file) {
    if (show_items(file)) return ok_status();
    return open_folder(file.parent_path());
}

}  // namespace tarvo
