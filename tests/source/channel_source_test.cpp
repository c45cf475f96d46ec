#include "source/channel_source.hpp"
#include "source/channel_source_json.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

const std::string kUnsupported = "Unsupported URL. Use a twitch.tv/channel or kick.com/channel URL";
const std::string kEmpty = "Enter a Twitch or Kick channel URL";
const std::string kNotAbsolute = "Enter a full URL beginning with https://";
const std::string kScheme = "Only http and https URLs are supported";
const std::string kNotHomepage = "Use a channel homepage URL without videos, clips, or extra path segments";
const std::string kBadName = "The channel name is not valid";

struct Accepted {
    std::string input;
    Platform platform;
    std::string channel;
};

TEST(ParseChannelUrl, AcceptedFormsNormalizeToOneChannelPage) {
    const std::vector<Accepted> cases = {
        {"https://www.twitch.tv/shroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv/shroud", Platform::Twitch, "shroud"},
        {"http://twitch.tv/shroud", Platform::Twitch, "shroud"},
        {"http://www.twitch.tv/shroud/", Platform::Twitch, "shroud"},
        {"https://twitch.tv//shroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv/shroud?ref=home#chat", Platform::Twitch, "shroud"},
        {"https://user:pass@twitch.tv:8443/shroud", Platform::Twitch, "shroud"},
        {"HTTPS://WWW.TWITCH.TV/Shroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv/Some_User-42", Platform::Twitch, "some_user-42"},
        {"https://kick.com/xqc", Platform::Kick, "xqc"},
        {"https://www.kick.com/xqc", Platform::Kick, "xqc"},
        {"http://KICK.com/XQC?x=1", Platform::Kick, "xqc"},
        // The browser's forgiving forms.
        {"https:twitch.tv/shroud", Platform::Twitch, "shroud"},
        {"https:/twitch.tv/shroud", Platform::Twitch, "shroud"},
        {"https:\\\\twitch.tv\\shroud", Platform::Twitch, "shroud"},
        {"https://twi\ttch.tv/sh\nroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv/videos/../shroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv/./shroud/%2e", Platform::Twitch, "shroud"},
        {"https://twitch%2Etv/shroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv:/shroud", Platform::Twitch, "shroud"},
        {"https://twitch.tv:00443/shroud", Platform::Twitch, "shroud"},
    };
    for (const auto& c : cases) {
        auto r = parse_channel_url(c.input);
        ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().display();
        EXPECT_EQ(r->platform, c.platform) << c.input;
        EXPECT_EQ(r->channel_name, c.channel) << c.input;
        EXPECT_EQ(r->original_url, c.input) << c.input;
        const std::string page = c.platform == Platform::Twitch ? "https://www.twitch.tv/" : "https://kick.com/";
        EXPECT_EQ(r->normalized_url, page + c.channel) << c.input;
    }
}

TEST(ParseChannelUrl, OriginalUrlIsTheTrimmedTextUnchanged) {
    auto r = parse_channel_url(" \t\u00A0https://Twitch.tv/Shroud?x=1 \n\u3000");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->original_url, "https://Twitch.tv/Shroud?x=1");
    EXPECT_EQ(r->normalized_url, "https://www.twitch.tv/shroud");
    EXPECT_EQ(json::to_json(*r),
              R"({"platform":"twitch","channelName":"shroud","originalUrl":"https://Twitch.tv/Shroud?x=1",)"
              R"("normalizedUrl":"https://www.twitch.tv/shroud"})");
}

struct Refused {
    std::string input;
    std::string message;
};

TEST(ParseChannelUrl, EveryRefusalHasItsMessage) {
    const std::string name100(100, 'a');
    const std::vector<Refused> cases = {
        {"", kEmpty},
        {"   \t\n ", kEmpty},
        {"\u00A0\u2003", kEmpty},
        {"twitch.tv/shroud", kNotAbsolute},
        {"www.twitch.tv/shroud", kNotAbsolute},
        {"//twitch.tv/shroud", kNotAbsolute},
        {"https://", kNotAbsolute},
        {"https:///shroud", kUnsupported},  // the host is "shroud"
        {"https://twitch.tv:99999/shroud", kNotAbsolute},
        {"https://twitch.tv:80a/shroud", kNotAbsolute},
        {"https://[zz]/shroud", kNotAbsolute},
        {"https://twi tch.tv/shroud", kNotAbsolute},
        {"https://twitch%zz.tv/shroud", kNotAbsolute},
        {"1https://twitch.tv/shroud", kNotAbsolute},
        {"ftp://twitch.tv/shroud", kScheme},
        {"file:///home/user/shroud", kScheme},
        {"javascript:alert(1)", kScheme},
        {"twitch.tv:443/shroud", kScheme},
        {"wss://twitch.tv/shroud", kScheme},
        {"https://youtube.com/shroud", kUnsupported},
        {"https://m.twitch.tv/shroud", kUnsupported},
        {"https://clips.twitch.tv/shroud", kUnsupported},
        {"https://www.www.twitch.tv/shroud", kUnsupported},
        {"https://twitch.tv./shroud", kUnsupported},
        {"https://nottwitch.tv/shroud", kUnsupported},
        {"https://kick.com.evil.example/shroud", kUnsupported},
        {"https://127.0.0.1/shroud", kUnsupported},
        {"https://[::1]/shroud", kUnsupported},
        {"https://twitch.tv", kNotHomepage},
        {"https://twitch.tv/", kNotHomepage},
        {"https://twitch.tv?x=1", kNotHomepage},
        {"https://twitch.tv/shroud/videos", kNotHomepage},
        {"https://twitch.tv/shroud/clip/abc", kNotHomepage},
        {"https://twitch.tv/a//b", kNotHomepage},
        {"https://twitch.tv/shroud/..", kNotHomepage},
        {"https://twitch.tv/some name", kBadName},
        {"https://twitch.tv/some%20name", kBadName},
        {"https://twitch.tv/100%", kBadName},
        {"https://twitch.tv/first.last", kBadName},
        {"https://twitch.tv/j\u00F6rg", kBadName},
        {"https://twitch.tv/a+b", kBadName},
        {"https://kick.com/" + name100 + "b", kBadName},
    };
    for (const auto& c : cases) {
        auto r = parse_channel_url(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << c.input;
        EXPECT_EQ(r.error().display(), c.message) << c.input;
    }
}

TEST(ParseChannelUrl, ChannelNameLimitIsOneHundredBytes) {
    const std::string name100(100, 'x');
    auto ok = parse_channel_url("https://kick.com/" + name100);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->channel_name, name100);
    EXPECT_EQ(ok->normalized_url, "https://kick.com/" + name100);
    auto too_long = parse_channel_url("https://kick.com/" + name100 + "x");
    EXPECT_EQ(too_long.error().display(), kBadName);
}

}  // namespace
}  // namespace tarvo
