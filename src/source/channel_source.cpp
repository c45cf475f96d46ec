#include "source/channel_source.hpp"

#include "model/unicode.hpp"
#include "source/web_url.hpp"

namespace tarvo {

namespace {

constexpr std::string_view kTwitchHost = "twitch.tv";
constexpr std::string_view kKickHost = "kick.com";
constexpr std::string_view kTwitchChannelPage = "https://www.twitch.tv/";
constexpr std::string_view kKickChannelPage = "https://kick.com/";
constexpr std::size_t kMaxChannelNameBytes = 100;

const char* const kEmpty = "Enter a Twitch or Kick channel URL";
const char* const kNotAbsolute = "Enter a full URL beginning with https://";
const char* const kScheme = "Only http and https URLs are supported";
const char* const kNotHomepage = "Use a channel homepage URL without videos, clips, or extra path segments";
const char* const kBadName = "The channel name is not valid";

std::string unsupported_host_message() {
    return std::string("Unsupported URL. Use a ") + std::string(kTwitchHost) + "/channel or " + std::string(kKickHost) +
           "/channel URL";
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_channel_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_host_or_www(std::string_view host, std::string_view bare) {
    if (host == bare) return true;
    return host.size() == bare.size() + 4 && host.substr(0, 4) == "www." && host.substr(4) == bare;
}

Result<std::string> check_channel_path(const WebUrl& url) {
    std::vector<std::string_view> segments;
    // Empty segments are skipped, so a trailing or doubled slash still leaves one segment: "/Foo/"
    // passes, "/foo/videos" is refused.
    for (const auto& s : url.path_segments) {
        if (!s.empty()) segments.push_back(s);
    }
    if (segments.size() != 1) return AppError::validation(kNotHomepage);
    std::string name;
    // Only ASCII letters are lowered; any other byte then fails the character check below.
    for (char c : trim_white_space(segments.front())) name.push_back(lower_ascii(c));
    // For example, a 101-byte name is refused here before its characters are scanned.
    if (name.size() > kMaxChannelNameBytes) return AppError::validation(kBadName);
    for (char c : name) {
        if (!is_channel_char(c)) return AppError::validation(kBadName);
    }
    return name;
}

Result<ChannelSource> build_channel_source(Platform platform, std::string_view channel_page, const WebUrl& url,
                                           std::string_view trimmed) {
    TARVO_TRY(std::string name, check_channel_path(url));
    ChannelSource source;
    source.platform = platform;
    source.normalized_url = std::string(channel_page) + name;
    source.channel_name = std::move(name);
    source.original_url = std::string(trimmed);
    return source;
}

}  // namespace

std::string_view platform_name(Platform platform) { return platform == Platform::Kick ? "kick" : "twitch"; }

Result<ChannelSource> parse_channel_url(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return AppError::validation(kEmpty);

    const auto url = parse_web_url(trimmed);
    if (!url) return AppError::validation(kNotAbsolute);
    if (url->scheme != "http" && url->scheme != "https") return AppError::validation(kScheme);

    // IPv4 and IPv6 hosts never reach a platform check; they fall through to the unsupported-host
    // message.
    if (url->host_kind == WebHostKind::Domain) {
        if (is_host_or_www(url->host, kTwitchHost)) {
            return build_channel_source(Platform::Twitch, kTwitchChannelPage, *url, trimmed);
        }
        if (is_host_or_www(url->host, kKickHost)) {
            return build_channel_source(Platform::Kick, kKickChannelPage, *url, trimmed);
        }
    }
    return AppError::validation(unsupported_host_message());
}

}  // namespace tarvo
