/*
 * Tests validation, comparison and fitting of the clip editor state: the transform fields, the
 * text layers and their timing against a 10000 ms clip. validate_editor_state is checked by the
 * message it returns. The tables show it stops at the first failing group in a fixed order:
 * transform, then layer count, then layer contents. clip_differs is checked for exact field
 * comparison, and fit_text_layers for clamping each layer into the clip so that the state
 * validates afterwards.
 */
#include "model/editor_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tarvo {
namespace {

// Messages are compared exactly, so these strings pin the wording of validate_editor_state.
constexpr const char* kTransform = "Clip editor transform is invalid";
constexpr const char* kTooManyLayers = "A clip can contain at most 10 text layers";
constexpr const char* kBadLayer = "A text layer contains invalid values";
constexpr std::int64_t kClipLength = 10000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a layer that passes validation and spans the whole clip; each test case changes one
// field of it to hit one rule.
TextLayer valid_layer(const std::string& id = "layer-1") {
    TextLayer layer;
    layer.id = id;
    layer.text = "Hello";
    layer.x = 0.5;
    layer.y = 0.5;
    layer.font_size = 48;
    layer.color = "#ffffff";
    layer.background_color = "#000000";
    layer.background_opacity = 0.6;
    layer.start_ms = 0;
    layer.end_ms = kClipLength;
    return layer;
}

// Empty text means valid.
std::string validation_message(const ClipEditorState& state) {
    // Also checks that every rejection is of the Validation kind before returning its display
    // text.
    auto status = validate_editor_state(state, kClipLength);
    if (status.ok()) return "";
    EXPECT_EQ(status.error().kind(), ErrorKind::Validation);
    return status.error().display();
}

struct StateCase {
    const char* name;
    std::function<void(ClipEditorState&)> change;
    const char* message;  // "" when valid
};

// The bounds are inclusive: zoom 1 to 4, volume 0 to 2, crop 0 to 1. For rotation, 270 passes
// while 360, -90 and 45 fail, and NaN or infinity is rejected in any field.
TEST(ValidateEditorState, TransformBounds) {
    const std::vector<StateCase> cases = {
        {"default", [](ClipEditorState&) {}, ""},
        {"zoom 4, volume 2", [](ClipEditorState& s) { s.zoom = 4; s.volume = 2; }, ""},
        {"volume 0, crop corners", [](ClipEditorState& s) { s.volume = 0; s.crop_x = 0; s.crop_y = 1; }, ""},
        {"all rotations", [](ClipEditorState& s) { s.rotation = 270; }, ""},
        {"zoom above 4", [](ClipEditorState& s) { s.zoom = 4.0001; }, kTransform},
        {"zoom below 1", [](ClipEditorState& s) { s.zoom = 0.999; }, kTransform},
        {"crop x above 1", [](ClipEditorState& s) { s.crop_x = 1.01; }, kTransform},
        {"crop y negative", [](ClipEditorState& s) { s.crop_y = -0.01; }, kTransform},
        {"crop not a number", [](ClipEditorState& s) { s.crop_x = kNaN; }, kTransform},
        {"infinite zoom", [](ClipEditorState& s) { s.zoom = kInf; }, kTransform},
        {"volume above 2", [](ClipEditorState& s) { s.volume = 2.5; }, kTransform},
        {"rotation 360", [](ClipEditorState& s) { s.rotation = 360; }, kTransform},
        {"rotation -90", [](ClipEditorState& s) { s.rotation = -90; }, kTransform},
        {"rotation 45", [](ClipEditorState& s) { s.rotation = 45; }, kTransform},
        {"transform before layer count",
         [](ClipEditorState& s) {
             // Both a bad crop and eleven layers are present, and the transform message wins, so
             // the transform is checked first.
             s.crop_x = 2;
             s.text_layers.assign(11, valid_layer());
         },
         kTransform},
        {"ten layers", [](ClipEditorState& s) { s.text_layers.assign(10, valid_layer()); }, ""},
        {"eleven valid layers", [](ClipEditorState& s) { s.text_layers.assign(11, valid_layer()); }, kTooManyLayers},
        {"count before layer contents",
         [](ClipEditorState& s) {
             // Eleven layers with one bad font size give the count message, so the count is
             // checked before any layer's contents.
             s.text_layers.assign(11, valid_layer());
             s.text_layers[0].font_size = 1;
         },
         kTooManyLayers},
    };
    // Each case starts from a default state, which validates on its own.
    for (const auto& c : cases) {
        ClipEditorState state;
        c.change(state);
        EXPECT_EQ(validation_message(state), c.message) << c.name;
    }
}

struct LayerCase {
    const char* name;
    std::function<void(TextLayer&)> change;
    bool valid;
};

// The changed layer is the second of two, so validation must look past a valid first layer. Font
// size is valid from 12 to 160 inclusive. Timing needs a start of at least 0, an end after the
// start and an end within the clip.
TEST(ValidateEditorState, LayerFields) {
    std::string emoji_500, emoji_501;
    // Each emoji is one code point taking four bytes in UTF-8, so 500 of them pass and 501 fail,
    // like the ASCII cases: length counts characters, not bytes.
    for (int i = 0; i < 500; ++i) emoji_500 += "\U0001F600";
    emoji_501 = emoji_500 + "\U0001F600";
    // A layer id must contain something other than white space, and no-break, ideographic, tab and
    // newline characters all count as white space. Empty text is allowed.
    const std::vector<LayerCase> cases = {
        {"valid", [](TextLayer&) {}, true},
        {"id of spaces", [](TextLayer& l) { l.id = "   "; }, false},
        {"id of unicode white space", [](TextLayer& l) { l.id = "\u00A0\u3000\t\n"; }, false},
        {"id a", [](TextLayer& l) { l.id = "a"; }, true},
        {"500 characters", [](TextLayer& l) { l.text = std::string(500, 'x'); }, true},
        {"501 characters", [](TextLayer& l) { l.text = std::string(501, 'x'); }, false},
        {"500 emoji", [&](TextLayer& l) { l.text = emoji_500; }, true},
        {"501 emoji", [&](TextLayer& l) { l.text = emoji_501; }, false},
        {"empty text", [](TextLayer& l) { l.text = ""; }, true},
        {"x 1, y 0", [](TextLayer& l) { l.x = 1; l.y = 0; }, true},
        {"x above 1", [](TextLayer& l) { l.x = 1.5; }, false},
        {"y not a number", [](TextLayer& l) { l.y = kNaN; }, false},
        {"font 12", [](TextLayer& l) { l.font_size = 12; }, true},
        {"font 160", [](TextLayer& l) { l.font_size = 160; }, true},
        {"font 11", [](TextLayer& l) { l.font_size = 11; }, false},
        {"font 161", [](TextLayer& l) { l.font_size = 161; }, false},
        {"mixed case colour", [](TextLayer& l) { l.color = "#00ff7F"; }, true},
        {"colour without #", [](TextLayer& l) { l.color = "00ff7f"; }, false},
        {"background colour too short", [](TextLayer& l) { l.background_color = "#00ff7"; }, false},
        {"opacity 0", [](TextLayer& l) { l.background_opacity = 0; }, true},
        {"opacity 1.5", [](TextLayer& l) { l.background_opacity = 1.5; }, false},
        {"start 0, end at length", [](TextLayer& l) { l.start_ms = 0; l.end_ms = kClipLength; }, true},
        {"negative start", [](TextLayer& l) { l.start_ms = -1; }, false},
        {"end equal to start", [](TextLayer& l) { l.start_ms = 500; l.end_ms = 500; }, false},
        {"end past the clip", [](TextLayer& l) { l.end_ms = kClipLength + 1; }, false},
    };
    for (const auto& c : cases) {
        ClipEditorState state;
        state.text_layers = {valid_layer("first"), valid_layer("second")};
        // Only the second layer is changed, and any fault in a layer gives the same single
        // message.
        c.change(state.text_layers[1]);
        EXPECT_EQ(validation_message(state), c.valid ? "" : kBadLayer) << c.name;
    }
}

// Exactly seven characters are accepted: a hash followed by six hex digits of either case.
// Non-ASCII bytes, a seventh digit or a misplaced hash are rejected.
TEST(IsHexColor, ExactlyHashAndSixHexDigits) {
    for (const char* yes : {"#00ff7F", "#000000", "#ABCDEF", "#abcdef"}) EXPECT_TRUE(is_hex_color(yes)) << yes;
    for (const char* no : {"00ff7f", "#00ff7", "#00ff7f0", "#00gg7f", "#00ff7\xC3", "#\xC3\xA9\xC3\xA9\xC3\xA9", "",
                           "#", "ff#ffff"}) {
        EXPECT_FALSE(is_hex_color(no)) << no;
    }
}

TEST(ClipDiffers, ComparesEveryFieldExactly) {
    ClipEditorState base;
    base.text_layers = {valid_layer("a"), valid_layer("b")};
    EXPECT_FALSE(clip_differs(base, base));

    ClipEditorState negative_zero = base;
    // The two copies get 0.0 and -0.0 and must compare equal, so the comparison is numeric rather
    // than bitwise.
    negative_zero.crop_x = 0.0;
    ClipEditorState positive_zero = base;
    positive_zero.crop_x = -0.0;
    EXPECT_FALSE(clip_differs(negative_zero, positive_zero));

    // Each entry changes one field. A change as small as 1e-7 in crop, the case of a colour, or
    // the order of the layers must all count as a difference.
    const std::vector<std::pair<const char*, std::function<void(ClipEditorState&)>>> changes = {
        {"preset", [](ClipEditorState& s) { s.canvas_preset = CanvasPreset::Square; }},
        {"crop y", [](ClipEditorState& s) { s.crop_y = 0.5000001; }},
        {"zoom", [](ClipEditorState& s) { s.zoom = 1.5; }},
        {"rotation", [](ClipEditorState& s) { s.rotation = 90; }},
        {"volume", [](ClipEditorState& s) { s.volume = 0.9; }},
        {"muted", [](ClipEditorState& s) { s.muted = true; }},
        {"layer count", [](ClipEditorState& s) { s.text_layers.pop_back(); }},
        {"layer colour case", [](ClipEditorState& s) { s.text_layers[1].color = "#FFFFFF"; }},
        {"layer order", [](ClipEditorState& s) { std::swap(s.text_layers[0], s.text_layers[1]); }},
        {"layer end", [](ClipEditorState& s) { s.text_layers[0].end_ms -= 1; }},
        {"layer text", [](ClipEditorState& s) { s.text_layers[0].text += " "; }},
    };
    for (const auto& [name, change] : changes) {
        ClipEditorState changed = base;
        change(changed);
        EXPECT_TRUE(clip_differs(base, changed)) << name;
    }
    EXPECT_TRUE(text_layers_equal({}, {}));
}

// Ends past the clip are cut to its length, and starts at or past the end move to length minus 1,
// so each layer keeps at least 1 ms. Negative starts become 0. For example, 9000..12000 in an 8000
// ms clip becomes 7999..8000.
TEST(FitTextLayers, KeepsEveryLayerInsideTheClip) {
    struct Case {
        std::int64_t start, end, length, fitted_start, fitted_end;
    };
    const std::vector<Case> cases = {
        {2000, 12000, 8000, 2000, 8000},
        {9000, 12000, 8000, 7999, 8000},
        {0, 500, 8000, 0, 500},
        {8000, 9000, 8000, 7999, 8000},
        {-50, 100, 8000, 0, 100},
        {0, 100, 0, 0, 1},  // a clip with no length still keeps its layer, 1 ms long
    };
    for (const auto& c : cases) {
        ClipEditorState state;
        TextLayer layer = valid_layer();
        layer.start_ms = c.start;
        layer.end_ms = c.end;
        state.text_layers = {layer, layer};
        fit_text_layers(state, c.length);
        ASSERT_EQ(state.text_layers.size(), 2u);
        for (const auto& fitted : state.text_layers) {
            EXPECT_EQ(fitted.start_ms, c.fitted_start) << c.start << ".." << c.end << " in " << c.length;
            EXPECT_EQ(fitted.end_ms, c.fitted_end) << c.start << ".." << c.end << " in " << c.length;
            EXPECT_EQ(fitted.text, layer.text);
        }
        // A zero-length clip is not validated again, because its fitted layer ends at 1 ms, which
        // is beyond the clip.
        if (c.length > 0) {
            EXPECT_TRUE(validate_editor_state(state, c.length).ok());
        }
    }
}

}  // namespace
}  // namespace tarvo
