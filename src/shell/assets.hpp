// The front end carried inside the program: every file of the built user interface, stored as
// one Brotli stream under the request path at which the window asks for it, and the hashes of
// its three scripts that the page's content security policy admits. The table itself is
// generated at build time from ui/dist (embed_assets); nothing of the front end is read from disk.
#pragma once

#include "model/app_error.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::shell {

struct AssetEntry {
    std::string_view path;                   // request path, beginning with "/"
    std::span<const unsigned char> brotli;   // one complete Brotli stream
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    // 'sha256-<base64>' of the HLS player script, the application script and the vendor script.
    std::array<std::string_view, 3> script_hashes;
};

// The program's own front end (generated from ui/dist).
const AssetTable& embedded_assets();

struct ServedAsset {
    std::string path;           // the table entry that answered
    std::string body;           // the plain bytes
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML pages only
};

// Answers one request of the window for a path on the application's own origin: the entry
// itself, else the path with ".html", the path's "/index.html", then the page "/index.html".
// A stream that fails to decompress counts as absent. Fails with "asset not found: {path}"
// only when even the page is missing.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view configured_policy);

// The decompressed entry at exactly `path`, or nothing.
std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view path);

// The configured policy with "'self'" added to script-src when missing and the three script
// hashes appended to it; every other directive is kept as written.
std::string page_policy(std::string_view configured_policy, const std::array<std::string_view, 3>& script_hashes);

// From the bytes when they begin with a known image or font signature, else from the path's
// extension; an SVG is judged by its extension only, and an unknown extension is taken as HTML.
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace tarvo::shell
