/*
 * Tests what drives FFmpeg when segments are joined into one MP4. master_ffmpeg_arguments builds
 * the whole argument list around a concat list, either copying the streams or re-encoding them
 * through master_scale_filter. parse_probed_frame_size turns an FFprobe "WxH" answer into an even
 * frame size with a 1920 x 1080 fallback, and parse_decimal_i64 reads one signed decimal integer
 * strictly.
 */
#include "master/master_command_lines.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvo {
namespace {

using Strings = std::vector<std::string>;

// The 14 leading arguments: the concat list path sits at index 9, and "-vf", when present, follows
// at 14.
const Strings kHead = {"-hide_banner", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0",
                       "-i", "/p/temp/master-1.ffconcat", "-map", "0:v:0?", "-map", "0:a:0?"};
// The 8 closing arguments: progress goes to standard output as key=value lines, and the output
// path comes last.
const Strings kTail = {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats",
                       "-truncate", "0",         "/p/temp/master-1.partial.mp4"};

Strings joined(std::initializer_list<Strings> parts) {
    Strings all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(MasterCommandLines, StreamCopyAndReencodeInOrder) {
    const Strings copy = master_ffmpeg_arguments("/p/temp/master-1.ffconcat", "/p/temp/master-1.partial.mp4", true,
                                                 std::nullopt);
    EXPECT_EQ(copy, joined({kHead, {"-c", "copy", "-avoid_negative_ts", "make_zero"}, kTail}));
    // 14 + 4 + 8 = 26 arguments.
    EXPECT_EQ(copy.size(), 26u);

    const Strings reencode = master_ffmpeg_arguments("/p/temp/master-1.ffconcat", "/p/temp/master-1.partial.mp4",
                                                     false, FrameSize{1280, 720});
    const Strings codecs = {"-c:v", "libx264", "-preset", "medium", "-crf", "20",
                            "-c:a", "aac",     "-b:a",    "192k",   "-ar",  "48000"};
    const std::string filter =
        "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,format=yuv420p";
    EXPECT_EQ(reencode, joined({kHead, {"-vf", filter}, codecs, kTail}));
    // 14 + 2 + 12 + 8 = 36 arguments.
    EXPECT_EQ(reencode.size(), 36u);

    // Without a probed size the frame is 1920 x 1080.
    const Strings unsized = master_ffmpeg_arguments("/m", "/o", false, std::nullopt);
    // Index 15 is the value after "-vf".
    EXPECT_EQ(unsized[15], master_scale_filter(FrameSize{1920, 1080}));
}

// Arguments are separate strings, not a shell line, so each path stays one unquoted entry.
TEST(MasterCommandLines, PathsWithSpacesAndQuotesStayOneArgument) {
    const Strings args = master_ffmpeg_arguments("/a b/it's.ffconcat", "/a b/out put.mp4", true, std::nullopt);
    EXPECT_EQ(args[9], "/a b/it's.ffconcat");
    EXPECT_EQ(args.back(), "/a b/out put.mp4");
}

TEST(MasterCommandLines, ProbedFrameSize) {
    struct Case {
        std::string printed;
        FrameSize expected;
    };
    // The answer is split at each "x". A piece that does not parse is skipped and the next moves
    // up, so "N/Ax720" gives width 720 and the default height 1080, and pieces past the second are
    // ignored. Each side is then raised to at least 2 and rounded down to even: 1279 gives 1278, 3
    // gives 2.
    for (const Case& c : std::vector<Case>{
             {"1280x720\n", {1280, 720}},
             {"", {1920, 1080}},                 // FFprobe failed on the segment
             {"  \n", {1920, 1080}},
             {"0x1", {2, 2}},                    // raised to at least 2
             {"-5x-7", {2, 2}},
             {"1279x719", {1278, 718}},          // libx264 refuses odd sizes: rounded down
             {"3x3", {2, 2}},
             {"N/Ax720", {720, 1080}},           // an unreadable piece is skipped
             {"+640x+360", {640, 360}},
             {"1280x", {1280, 1080}},
             {"1280x720x999", {1280, 720}},
             {"x480", {480, 1080}},
             {"99999999999999999999x720", {720, 1080}},  // out of range: skipped
         }) {
        EXPECT_EQ(parse_probed_frame_size(c.printed), c.expected) << "\"" << c.printed << "\"";
    }
}

TEST(MasterCommandLines, DecimalIntegers) {
    EXPECT_EQ(parse_decimal_i64("0"), 0);
    EXPECT_EQ(parse_decimal_i64("+42"), 42);
    EXPECT_EQ(parse_decimal_i64("-42"), -42);
    EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_decimal_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // Only an optional sign and digits within the signed 64-bit range pass; surrounding spaces,
    // one past the maximum, hex and exponent forms give no value.
    for (const char* bad : {"", "+", "-", "N/A", "1.5", " 1", "1 ", "9223372036854775808", "0x10", "1e3"}) {
        EXPECT_FALSE(parse_decimal_i64(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tarvo
