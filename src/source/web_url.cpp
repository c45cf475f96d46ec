/*
 * Parses a URL roughly as a browser would, in two stages. First the text is cleaned and rewritten
 * into a form that RFC 3986 and Boost.URL accept: the scheme is lowercased, backslashes become
 * slashes in special schemes, and each component is percent-encoded on its own. Then Boost.URL
 * parses the result, and the port range and host characters are checked. The scheme, the host with
 * its kind, and the path split into resolved segments fill a WebUrl. Any failing step gives no
 * URL.
 */
#include "source/web_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <charconv>

namespace tarvo {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

enum class Component { UserInfo, Host, Path, QueryOrFragment, Opaque };

// Unreserved characters and sub-delimiters pass in every component. The extra characters allowed
// grow from none in a host to opaque text, which also keeps '#'. For example, '@' passes in a path
// but is encoded in user information.
bool allowed_in(Component part, char c) {
    if (is_unreserved(c) || is_sub_delim(c)) return true;
    switch (part) {
        case Component::UserInfo: return c == ':';
        case Component::Host: return false;
        case Component::Path: return c == ':' || c == '@' || c == '/';
        case Component::QueryOrFragment: return c == ':' || c == '@' || c == '/' || c == '?';
        case Component::Opaque: return c == ':' || c == '@' || c == '/' || c == '?' || c == '#';
    }
    return false;
}

// Percent-encodes what RFC 3986 does not allow in the component, as a browser does; an
// escape that is already there ("%20") is kept, a lone "%" becomes "%25".
void append_encoded(std::string& out, std::string_view text, Component part) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two hex digits after the '%'. For example, "%2F" is copied as it is,
        // while "%zz" or a '%' at the end has its percent written as "%25".
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(c);
        } else if (c != '%' && allowed_in(part, c)) {
            out.push_back(c);
        } else {
            // Every other byte, including each byte of a multi-byte UTF-8 character, becomes '%'
            // and two upper-case hex digits; a space gives "%20".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
}

bool is_special_scheme(std::string_view scheme) {
    // These schemes get the authority, backslash and path handling in to_rfc3986; any other scheme
    // keeps its rest as opaque text.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// C0 controls and the space at either end, and ASCII tabs and newlines anywhere, are not
// part of a URL.
std::string strip_ignored(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // Only tab, LF and CR are removed from the middle; other control bytes there stay and are
    // percent-encoded later.
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

// The authority of a special URL: user information, host and port, each encoded on its
// own. False when it cannot be a valid authority.
bool append_authority(std::string& out, std::string_view authority) {
    // The last '@' splits, so an earlier '@' belongs to the user information and is encoded. For
    // example, "a@b@host" gives the user part "a%40b".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        append_encoded(out, authority.substr(0, at), Component::UserInfo);
        out.push_back('@');
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // A bracketed literal is copied without encoding. Whatever follows the ']' must be empty or a
    // port that starts with ':'.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty()) {
            if (port.front() != ':') return false;
            port.remove_prefix(1);
            has_port = true;
        }
        out.append(host);  // Boost.URL checks the address
    } else {
        // The last colon separates the port: "host:8080" gives host "host" and port "8080".
        // "host:" gives an empty port, which passes the digit check and is written as "host:".
        const auto colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            has_port = true;
        }
        append_encoded(out, host, Component::Host);
    }
    if (has_port) {
        // Only the digits are checked here; the numeric range is checked after Boost.URL has
        // parsed the result.
        for (char c : port) {
            if (!is_digit(c)) return false;
        }
        out.push_back(':');
        out.append(port);
    }
    return true;
}

// The text in the RFC 3986 form that Boost.URL accepts, or none.
std::optional<std::string> to_rfc3986(std::string_view text, std::string& scheme) {
    std::size_t i = 0;
    // The scheme must start with a letter and run up to a ':'. Text such as "twitch.tv/name"
    // reaches '/' first and gives none.
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.')) {
        ++i;
    }
    if (i == text.size() || text[i] != ':') return std::nullopt;
    scheme.clear();
    for (char c : text.substr(0, i)) scheme.push_back(lower_ascii(c));
    std::string_view rest = text.substr(i + 1);

    std::string out = scheme + ":";
    if (!is_special_scheme(scheme)) {
        // A non-special scheme is only encoded, with no split into authority, path, query and
        // fragment.
        append_encoded(out, rest, Component::Opaque);
        return out;
    }

    std::optional<std::string_view> fragment;
    std::optional<std::string_view> query;
    // The fragment is cut off first and the query second, so a '?' after '#' stays in the
    // fragment.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    std::string before_query(rest);
    // Backslashes turn into slashes only before the query; in the query and fragment they are
    // percent-encoded.
    for (char& c : before_query) {
        if (c == '\\') c = '/';
    }
    std::string_view hier = before_query;
    while (!hier.empty() && hier.front() == '/') hier.remove_prefix(1);
    const auto slash = hier.find('/');
    const std::string_view authority = hier.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : hier.substr(slash);
    if (authority.empty() && scheme != "file") return std::nullopt;

    out += "//";
    if (!append_authority(out, authority)) return std::nullopt;
    // The path is empty or starts with '/', so it follows the authority directly.
    append_encoded(out, path, Component::Path);
    if (query) {
        out.push_back('?');
        append_encoded(out, *query, Component::QueryOrFragment);
    }
    if (fragment) {
        out.push_back('#');
        append_encoded(out, *fragment, Component::QueryOrFragment);
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// A percent-encoded dot counts as a dot, in upper or lower case.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Splits an encoded path at "/" and resolves "." and "..", as the URL Standard's path
// state does (a trailing "." or ".." leaves an empty last segment).
std::vector<std::string> resolve_segments(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    // One leading '/' is dropped, so "/a/b" gives ["a", "b"] and "/" gives one empty segment.
    if (path.front() == '/') path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // For example, "/a/../b/." pushes "a", pops it for "..", pushes "b", and then the last "."
        // adds an empty segment, giving ["b", ""].
        if (is_double_dot(segment)) {
            // A ".." with nothing left to pop is simply dropped, so a path cannot climb above its
            // root.
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(segment);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Code points that a domain may not hold once decoded.
bool has_forbidden_domain_code_point(std::string_view host) {
    for (char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // Rejects control bytes, the space and DEL first, then the listed delimiters. Because '%'
        // is listed, a host still holding a percent after decoding is refused.
        if (byte <= 0x20 || byte == 0x7F) return true;
        switch (c) {
            case '#': case '%': case '/': case ':': case '<': case '>': case '?':
            case '@': case '[': case '\\': case ']': case '^': case '|':
                return true;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
    WebUrl url;
    const std::string cleaned = strip_ignored(text);
    const auto rfc = to_rfc3986(cleaned, url.scheme);
    if (!rfc) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(*rfc);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;

    if (view.has_port()) {
        const std::string_view port = view.port();
        unsigned long value = 0;
        std::size_t digits = 0;
        for (char c : port) {
            // Leading zeros are skipped before digits are counted, so "00080" reads as 80. More
            // than five counted digits, or a value above 65535 such as "65536", gives no URL.
            if (digits == 0 && c == '0') continue;  // leading zeros are allowed
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (++digits > 5) return std::nullopt;
        }
        if (value > 65535) return std::nullopt;
    }

    switch (view.host_type()) {
        case boost::urls::host_type::name: {
            url.host_kind = WebHostKind::Domain;
            // host() is the decoded name, so an escape such as "%2F" in the host reaches the
            // forbidden-character check as '/'.
            for (char c : view.host()) url.host.push_back(lower_ascii(c));
            if (has_forbidden_domain_code_point(url.host)) return std::nullopt;
            // A special scheme other than file needs a non-empty domain.
            if (url.host.empty() && url.scheme != "file" && is_special_scheme(url.scheme)) return std::nullopt;
            break;
        }
        case boost::urls::host_type::ipv4:
            url.host_kind = WebHostKind::Ipv4;
            url.host = std::string(view.encoded_host());
            break;
        case boost::urls::host_type::ipv6:
            url.host_kind = WebHostKind::Ipv6;
            url.host = std::string(view.encoded_host());
            break;
        case boost::urls::host_type::ipvfuture:
            return std::nullopt;  // browsers accept no such host
        case boost::urls::host_type::none:
            break;
    }
    // Segments are filled only for URLs with an authority or a special scheme; a URL such as
    // "mailto:x" keeps an empty list.
    if (view.has_authority() || is_special_scheme(url.scheme)) {
        url.path_segments = resolve_segments(std::string_view(view.encoded_path()));
    }
    return url;
}

}  // namespace tarvo
