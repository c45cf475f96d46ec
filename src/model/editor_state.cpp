/*
 * Checks a clip's editor state against fixed ranges and the clip's length, compares states field
 * by field, and pulls text layers inside a clip's length. validate_editor_state checks the
 * transform first, then the layer count, then each layer in list order, stopping at the first
 * failure. fit_text_layers edits timings in place so a layer keeps a positive span ending no later
 * than the clip.
 */
#include "model/editor_state.hpp"

#include "model/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

// Both bounds are inclusive; NaN and infinities never pass.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

bool transform_valid(const ClipEditorState& state) {
    const auto rotation = state.rotation;
    return within(state.crop_x, 0.0, 1.0) && within(state.crop_y, 0.0, 1.0) && within(state.zoom, 1.0, 4.0) &&
           within(state.volume, 0.0, 2.0) && (rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270);
}

// The id must hold more than white space, and text length counts characters, not bytes. Timing is
// half-open: start at least 0, end after start and at most the clip's length, so a 0 ms layer
// fails.
bool layer_valid(const TextLayer& layer, std::int64_t clip_length_ms) {
    return !trim_white_space(layer.id).empty() && count_characters(layer.text) <= kMaxTextLayerCharacters &&
           within(layer.x, 0.0, 1.0) && within(layer.y, 0.0, 1.0) && layer.font_size >= 12 &&
           layer.font_size <= 160 && is_hex_color(layer.color) && is_hex_color(layer.background_color) &&
           within(layer.background_opacity, 0.0, 1.0) && layer.start_ms >= 0 && layer.end_ms > layer.start_ms &&
           layer.end_ms <= clip_length_ms;
}

}  // namespace

Status validate_editor_state(const ClipEditorState& state, std::int64_t clip_length_ms) {
    if (!transform_valid(state)) return AppError::validation("Clip editor transform is invalid");
    if (state.text_layers.size() > kMaxTextLayers) {
        // The number in this message matches kMaxTextLayers.
        return AppError::validation("A clip can contain at most 10 text layers");
    }
    for (const TextLayer& layer : state.text_layers) {
        if (!layer_valid(layer, clip_length_ms)) return AppError::validation("A text layer contains invalid values");
    }
    // An empty Status means success.
    return {};
}

bool is_hex_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The records' own == compares every field, reals with ==.
bool clip_differs(const ClipEditorState& a, const ClipEditorState& b) { return !(a == b); }

bool text_layers_equal(const std::vector<TextLayer>& a, const std::vector<TextLayer>& b) { return a == b; }

void fit_text_layer(TextLayer& layer, std::int64_t clip_length_ms) {
    // Example with length 8000: a layer [-500, 3000) keeps end 3000, then start becomes
    // max(min(-500, 2999), 0) = 0, giving [0, 3000).
    const std::int64_t end = std::max<std::int64_t>(std::min(layer.end_ms, clip_length_ms), 1);
    // Start is clamped after end and against end - 1, so it uses the shortened end and leaves at
    // least 1 ms.
    const std::int64_t start = std::max<std::int64_t>(std::min(layer.start_ms, end - 1), 0);
    layer.start_ms = start;
    layer.end_ms = end;
}

void fit_text_layers(ClipEditorState& state, std::int64_t clip_length_ms) {
    for (TextLayer& layer : state.text_layers) fit_text_layer(layer, clip_length_ms);
}

}  // namespace tarvo
