// JSON forms of StreamVariant and QualityResolution (the result of resolve_qualities).
#pragma once

#include "model/json_record.hpp"
#include "source/channel_source_json.hpp"
#include "streamlink/quality_resolution.hpp"

namespace tarvo::json {

// Maps StreamVariant to a JSON record named "StreamVariant", with the member frame_rate written
// under the key "frameRate"; the other keys match their members' names.
template <>
struct Record<StreamVariant> {
    static constexpr std::string_view name = "StreamVariant";
    static constexpr auto fields = std::make_tuple(
        field("name", &StreamVariant::name), field("resolution", &StreamVariant::resolution),
        field("frameRate", &StreamVariant::frame_rate), field("bitrate", &StreamVariant::bitrate));
};

// Maps QualityResolution to a record whose nested source uses the ChannelSource record from
// channel_source_json.hpp, with is_live written under the key "isLive".
template <>
struct Record<QualityResolution> {
    static constexpr std::string_view name = "QualityResolution";
    static constexpr auto fields = std::make_tuple(
        field("source", &QualityResolution::source), field("isLive", &QualityResolution::is_live),
        field("variants", &QualityResolution::variants), field("message", &QualityResolution::message));
};

}  // namespace tarvo::json
