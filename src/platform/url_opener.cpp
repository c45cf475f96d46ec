/*
 * Launches the default handler for an address through GIO; a failure returns GIO's message, or a
 * fixed text when GIO gives none.
 */
#include "platform/url_opener.hpp"

#include <gio/gio.h>

namespace tarvo {

Status open_in_browser(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return ok_status();
    std::string text = error ? error->message : "the desktop has no browser for this address";
    if (error) g_error_free(error);
    return AppError::other(std::move(text));
}

}  // namespace tarvo
