// Rules on a clip's editor state: validation against the clip's length, the equality
// that decides whether an edit changed the clip's media, and fitting text layers to a
// trimmed clip. The types themselves are in records.hpp.
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvo {

inline constexpr std::size_t kMaxTextLayers = 10;
inline constexpr std::size_t kMaxTextLayerCharacters = 500;

// Succeeds, or fails with the first of, in this order: "Clip editor transform is
// invalid", "A clip can contain at most 10 text layers", "A text layer contains
// invalid values".
Status validate_editor_state(const ClipEditorState& state, std::int64_t clip_length_ms);

// "#" and six ASCII hexadecimal digits, exactly seven bytes.
bool is_hex_color(std::string_view text);

// True when any field differs; reals compare with ==, so 0.0 equals -0.0.
bool clip_differs(const ClipEditorState& a, const ClipEditorState& b);

// Pairwise by position; lists of different lengths are not equal.
bool text_layers_equal(const std::vector<TextLayer>& a, const std::vector<TextLayer>& b);

// Keeps the layer within [0, clip_length_ms] with at least 1 ms of length; never
// removes it. With a length of 8000, [2000, 12000) becomes [2000, 8000) and
// [9000, 12000) becomes [7999, 8000).
void fit_text_layer(TextLayer& layer, std::int64_t clip_length_ms);
void fit_text_layers(ClipEditorState& state, std::int64_t clip_length_ms);

}  // namespace tarvo
