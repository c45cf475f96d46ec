// A validated Twitch or Kick channel address, and the one function that decides whether a
// typed text names one.
#pragma once

#include "model/app_error.hpp"

#include <string>
#include <string_view>

namespace tarvo {

enum class Platform { Twitch, Kick };

// "twitch" or "kick": the form that leaves the program (JSON, the projects table).
std::string_view platform_name(Platform platform);

struct ChannelSource {
    Platform platform = Platform::Twitch;
    std::string channel_name;    // 1..100 bytes of [a-z0-9_-]
    std::string original_url;    // the caller's text, trimmed, otherwise unchanged
    std::string normalized_url;  // the platform's channel page address + channel_name

    bool operator==(const ChannelSource&) const = default;
};

// Every refusal is a Validation error whose message the launch view shows unchanged.
Result<ChannelSource> parse_channel_url(std::string_view text);

}  // namespace tarvo
