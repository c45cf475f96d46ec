/*
 * Matches "/{token}/{path}" request targets and percent-decodes their parameters. Decoded bytes
 * that are not well-formed UTF-8 are rejected. Matching only slices views out of the raw target,
 * and each parameter is decoded separately.
 */
#include "preview/preview_route.hpp"

namespace tarvo {

std::optional<PreviewRoute> match_preview_route(std::string_view target) {
    // Everything from the first "?" is dropped, so "/abc/x?y" gives token "abc" and path "x".
    target = target.substr(0, target.find('?'));
    if (target.size() < 2 || target.front() != '/') return std::nullopt;
    target.remove_prefix(1);
    const auto slash = target.find('/');
    // "/abc" (no slash), "//x" (empty token) and "/abc/" (empty path) all miss; the path may hold
    // further slashes.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == target.size()) return std::nullopt;
    return PreviewRoute{target.substr(0, slash), target.substr(slash + 1)};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // These bounds check only the first continuation byte: E0 needs A0 or more (no overlong
        // form), ED at most 9F (no surrogate), F0 at least 90 and F4 at most 8F.
        unsigned lower = 0x80, upper = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
        } else {
            return false;
        }
        // All `extra` continuation bytes must exist, so index i + extra must be below the size.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            const unsigned lo = k == 1 ? lower : 0x80;
            const unsigned hi = k == 1 ? upper : 0xBF;
            if (c < lo || c > hi) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> decode_route_parameter(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both hex digits must be present, so a trailing "%4" stays literal.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex_value(raw[i + 1]);
            const int lo = hex_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" becomes "/" and "%00" becomes a NUL; callers see the decoded bytes.
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(raw[i]);
    }
    if (!is_utf8(decoded)) return std::nullopt;
    return decoded;
}

}  // namespace tarvo
