#include "streamlink/quality_resolution.hpp"
#include "streamlink/quality_resolution_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

struct VariantCase {
    std::string name;
    std::optional<std::string> resolution;
    std::optional<float> frame_rate;
};

TEST(VariantFromQuality, ReadsHeightAndFrameRateAroundTheFirstP) {
    const std::vector<VariantCase> cases = {
        {"1080p60", "1080p", 60.0f},
        {"720p", "720p", std::nullopt},
        {"0720p", "720p", std::nullopt},
        {"720P30", "720p", 30.0f},
        {"audio_only", std::nullopt, std::nullopt},
        {"best", std::nullopt, std::nullopt},
        {"worst", std::nullopt, std::nullopt},
        {"source", std::nullopt, std::nullopt},
        // The first "p" has no digits before it; the later one's digits do not count,
        // and the digits after the first "p" are its frame rate.
        {"p30_720p", std::nullopt, 30.0f},
        {"99999999999p", std::nullopt, std::nullopt},  // beyond 32 bits
        {"4294967295p", "4294967295p", std::nullopt},
        {"1440p144_alt", "1440p", 144.0f},
    };
    for (const auto& c : cases) {
        const StreamVariant v = variant_from_quality(c.name);
        EXPECT_EQ(v.name, c.name);
        EXPECT_EQ(v.resolution, c.resolution) << c.name;
        EXPECT_EQ(v.frame_rate, c.frame_rate) << c.name;
        EXPECT_FALSE(v.bitrate) << c.name;
    }
}

TEST(VariantFromQuality, JsonFormWritesTheFrameRateAsAReal) {
    EXPECT_EQ(json::to_json(variant_from_quality("1080p60")),
              R"({"name":"1080p60","resolution":"1080p","frameRate":60.0,"bitrate":null})");
    EXPECT_EQ(json::to_json(variant_from_quality("audio_only")),
              R"({"name":"audio_only","resolution":null,"frameRate":null,"bitrate":null})");
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return compare_qualities(a, b); });
    return names;
}

TEST(CompareQualities, OrdersBestFirst) {
    EXPECT_EQ(sorted({"160p", "360p", "480p", "720p60", "1080p60", "audio_only", "best", "worst"}),
              (std::vector<std::string>{"best", "1080p60", "720p60", "480p", "360p", "160p", "audio_only", "worst"}));
    EXPECT_EQ(sorted({"worst", "720p", "source", "720p60", "best", "audio_only", "chunked"}),
              (std::vector<std::string>{"best", "source", "720p60", "720p", "audio_only", "chunked", "worst"}));
    // Letter case alone: both stay, in ascending byte order (capitals first).
    EXPECT_EQ(sorted({"alt", "Alt"}), (std::vector<std::string>{"Alt", "alt"}));
    // A name that is a prefix of another sorts first.
    EXPECT_TRUE(compare_qualities("audio", "audio_only"));
    EXPECT_FALSE(compare_qualities("audio_only", "audio"));
    EXPECT_FALSE(compare_qualities("720p", "720p"));
    EXPECT_TRUE(compare_qualities("BEST", "1080p60"));
}

TEST(FirstNonemptyLine, SkipsBlankLinesAndTrims) {
    EXPECT_EQ(first_nonempty_line("\n  \n  error: gone  \nmore", "fallback"), "error: gone");
    EXPECT_EQ(first_nonempty_line(" \n\t\n", "fallback"), "fallback");
    EXPECT_EQ(first_nonempty_line("", "fallback"), "fallback");
}

}  // namespace
}  // namespace tarvo
