/*
 * Tests reading stream parameters from MPEG-TS segment files: stream types, frame size, sample
 * rate and channels. It also tests the rule that decides whether several segments' parameters
 * agree. Real segments come from testing::generated_source and are compared against
 * testing::probe_media, which runs ffprobe, so these cases need ffprobe on the PATH. A raw H.264
 * sequence parameter set is also parsed directly. stream_parameters_agree is exercised over lists
 * that mix full, partial and missing values.
 */
#include "master/segment_stream_parameters.hpp"

#include "master/support/master_fixture.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::SourceSpec;

// The parameters read from the MPEG-TS headers agree with what FFprobe reports, for the
// sizes a stream may have, odd-looking ones (cropped from 16-pixel blocks) included.
TEST(SegmentStreamParameters, ReadFromRealStreams) {
    // audio_type is the expected MPEG-TS stream type byte for the audio, or 0 when the source has
    // none. A sample_rate of 0 marks cases where no rate is expected to be read.
    struct Case {
        SourceSpec spec;
        std::uint8_t audio_type;
        std::int64_t sample_rate;
    };
    // The 482 by 270 case has a width that is not a multiple of 16, so the reader must apply the
    // cropping rather than report the coded size.
    for (const Case& c : std::vector<Case>{
             {{.width = 320, .height = 180, .seconds = 2}, kStreamTypeAacAdts, 48000},
             {{.width = 482, .height = 270, .seconds = 2}, kStreamTypeAacAdts, 48000},
             {{.width = 1280, .height = 720, .seconds = 2}, kStreamTypeAacAdts, 48000},
             {{.width = 320, .height = 180, .audio = "mp3", .seconds = 2}, 0x03, 0},
             {{.width = 320, .height = 180, .audio = "none", .seconds = 2}, 0, 0},
         }) {
        const auto source = testing::generated_source(c.spec);
        const auto parameters = read_segment_stream_parameters(source);
        ASSERT_TRUE(parameters.has_value()) << source;
        const auto probed = testing::probe_media(source);
        // Every generated source is H.264, so the video type is fixed across cases. Width and
        // height come from ffprobe rather than the spec, so the comparison is against what a
        // decoder reports.
        EXPECT_EQ(parameters->video_stream_type, kStreamTypeH264) << source;
        EXPECT_EQ(parameters->width, probed.width) << source;
        EXPECT_EQ(parameters->height, probed.height) << source;
        EXPECT_EQ(parameters->audio_stream_type, c.audio_type) << source;
        EXPECT_EQ(parameters->sample_rate, c.sample_rate) << source;
        // Channels are only checked for AAC sources, where one channel is expected.
        if (c.audio_type == kStreamTypeAacAdts) {
            EXPECT_EQ(parameters->channels, 1) << source;
        }
    }
}

// A missing file, 5000 bytes of text and an empty file must each give nullopt rather than default
// values.
TEST(SegmentStreamParameters, NotAStream) {
    testing::TempDir dir("tarvo-ts");
    EXPECT_FALSE(read_segment_stream_parameters(dir / "missing.ts").has_value());
    testing::write_script(dir / "text.ts", std::string(5000, 'x'));
    EXPECT_FALSE(read_segment_stream_parameters(dir / "text.ts").has_value());
    testing::write_script(dir / "empty.ts", "");
    EXPECT_FALSE(read_segment_stream_parameters(dir / "empty.ts").has_value());
}

TEST(SegmentStreamParameters, ASequenceParameterSetWithCroppingAndEmulationPrevention) {
    // High profile, 1920 x 1080 (1088 coded, cropped by 8 rows), as encoders write it.
    const std::vector<std::uint8_t> sps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27,
                                           0xE5, 0xC0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                                           0x03, 0x00, 0xF0, 0x3C, 0x60, 0xC6, 0x58};
    // The expected size is the cropped one, so the parser must both apply the cropping and handle
    // the emulation-prevention bytes named in the test.
    const auto size = parse_h264_sps_frame_size(sps);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 1920);
    EXPECT_EQ(size->height, 1080);
    // A two-byte input is too short to hold the size fields. An input that differs from the valid
    // header only in its first byte must also be rejected.
    EXPECT_FALSE(parse_h264_sps_frame_size(std::vector<std::uint8_t>{0x67, 0x64}).has_value());
    EXPECT_FALSE(parse_h264_sps_frame_size(std::vector<std::uint8_t>{0x68, 0x64, 0x00, 0x28}).has_value());
}

TEST(SegmentStreamParameters, AgreementAcrossSegments) {
    const SegmentStreamParameters p720{kStreamTypeH264, kStreamTypeAacAdts, 1280, 720, 48000, 2};
    // Builds a copy of the 720p reference with one change applied, wrapped in optional to match
    // the list's element type.
    auto with = [&](auto change) {
        SegmentStreamParameters p = p720;
        change(p);
        return std::optional<SegmentStreamParameters>(p);
    };
    using List = std::vector<std::optional<SegmentStreamParameters>>;
    EXPECT_TRUE(stream_parameters_agree(List{p720, p720, p720}));
    // An empty list counts as agreeing.
    EXPECT_TRUE(stream_parameters_agree(List{}));
    EXPECT_FALSE(stream_parameters_agree(List{p720, with([](auto& p) { p.width = 1920; p.height = 1080; })}));
    EXPECT_FALSE(stream_parameters_agree(List{p720, with([](auto& p) { p.sample_rate = 44100; })}));
    EXPECT_FALSE(stream_parameters_agree(List{p720, with([](auto& p) { p.channels = 1; })}));
    EXPECT_FALSE(stream_parameters_agree(List{p720, with([](auto& p) { p.video_stream_type = 0x24; })}));
    EXPECT_FALSE(stream_parameters_agree(List{p720, with([](auto& p) { p.audio_stream_type = 0; })}));
    // A segment whose parameters could not be read makes the whole list disagree.
    EXPECT_FALSE(stream_parameters_agree(List{p720, std::nullopt}));
    // A short last segment without an audio frame says nothing about the audio: no conflict,
    // but a later segment must still match the first known value.
    const auto no_audio_frame = with([](auto& p) { p.sample_rate = 0; p.channels = 0; });
    EXPECT_TRUE(stream_parameters_agree(List{p720, no_audio_frame}));
    EXPECT_TRUE(stream_parameters_agree(List{no_audio_frame, p720}));
    // A sample rate and channel count of 0 are treated as unknown and skipped. The reference value
    // comes from the first segment that has one, so 48000 from the second entry conflicts with
    // 44100 in the third.
    EXPECT_FALSE(stream_parameters_agree(List{no_audio_frame, p720, with([](auto& p) { p.sample_rate = 44100; })}));
}

}  // namespace
}  // namespace tarvo
