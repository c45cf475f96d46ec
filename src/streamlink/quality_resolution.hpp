// The qualities a live channel offers right now, as Streamlink lists them, best first.
#pragma once

#include "source/channel_source.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct StreamVariant {
    std::string name;                       // exactly as Streamlink listed it
    std::optional<std::string> resolution;  // "1080p"
    std::optional<float> frame_rate;        // 60
    std::optional<std::uint64_t> bitrate;   // never filled

    bool operator==(const StreamVariant&) const = default;
};

struct QualityResolution {
    ChannelSource source;
    bool is_live = false;
    std::vector<StreamVariant> variants;  // best first; empty when not live
    std::optional<std::string> message;   // absent when live

    bool operator==(const QualityResolution&) const = default;
};

StreamVariant variant_from_quality(std::string_view name);

// The sort order of quality names: "best", "source", the rest by height then frame rate
// (larger first) then lower-cased name, and "worst" last.
bool compare_qualities(std::string_view a, std::string_view b);

// The first line that is not empty once trimmed, trimmed; else the fallback.
std::string first_nonempty_line(std::string_view text, std::string_view fallback);

}  // namespace tarvo
