// Absolute URLs as a browser's address bar reads them: a thin front over Boost.URL (which
// follows RFC 3986) for the points where the WHATWG URL Standard is more forgiving.
//
// Before Boost.URL sees the text: ASCII tabs and newlines are removed anywhere, C0 controls
// and spaces at either end; the scheme is lower-cased; for the special schemes (http,
// https, ws, wss, ftp, file) a "\" before the query counts as "/" and any run of slashes
// after "scheme:" becomes exactly "//" (so "https:twitch.tv/x" is "https://twitch.tv/x");
// bytes that RFC 3986 does not allow in a component (spaces, non-ASCII, a "%" not
// starting an escape...) are percent-encoded, as the browser does. After parsing, the host
// of a domain is percent-decoded and lower-cased, and the path's "." and ".." segments
// (also written %2e) are resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

enum class WebHostKind { None, Domain, Ipv4, Ipv6 };

struct WebUrl {
    std::string scheme;  // lower-case
    WebHostKind host_kind = WebHostKind::None;
    std::string host;  // domains lower-cased (ASCII letters) and percent-decoded
    // The path's segments in their percent-encoded form, "." and ".." resolved; empty
    // segments kept.
    std::vector<std::string> path_segments;
};

// None when the text is not an absolute URL (no scheme, an invalid authority, a special
// URL without host, a port beyond 65535...).
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace tarvo
