// JSON form of ChannelSource (the result of detect_source).
#pragma once

#include "model/json_record.hpp"
#include "source/channel_source.hpp"

namespace tarvo::json {

// Maps each Platform to the same lowercase name platform_name gives.
template <>
struct Enum<Platform> {
    static constexpr std::array<std::pair<std::string_view, Platform>, 2> names = {{
        {"twitch", Platform::Twitch},
        {"kick", Platform::Kick},
    }};
};

// The JSON keys are camelCase while the members are snake_case; for example, channel_name is
// written as "channelName".
template <>
struct Record<ChannelSource> {
    static constexpr std::string_view name = "ChannelSource";
    static constexpr auto fields = std::make_tuple(
        field("platform", &ChannelSource::platform), field("channelName", &ChannelSource::channel_name),
        field("originalUrl", &ChannelSource::original_url), field("normalizedUrl", &ChannelSource::normalized_url));
};

}  // namespace tarvo::json
