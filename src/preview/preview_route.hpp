// The preview server's one route, "/{token}/{*path}": matching a request target and decoding
// its two parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct PreviewRoute {
    std::string_view token;  // raw, still percent-encoded
    std::string_view path;   // everything after the token's "/", raw
};

// Matches the path part of a request target (any query is ignored). The token and the path must
// both be non-empty; anything else matches no route.
std::optional<PreviewRoute> match_preview_route(std::string_view target);

// Percent-decodes a route parameter. A "%" not followed by two hex digits stays as it is.
// Returns nothing when the decoded bytes are not valid UTF-8.
std::optional<std::string> decode_route_parameter(std::string_view raw);

}  // namespace tarvo
