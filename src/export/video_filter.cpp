/*
 * Builds the comma-joined FFmpeg video filter chain for a clip: an optional rotation, a canvas
 * scale-and-crop, and one drawtext per text layer. canvas_part and text_part each produce one
 * part, build_video_filter orders and joins them, and filter_path_value escapes the font and text
 * paths for both quoting levels of the chain.
 */
#include "export/video_filter.hpp"

#include "export/concat_manifest.hpp"
#include "model/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>

namespace tarvo {

namespace {

// A zoom or crop counts as changed only when it differs from its default by more than machine
// epsilon.
constexpr double kTolerance = std::numeric_limits<double>::epsilon();

struct Canvas {
    int width;
    int height;
};

// Source keeps the input's size, so it has no fixed canvas; the return after the switch covers
// values outside the enum's cases.
std::optional<Canvas> preset_canvas(CanvasPreset preset) {
    switch (preset) {
        case CanvasPreset::Widescreen: return Canvas{1920, 1080};
        case CanvasPreset::Vertical: return Canvas{1080, 1920};
        case CanvasPreset::Square: return Canvas{1080, 1080};
        case CanvasPreset::Source: return std::nullopt;
    }
    return std::nullopt;
}

// A NaN difference counts as unchanged.
bool moved(double value, double from) { return std::abs(value - from) > kTolerance; }

// Every leading # is removed, so "##ff0000" gives "ff0000", ready for FFmpeg's 0x prefix.
std::string without_leading_hashes(std::string_view colour) {
    while (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
    return std::string(colour);
}

std::optional<std::string> canvas_part(const ClipEditorState& state) {
    if (std::optional<Canvas> canvas = preset_canvas(state.canvas_preset)) {
        const int w = canvas->width, h = canvas->height;
        // Scales so the picture covers the canvas (the larger of the two ratios) times zoom,
        // rounded down to even sizes, then crops the canvas at crop_x and crop_y of the overflow.
        // E.g. 1280x720 into 1920x1080 at zoom 1: ratio 1.5 gives 1920x1080 and no overflow.
        return fmt::format(
            "scale='trunc(max({0}/iw,{1}/ih)*iw*{2:.4f}/2)*2':'trunc(max({0}/iw,{1}/ih)*ih*{2:.4f}/2)*2',"
            "crop={0}:{1}:'(iw-ow)*{3:.4f}':'(ih-oh)*{4:.4f}'",
            w, h, state.zoom, state.crop_x, state.crop_y);
    }
    // Without a preset, the picture is left alone at zoom 1 with a centred crop; otherwise the
    // crop window is the scaled size divided back by zoom, which keeps the input's size.
    if (!moved(state.zoom, 1.0) && !moved(state.crop_x, 0.5) && !moved(state.crop_y, 0.5)) return std::nullopt;
    return fmt::format(
        "scale='trunc(iw*{0:.4f}/2)*2':'trunc(ih*{0:.4f}/2)*2',"
        "crop='trunc(iw/{0:.4f}/2)*2':'trunc(ih/{0:.4f}/2)*2':'(iw-ow)*{1:.4f}':'(ih-oh)*{2:.4f}'",
        state.zoom, state.crop_x, state.crop_y);
}

std::string text_part(const TextLayer& layer, const std::filesystem::path& text_file,
                      const std::filesystem::path& font_file, std::int64_t clip_start_ms) {
    // The box is drawn only when background opacity is positive. The window is the layer's times
    // shifted by clip_start_ms, in seconds: 2000 to 5000 ms with a 1000 ms shift gives
    // between(t,3.000,6.000).
    return fmt::format(
        "drawtext=fontfile={}:textfile={}:expansion=none:fontsize={}:fontcolor=0x{}:"
        "x='(w-text_w)*{:.4f}':y='(h-text_h)*{:.4f}':box={}:boxcolor=0x{}@{:.3f}:boxborderw=12:"
        "enable='between(t,{:.3f},{:.3f})'",
        filter_path_value(font_file), filter_path_value(text_file), layer.font_size,
        without_leading_hashes(layer.color), layer.x, layer.y, layer.background_opacity > 0 ? 1 : 0,
        without_leading_hashes(layer.background_color), layer.background_opacity,
        static_cast<double>(layer.start_ms + clip_start_ms) / 1000.0,
        static_cast<double>(layer.end_ms + clip_start_ms) / 1000.0);
}

}  // namespace

std::string filter_path_value(const std::filesystem::path& path) {
    const std::string text = utf8_lossy(path.native());
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        // Backslash, quote and colon each get a backslash for the option-list level before
        // ffmpeg_single_quoted quotes the result for the chain level.
        if (c == '\\' || c == '\'' || c == ':') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return ffmpeg_single_quoted(escaped);
}

std::optional<std::string> build_video_filter(const Clip& clip, const std::vector<std::filesystem::path>& text_files,
                                              const std::filesystem::path& font_file, std::int64_t clip_start_ms) {
    const ClipEditorState& state = clip.editor_state;
    std::vector<std::string> parts;
    // Any rotation other than 90, 180 or 270 adds no part.
    switch (state.rotation) {
        case 90: parts.emplace_back("transpose=clock"); break;
        case 180: parts.emplace_back("hflip,vflip"); break;
        case 270: parts.emplace_back("transpose=cclock"); break;
        default: break;
    }
    if (std::optional<std::string> canvas = canvas_part(state)) parts.push_back(std::move(*canvas));
    // Layers beyond the given text files, and files beyond the layers, are skipped.
    for (std::size_t i = 0; i < state.text_layers.size() && i < text_files.size(); ++i) {
        parts.push_back(text_part(state.text_layers[i], text_files[i], font_file, clip_start_ms));
    }
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace tarvo
