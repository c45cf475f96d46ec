/*
 * Tests the checks on a finished master recording. read_master_probe turns FFprobe's JSON answer
 * into facts. judge_master_file weighs those facts together with the exit status, the file size
 * and a SourceCoverage, which coverage_of builds from segment durations. The table-driven cases
 * use hand-written JSON, while MasterProbeFiles runs the real ffmpeg and ffprobe tools on files it
 * generates. The last test removes ffprobe from reach and checks that both probing entry points
 * name it as the missing dependency.
 */
#include "master/master_probe.hpp"

#include "master/support/master_fixture.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::MasterFixture;

// Splices already-serialized JSON text for the streams and format members into one top-level
// object, so callers must pass valid JSON fragments rather than plain strings.
std::string probe_answer(const std::string& streams, const std::string& format) {
    return R"({"streams":)" + streams + R"(,"format":)" + format + "}";
}

const std::string kH264 = R"({"codec_type":"video","codec_name":"h264"})";
const std::string kAac = R"({"codec_type":"audio","codec_name":"aac"})";
const std::string kTenSeconds = R"({"duration":"10.000000"})";
// Every structural rejection shares this one message; only a recording that is too short gets its
// own wording with the two durations.
const std::string kNotValid = "External process failed: FFprobe could not validate the H.264/AAC full recording";

TEST(MasterValidation, VerdictOnWhatFfprobeSays) {
    struct Case {
        std::string name;
        std::string answer;
        bool exit_ok;
        std::uintmax_t size;
        SourceCoverage sources;
        // A non-empty value is the exact display text of the expected error.
        std::string expected;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"h264 and aac", probe_answer("[" + kH264 + "," + kAac + "]", kTenSeconds), true, 100, {10000, 20}, ""},
        {"h264 without audio", probe_answer("[" + kH264 + "]", kTenSeconds), true, 100, {10000, 20}, ""},
        {"mp3 audio", probe_answer("[" + kH264 + R"(,{"codec_type":"audio","codec_name":"mp3"}])", kTenSeconds), true,
         100, {10000, 20}, kNotValid},
        {"two audio streams, one not aac",
         probe_answer("[" + kH264 + "," + kAac + R"(,{"codec_type":"audio","codec_name":"ac3"}])", kTenSeconds), true,
         100, {10000, 20}, kNotValid},
        {"hevc", probe_answer(R"([{"codec_type":"video","codec_name":"hevc"},)" + kAac + "]", kTenSeconds), true, 100,
         {10000, 20}, kNotValid},
        {"no stream list", R"({"format":{"duration":"10.0"}})", true, 100, {10000, 20}, kNotValid},
        {"streams not an array", probe_answer("{}", kTenSeconds), true, 100, {10000, 20}, kNotValid},
        {"codec case differs", probe_answer(R"([{"codec_type":"video","codec_name":"H264"}])", kTenSeconds), true, 100,
         {10000, 20}, kNotValid},
        {"duration missing", probe_answer("[" + kH264 + "]", "{}"), true, 100, {0, 0}, kNotValid},
        {"duration not a number", probe_answer("[" + kH264 + "]", R"({"duration":"N/A"})"), true, 100, {0, 0}, kNotValid},
        {"duration a JSON number", probe_answer("[" + kH264 + "]", R"({"duration":10.0})"), true, 100, {0, 0}, kNotValid},
        {"duration zero", probe_answer("[" + kH264 + "]", R"({"duration":"0.000"})"), true, 100, {0, 0}, kNotValid},
        {"zero bytes", probe_answer("[" + kH264 + "]", kTenSeconds), true, 0, {10000, 20}, kNotValid},
        {"ffprobe failed", probe_answer("[" + kH264 + "]", kTenSeconds), false, 100, {10000, 20}, kNotValid},
        // Coverage: the sum less the margin.
        {"short within the margin", probe_answer("[" + kH264 + "]", R"({"duration":"9.980"})"), true, 100,
         {10000, 20}, ""},
        {"short beyond the margin", probe_answer("[" + kH264 + "]", R"({"duration":"9.979"})"), true, 100,
         {10000, 20}, "The full recording is shorter than its source segments (9.979 s of 10.000 s)"},
        // Ten minutes of 2 s segments less one: within 1 %, yet a segment is missing.
        {"ten minutes less a segment", probe_answer("[" + kH264 + "]", R"({"duration":"598.022"})"), true, 100,
         coverage_of(std::vector<std::int64_t>(300, 2000)),
         "The full recording is shorter than its source segments (598.022 s of 600.000 s)"},
        {"ten minutes intact", probe_answer("[" + kH264 + "]", R"({"duration":"599.001"})"), true, 100,
         coverage_of(std::vector<std::int64_t>(300, 2000)), ""},
    };
    for (const Case& c : cases) {
        auto facts = read_master_probe(c.answer);
        // Parsing succeeds even for answers with no stream list or no duration, so those cases are
        // rejected by the verdict and not by the reader.
        ASSERT_TRUE(facts.ok()) << c.name;
        const Status verdict = judge_master_file(*facts, c.exit_ok, c.size, c.sources);
        // An ok verdict maps to the empty string, so a single comparison covers both passing and
        // failing cases.
        EXPECT_EQ(verdict.ok() ? "" : verdict.error().display(), c.expected) << c.name;
    }
}

// A few tens of milliseconds per segment, never half the shortest segment.
TEST(MasterValidation, CoverageMargin) {
    struct Case {
        std::vector<std::int64_t> durations;
        SourceCoverage expected;
    };
    // The cases fit a margin of 20 ms per segment capped at half the shortest segment. For
    // example, {6000, 30, 6000} gives min(60, 15) = 15, and 300 segments of 2000 ms give min(6000,
    // 1000) = 1000.
    const std::vector<Case> cases = {
        {{}, {0, 0}},
        {{2000}, {2000, 20}},
        {{2000, 2000, 2000}, {6000, 60}},
        {std::vector<std::int64_t>(300, 2000), {600000, 1000}},
        {{6000, 6000, 400, 6000}, {18400, 80}},
        {{6000, 30, 6000}, {12030, 15}},
    };
    for (const Case& c : cases) {
        const SourceCoverage got = coverage_of(c.durations);
        EXPECT_EQ(got.duration_ms, c.expected.duration_ms) << c.durations.size();
        EXPECT_EQ(got.margin_ms, c.expected.margin_ms) << c.durations.size();
    }
}

TEST(MasterValidation, AnswerThatIsNotJsonIsASerializationError) {
    auto facts = read_master_probe("[cli] not json");
    ASSERT_FALSE(facts.ok());
    EXPECT_EQ(facts.error().kind(), ErrorKind::Serialization);
    // rfind with a start position of 0 can only match at the front, so this checks that the text
    // begins with the prefix.
    EXPECT_EQ(facts.error().display().rfind("Serialization error: ", 0), 0u);
}

class MasterProbeFiles : public MasterFixture {
protected:
    // Remuxes a generated source into an MP4 of the given length.
    std::filesystem::path mp4_from(const testing::SourceSpec& spec, const std::string& name, int seconds) {
        // The output lands in the fixture's directory. With -c copy the streams are remuxed
        // without re-encoding, and -t cuts the result to the requested length.
        const auto out = dir_.path() / name;
        testing::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                              testing::generated_source(spec).string(), "-t", std::to_string(seconds), "-c", "copy",
                              out.string()});
        return out;
    }
    const ToolPaths tools_;
};

TEST_F(MasterProbeFiles, RealFilesThroughFfprobe) {
    const auto good = mp4_from({}, "good.mp4", 6);
    // The 6 s file is judged against 6000 ms of sources with a 60 ms margin, so it passes.
    EXPECT_TRUE(run(validate_master_file(good, tools_, {6000, 60})).ok());
    // Missing most of the 12 s it was supposedly made from.
    const Status short_file = run(validate_master_file(good, tools_, {12000, 120}));
    ASSERT_FALSE(short_file.ok());
    EXPECT_EQ(short_file.error().kind(), ErrorKind::Validation);

    // Only the audio codec differs from the good source, so the rejection comes from the non-AAC
    // audio stream.
    const auto mp3 = mp4_from({.audio = "mp3"}, "mp3.mp4", 4);
    EXPECT_EQ(run(validate_master_file(mp3, tools_, {4000, 40})).error().display(), kNotValid);

    const auto empty = dir_.path() / "empty.mp4";
    testing::write_script(empty, "");
    // A zero-length file with empty coverage must still fail; the shortness check is not what
    // rejects it.
    EXPECT_EQ(run(validate_master_file(empty, tools_, {})).error().display(), kNotValid);

    // A file FFprobe cannot read at all prints "{}" (or nothing JSON): never a pass.
    const Status missing = run(validate_master_file(dir_.path() / "missing.mp4", tools_, {}));
    ASSERT_FALSE(missing.ok());
}

TEST_F(MasterProbeFiles, FrameSizeOfTheFirstSegment) {
    const auto project = record({.width = 480, .height = 270, .seconds = 6});
    // The first segment carries the frame size of the recording made just above.
    auto size = run(probe_master_frame_size(tools_, project.recording_dir() / "segment_000000.ts"));
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (FrameSize{480, 270}));
    // Not a media file: FFprobe prints nothing, the size is the default.
    const auto junk = dir_.path() / "junk.ts";
    testing::write_script(junk, "not media");
    // The call still succeeds for a non-media file and falls back to 1920x1080.
    EXPECT_EQ(*run(probe_master_frame_size(tools_, junk)), (FrameSize{1920, 1080}));
}

TEST_F(MasterProbeFiles, MissingFfprobeIsNamed) {
    ::setenv("TARVO_FFPROBE_PATH", "/nonexistent/ffprobe", 1);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    const Status validated = run(validate_master_file(dir_.path() / "x.mp4", tools_, {}));
    auto size = run(probe_master_frame_size(tools_, dir_.path() / "x.ts"));
    ::setenv("PATH", saved.c_str(), 1);
    ::unsetenv("TARVO_FFPROBE_PATH");
    EXPECT_EQ(validated.error().display(), "Required dependency is missing: ffprobe");
    EXPECT_EQ(size.error().display(), "Required dependency is missing: ffprobe");
}

}  // namespace
}  // namespace tarvo
