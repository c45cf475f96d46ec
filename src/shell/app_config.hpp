// The application's fixed configuration, compiled in: its identity, its one window and the
// content security policy of every page it serves. Nothing here is read at run time.
#pragma once

#include <string_view>

namespace tarvo::shell::config {

inline constexpr std::string_view product_name = "Tarvo";
inline constexpr std::string_view version = "0.1.11";
inline constexpr std::string_view identifier = "labs.mobe.tarvo";
inline constexpr std::string_view authors = "Mobe Labs";
inline constexpr std::string_view description = "Crash-resistant local livestream capture and clipping";
inline constexpr std::string_view package_name = "tarvo";

// The application's own origin: the embedded front end is served from this scheme and host.
inline constexpr std::string_view scheme = "tarvo";
inline constexpr std::string_view host = "localhost";
inline constexpr std::string_view origin = "tarvo://localhost";
inline constexpr std::string_view start_page = "tarvo://localhost/index.html";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    // #0b0b0c, shown by the window and its web view until the page paints.
    double background_red;
    double background_green;
    double background_blue;
};

inline constexpr WindowConfig main_window{
    "main", "Tarvo", 1440, 920, 1024, 700, 11 / 255.0, 11 / 255.0, 12 / 255.0,
};

// The page is loaded again when the web view's process is lost; one that has not answered for
// this long is ended first (a busy page answers within seconds even on a loaded machine). At once
// at most this many times within a minute, so that a page that cannot run does not loop; then a
// minute later.
inline constexpr int unresponsive_page_limit_seconds = 30;
inline constexpr int page_recoveries_per_minute = 3;

// Served with every page, completed with the script hashes of the embedded front end.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; "
    "img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' http://127.0.0.1:* blob:; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

}  // namespace tarvo::shell::config
