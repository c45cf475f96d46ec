// The editor's filter chain, as a table of states and the exact text each gives, and FFmpeg
// accepting a chain whose paths hold the characters the chain itself uses.
#include "export/video_filter.hpp"

#include "export/concat_manifest.hpp"
#include "export/support/export_media.hpp"
#include "logs_and_paths/file_writes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The machine epsilon of double: 1 + kEps is the next double after 1, and 1 + 2 * kEps the one
// after that, so the zoom rows put the "unchanged" threshold between these two values.
constexpr double kEps = std::numeric_limits<double>::epsilon();
// The table tests never open this font; it only appears, quoted, in the expected drawtext text.
const fs::path kFont = "/fonts/Sans.ttf";

// Builds the expected canvas step: scale so the source covers w×h (the larger of the two ratios),
// times zoom, rounded down to an even size by trunc(x/2)*2, then crop to exactly w×h, placed at
// fractions cx and cy of the spare width and height. With zoom "1.0000" and "0.5000" for both, the
// overflow is cut equally from each side.
std::string canvas(int w, int h, const char* zoom, const char* cx, const char* cy) {
    return fmt::format(
        "scale='trunc(max({0}/iw,{1}/ih)*iw*{2}/2)*2':'trunc(max({0}/iw,{1}/ih)*ih*{2}/2)*2',"
        "crop={0}:{1}:'(iw-ow)*{3}':'(ih-oh)*{4}'",
        w, h, zoom, cx, cy);
}

// build_video_filter takes a whole Clip, so the state is wrapped in an otherwise default one.
Clip with_state(ClipEditorState state) {
    Clip clip;
    clip.editor_state = std::move(state);
    return clip;
}

// The mixed-case colour is expected back unchanged in fontcolor. The text field is not used
// because drawtext reads each layer's text from a file.
TextLayer layer(double opacity = 0.5) {
    TextLayer l;
    l.id = "t";
    l.text = "ignored here";
    l.x = 0.25;
    l.y = 1.0;
    l.font_size = 48;
    l.color = "#FfA0b1";
    l.background_color = "#000000";
    l.background_opacity = opacity;
    l.start_ms = 0;
    l.end_ms = 1500;
    return l;
}

TEST(VideoFilter, TableOfStates) {
    struct Case {
        const char* name;
        ClipEditorState state;
        // std::nullopt means the clip needs no video filter at all.
        std::optional<std::string> chain;
    };
    // Starts from a default state and applies only the change, so each row differs from
    // "untouched" in just what it names.
    auto state = [](auto change) {
        ClipEditorState s;
        change(s);
        return s;
    };
    // Volume and mute give no chain. A NaN zoom counts as unchanged. A zoom just past the
    // threshold still yields a chain, though four decimals print it as 1.0000. Rotation 180 with
    // the default preset adds no canvas step.
    const std::vector<Case> cases = {
        {"untouched", {}, std::nullopt},
        {"audio only", state([](auto& s) { s.volume = 0.3; s.muted = true; }), std::nullopt},
        {"zoom within epsilon", state([](auto& s) { s.zoom = 1 + kEps; }), std::nullopt},
        {"zoom NaN counts as unchanged", state([](auto& s) { s.zoom = std::nan(""); }), std::nullopt},
        {"zoom beyond epsilon", state([](auto& s) { s.zoom = 1 + 2 * kEps; }),
         "scale='trunc(iw*1.0000/2)*2':'trunc(ih*1.0000/2)*2',crop='trunc(iw/1.0000/2)*2':'trunc(ih/1.0000/2)*2':"
         "'(iw-ow)*0.5000':'(ih-oh)*0.5000'"},
        {"source crop", state([](auto& s) { s.zoom = 2.25; s.crop_x = 0; s.crop_y = 1; }),
         "scale='trunc(iw*2.2500/2)*2':'trunc(ih*2.2500/2)*2',crop='trunc(iw/2.2500/2)*2':'trunc(ih/2.2500/2)*2':"
         "'(iw-ow)*0.0000':'(ih-oh)*1.0000'"},
        {"rotate 90 vertical", state([](auto& s) { s.rotation = 90; s.canvas_preset = CanvasPreset::Vertical; }),
         "transpose=clock," + canvas(1080, 1920, "1.0000", "0.5000", "0.5000")},
        {"rotate 180", state([](auto& s) { s.rotation = 180; }), "hflip,vflip"},
        {"rotate 270 widescreen zoomed",
         state([](auto& s) {
             // Rotation 270 maps to transpose=cclock; crop_x 0.25 becomes the "0.2500" horizontal
             // fraction, while the unset crop_y stays at 0.5000.
             s.rotation = 270;
             s.canvas_preset = CanvasPreset::Widescreen;
             s.zoom = 1.5;
             s.crop_x = 0.25;
         }),
         "transpose=cclock," + canvas(1920, 1080, "1.5000", "0.2500", "0.5000")},
        {"square", state([](auto& s) { s.canvas_preset = CanvasPreset::Square; }),
         canvas(1080, 1080, "1.0000", "0.5000", "0.5000")},
    };
    // No text files are given and no time offset is used, so only the state decides the chain.
    for (const auto& c : cases) {
        EXPECT_EQ(build_video_filter(with_state(c.state), {}, kFont), c.chain) << c.name;
    }
}

TEST(VideoFilter, TextLayersReadTheirFilesLiterallyAtClipTimes) {
    ClipEditorState s;
    // Opacities of 0, 1 and the default 0.5 cover both box settings.
    s.text_layers = {layer(0.0), layer(1.0), layer()};
    s.text_layers[1].start_ms = 250;
    // An end of 61001 ms shows that times are written as seconds with three decimals: 61.001.
    s.text_layers[1].end_ms = 61001;
    // The expected fontcolor 0x00ff00 shows that both leading '#' are dropped.
    s.text_layers[1].color = "##00ff00";
    // Three layers, two files: the third is not drawn.
    auto chain = build_video_filter(with_state(s), {"/p/t0.txt", "/p/t1.txt"}, kFont);
    ASSERT_TRUE(chain);
    // Opacity 0 gives box=0 and any other value box=1. x and y are fractions of the free space, so
    // y 1.0 sits on the bottom edge. expansion=none keeps '%' literal.
    EXPECT_EQ(*chain,
              "drawtext=fontfile='/fonts/Sans.ttf':textfile='/p/t0.txt':expansion=none:fontsize=48:"
              "fontcolor=0xFfA0b1:x='(w-text_w)*0.2500':y='(h-text_h)*1.0000':box=0:boxcolor=0x000000@0.000:"
              "boxborderw=12:enable='between(t,0.000,1.500)',"
              "drawtext=fontfile='/fonts/Sans.ttf':textfile='/p/t1.txt':expansion=none:fontsize=48:"
              "fontcolor=0x00ff00:x='(w-text_w)*0.2500':y='(h-text_h)*1.0000':box=1:boxcolor=0x000000@1.000:"
              "boxborderw=12:enable='between(t,0.250,61.001)'");

    // Cut after the filters, the clip begins at 2.5 s of their time: the layers move with it.
    auto shifted = build_video_filter(with_state(s), {"/p/t0.txt", "/p/t1.txt"}, kFont, 2500);
    ASSERT_TRUE(shifted);
    // The 2500 ms offset adds 2.5 s to both ends: 0 to 1.5 becomes 2.5 to 4.0, and 0.25 to 61.001
    // becomes 2.75 to 63.501.
    EXPECT_NE(shifted->find("enable='between(t,2.500,4.000)',"), std::string::npos) << *shifted;
    EXPECT_NE(shifted->find("enable='between(t,2.750,63.501)'"), std::string::npos) << *shifted;
}

TEST(VideoFilter, PathsAreEscapedForBothParsersOfTheChain) {
    // The path is wrapped in single quotes; a space needs nothing more.
    EXPECT_EQ(filter_path_value("/a/b c/t.txt"), "'/a/b c/t.txt'");
    // The apostrophe becomes \'\'' and the colon and backslash each gain a leading backslash, so
    // the path survives both the quote parsing and the option parsing.
    EXPECT_EQ(filter_path_value("/It's:odd\\/t.txt"), "'/It\\'\\''s\\:odd\\\\/t.txt'");
}

// FFmpeg draws from a text file and a font whose folders hold a quote, a colon, a comma, a
// bracket and a backslash, and draws the text literally ("%{...}" and "%" unexpanded).
TEST(VideoFilter, FfmpegAcceptsAChainWithAwkwardPaths) {
    testing::ScratchFolder scratch;
    // The folder name holds a quote, a colon, brackets, a comma and a backslash, all of which mean
    // something in a filter chain.
    const fs::path dir = scratch.path() / "It's a: [test], \\ folder";
    fs::create_directories(dir);
    const fs::path text = dir / "text-0.txt";
    ASSERT_TRUE(write_whole_file(text, "50% off %{localtime} it's").ok());
    const fs::path font = dir / "font.ttf";
    // The copied font needs DejaVuSans installed at this system path.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", font);

    ClipEditorState s;
    // Rotation 90 puts transpose before drawtext, so the chain has several comma-joined filters
    // and an unescaped comma in a path would split it.
    s.rotation = 90;
    s.text_layers = {layer(1.0)};
    auto chain = build_video_filter(with_state(s), {text}, font);
    ASSERT_TRUE(chain);
    // A 0.5 s lavfi colour source is sent to the null muxer, so only parsing and running the chain
    // matter; the test passes if run_checked does not throw.
    EXPECT_NO_THROW(testing::run_checked(
        "ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=black:size=320x180:rate=10", "-t", "0.5",
                   "-vf", *chain, "-f", "null", "-"}));
}

// "%" in user text is an ordinary character: "50% off" is drawn, not swallowed by the
// expansion of drawtext's own sequences.
TEST(VideoFilter, UserTextWithPercentIsDrawn) {
    testing::ScratchFolder scratch;
    const fs::path text = scratch.path() / "text-0.txt";
    ASSERT_TRUE(write_whole_file(text, "50% off").ok());
    ClipEditorState s;
    // Opacity 0 turns the box off, so only the white text is lit on the black frame. The end of
    // 5000 ms covers the first frame, at t = 0.
    s.text_layers = {layer(0.0)};
    s.text_layers[0].color = "#FFFFFF";
    s.text_layers[0].end_ms = 5000;
    auto chain = build_video_filter(with_state(s), {text}, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_TRUE(chain);
    const std::string gray = testing::run_checked(
        "ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=black:size=320x180:rate=10", "-vf", *chain,
                   "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    // One gray frame is one byte per pixel: 320 × 180 = 57600 bytes.
    ASSERT_EQ(gray.size(), 320u * 180u);
    // The cast is needed because char may be signed, and bytes above 127 would then compare as
    // negative.
    const auto lit = std::count_if(gray.begin(), gray.end(), [](char c) { return static_cast<unsigned char>(c) > 128; });
    // More than 200 bright pixels means glyphs were drawn rather than an empty string.
    EXPECT_GT(lit, 200);
}

}  // namespace
}  // namespace tarvo
