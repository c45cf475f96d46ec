// The web context of the window: persistent storage under the user's data folder (so the
// front end's local storage survives restarts) and the application's own scheme, which serves
// the embedded front end.
#pragma once

#include "shell/assets.hpp"

#include <webkit2/webkit2.h>

#include <filesystem>

namespace tarvo::shell {

struct WebStorageDirs {
    std::filesystem::path data;   // $XDG_DATA_HOME/tarvo/webview
    std::filesystem::path cache;  // $XDG_CACHE_HOME/tarvo/webview
};

WebStorageDirs default_web_storage_dirs();

// A new context (owned by the caller) serving `assets` on tarvo://localhost/. The table must
// outlive the context.
WebKitWebContext* create_web_context(const AssetTable& assets, const WebStorageDirs& dirs);

// True when `uri` is a page of the application's own origin (tarvo://localhost).
bool is_app_uri(const char* uri);

}  // namespace tarvo::shell
