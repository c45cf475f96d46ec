// Reading FFprobe's answer about a clip's media: the frame-rate parser, rotation, and every
// fallback; real media is measured in the end-to-end tests.
#include "export/clip_media_info.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace tarvo {
namespace {

// Each case pins one outcome of the parser: "1000/1" and "25/0" read as 240, "1/2" as 1, and text
// with nothing usable, such as "" or "x/y", as 30.
TEST(ClipMediaInfo, FrameRates) {
    struct Case {
        const char* text;
        double rate;
    };
    const std::vector<Case> cases = {
        {"30000/1001", 30000.0 / 1001.0}, {"0/0", 1.0},   {"25/0", 240.0},     {"a/25", 25.0},   {"25", 25.0},
        {"60/1", 60.0},  {"1000/1", 240.0}, {"1/2", 1.0},  {"+5e1/2", 25.0},   {"-inf/1", 1.0},  {"INF/1", 240.0},
        {"24/nan", 240.0}, {" 25/1", 1.0},  {"", 30.0},   {"x/y", 30.0},   {"2.5e1/1.0", 25.0},
        {"25/1/2", 25.0}, {".5e2/2", 25.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_frame_rate(c.text), c.rate) << c.text;
    // A NaN numerator comes back as NaN, unlike "0/0", and NaN never compares equal, so it is
    // checked with isnan instead of in the table.
    EXPECT_TRUE(std::isnan(parse_frame_rate("nan/1")));
    // parse_rate_piece gives an empty optional for text it refuses: a leading space, a lone dot,
    // hex and a dangling exponent; "Infinity" is accepted.
    EXPECT_FALSE(parse_rate_piece(" 1"));
    EXPECT_EQ(parse_rate_piece("1."), 1.0);
    EXPECT_EQ(parse_rate_piece(".5"), 0.5);
    EXPECT_FALSE(parse_rate_piece("."));
    EXPECT_FALSE(parse_rate_piece("0x10"));
    EXPECT_FALSE(parse_rate_piece("1e"));
    EXPECT_TRUE(parse_rate_piece("Infinity"));
}

// Past a double's range a rate reads as infinity or 0, as by a plain parse.
TEST(ClipMediaInfo, RatePiecesOutOfRange) {
    // Overflow reads as signed infinity and underflow, however many digits it takes, as 0.
    EXPECT_EQ(parse_rate_piece("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_rate_piece("-1e400"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_rate_piece("1e-400"), 0.0);
    EXPECT_EQ(parse_rate_piece("0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                               "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                               "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                               "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001"),
              0.0);
    // An infinite numerator stays infinite after the division and is capped at 240, as "INF/1" is.
    EXPECT_DOUBLE_EQ(parse_frame_rate("1e400/3"), 240.0);
}

// GTK sets the program's locale from the environment; under a locale that writes a decimal
// comma, "29.97" must still read as 29.97, not 29.
TEST(ClipMediaInfo, RatesReadTheSameUnderACommaLocale) {
    // The process id in the folder name keeps test runs that overlap from sharing one locale
    // folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarvo-locale-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // localedef builds the locale into the private folder, and LOCPATH then makes setlocale look
    // there, so the test needs no installed locale.
    const std::string make = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "no de_DE locale can be made here";
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    // When setlocale fails it returns null, so the decimal point is taken as empty and the
    // expectation fails instead of reading through a null pointer.
    std::string decimal_point = set ? std::localeconv()->decimal_point : "";
    EXPECT_EQ(decimal_point, ",");
    // Both results are taken under the comma locale, and the locale, LOCPATH and folder are put
    // back before any check, so a failing check leaves later tests under "C".
    const double rate = parse_frame_rate("59.94/2");
    const std::optional<double> piece = parse_rate_piece("29.97");
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    EXPECT_DOUBLE_EQ(rate, 29.97);
    EXPECT_EQ(piece, 29.97);
}

// Wraps one stream's text in a whole FFprobe answer; an answer that fails to parse fails the test
// and gives a default ClipMediaInfo.
ClipMediaInfo info(const std::string& stream) {
    auto parsed = parse_clip_media_info(R"({"programs":[],"streams":[)" + stream + "]}");
    EXPECT_TRUE(parsed.ok()) << stream;
    return parsed.ok() ? *parsed : ClipMediaInfo{};
}

TEST(ClipMediaInfo, ReadsTheFirstStreamWithFallbacks) {
    // Only the first stream is read; the second stream's width is ignored.
    EXPECT_EQ(info(R"({"width":1280,"height":720,"avg_frame_rate":"60/1"},{"width":1})"),
              (ClipMediaInfo{1280, 720, 60.0, 0}));
    // A missing field, or a field of the wrong type such as a width of 1280.0, falls back to
    // 1920×1080 at 30 with rotation 0.
    EXPECT_EQ(info(R"({})"), (ClipMediaInfo{1920, 1080, 30.0, 0}));
    EXPECT_EQ(info(R"(17)"), (ClipMediaInfo{1920, 1080, 30.0, 0}));
    EXPECT_EQ(info(R"({"width":1280.0,"height":"720","avg_frame_rate":60})"), (ClipMediaInfo{1920, 1080, 30.0, 0}));
    // A width too large for its type falls back to 1920, while a negative height of -4 is kept as
    // it is.
    EXPECT_EQ(info(R"({"width":18446744073709551615,"height":-4})").width, 1920);
    EXPECT_EQ(info(R"({"width":18446744073709551615,"height":-4})").height, -4);
}

// A string tag is brought into 0–359 (-90 gives 270, 450 gives 90), a number tag reads as 0, and
// side data in the first entry overrides the tag.
TEST(ClipMediaInfo, Rotation) {
    struct Case {
        const char* stream;
        std::int64_t rotation;
    };
    const std::vector<Case> cases = {
        {R"({"tags":{"rotate":"90"}})", 90},
        {R"({"tags":{"rotate":"-90"}})", 270},
        {R"({"tags":{"rotate":"450"}})", 90},
        {R"({"tags":{"rotate":"+45"}})", 45},
        {R"({"tags":{"rotate":90}})", 0},
        {R"({"tags":{"rotate":" 90"},"side_data_list":[{"rotation":180}]})", 180},
        {R"({"tags":{"rotate":"90.0"},"side_data_list":[{"rotation":-90}]})", 270},
        {R"({"side_data_list":[{"other":1},{"rotation":90}]})", 0},
        {R"({"side_data_list":[{"rotation":-720}]})", 0},
        {R"({"side_data_list":[{"rotation":1.5}]})", 0},
        {R"({"tags":{"rotate":"99999999999999999999"}})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(info(c.stream).rotation, c.rotation) << c.stream;
}

// A missing, empty or non-array stream list is an external-process error with this exact text;
// text that is not JSON is a Serialization error.
TEST(ClipMediaInfo, RefusesAnswersWithoutAStream) {
    for (const char* text : {R"({})", R"({"streams":[]})", R"({"streams":{}})", R"([])"}) {
        auto parsed = parse_clip_media_info(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().display(), "External process failed: FFprobe returned no video stream");
    }
    for (const char* text : {"", "not json", "{"}) {
        auto parsed = parse_clip_media_info(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization) << text;
    }
}

TEST(ClipMediaInfo, ProbeArguments) {
    // Asks for the first video stream only, as JSON, with just the fields the parser reads.
    EXPECT_EQ(media_info_probe_arguments("/p/recording/segment_000000.ts"),
              (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=width,height,avg_frame_rate:stream_tags=rotate:stream_side_data=rotation",
                                        "-of", "json", "/p/recording/segment_000000.ts"}));
}

}  // namespace
}  // namespace tarvo
