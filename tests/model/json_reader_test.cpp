/*
 * Tests the JSON readers that turn command arguments, already parsed into nlohmann::json values,
 * and stored JSON text into records, and checks that both paths give the same serialization
 * messages. A record may arrive as an object keyed by field name, in any key order and with
 * unknown keys ignored, or as an array holding every field in order. Two probe records declared
 * here register their fields through the json::Record specialization, so integer widths and the
 * singular "element" wording can be tested apart from the program's own records. Where the two
 * sources differ, on surplus array elements, key order and repeated keys, separate tests pin each
 * side.
 */
#include "model/json_argument.hpp"
#include "model/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo {

// Records declared only here, to check integer widths and the singular element count.
struct WidthProbe {
    // These fields are optional, so null or absence leaves them empty. A negative or out-of-range
    // integer is refused with the u32 or u64 wording.
    std::optional<std::uint32_t> retries;
    std::optional<std::uint64_t> after_ms;
    bool operator==(const WidthProbe&) const = default;
};

// With only one field, the array-length message must use the singular "element".
struct OneField {
    std::string value;
};

// The name given here appears in "expected struct …" messages. The number of fields in the tuple
// sets the array length the reader expects.
template <>
struct json::Record<WidthProbe> {
    static constexpr std::string_view name = "WidthProbe";
    static constexpr auto fields =
        std::make_tuple(field("retries", &WidthProbe::retries), field("afterMs", &WidthProbe::after_ms));
};

template <>
struct json::Record<OneField> {
    static constexpr std::string_view name = "OneField";
    static constexpr auto fields = std::make_tuple(field("value", &OneField::value));
};

namespace {

// Reads `text` both ways: as a parsed command argument and as JSON text the program reads.
template <typename T>
Result<T> from_argument(std::string_view text) {
    // The value is parsed by nlohmann first, and its default object type is a sorted map. The
    // reader therefore sees keys in byte order, and only the last of a repeated key.
    return json::read_argument<T>(nlohmann::json::parse(text));
}

template <typename T>
Result<T> from_text(std::string_view text) {
    // Raw text reaches the reader directly, so document order and repeated keys are visible to it.
    return json::read_json_text<T>(text);
}

template <typename T>
std::string error_of(const Result<T>& result) {
    // A successful read gives a sentinel rather than failing the test, so an accepted input shows
    // up as a readable mismatch against the expected message. Every failure must also be of the
    // Serialization kind.
    if (result.ok()) return "<ok>";
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
    return result.error().detail();
}

struct ErrorCase {
    std::string input;
    std::string message;
};

// Cases whose message is the same whether the value is an argument or stored text.
template <typename T>
void expect_both(const std::vector<ErrorCase>& cases) {
    // Each case runs through both sources. The streamed label tells which source disagreed.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(from_argument<T>(c.input)), c.message) << "argument " << c.input;
        EXPECT_EQ(error_of(from_text<T>(c.input)), c.message) << "text " << c.input;
    }
}

TEST(JsonReader, CreateClipRequestForms) {
    const CreateClipRequest expected{1000, 2000};
    // Either key order, the two-element array form, and an unknown key holding nested values must
    // all give the same request.
    for (const char* input : {R"({"startTimeMs":1000,"endTimeMs":2000})", R"({"endTimeMs":2000,"startTimeMs":1000})",
                              R"([1000,2000])", R"({"startTimeMs":1000,"extra":[{"a":null}],"endTimeMs":2000})"}) {
        auto arg = from_argument<CreateClipRequest>(input);
        ASSERT_TRUE(arg.ok()) << input << ": " << arg.error().detail();
        EXPECT_EQ(*arg, expected);
        auto text = from_text<CreateClipRequest>(input);
        ASSERT_TRUE(text.ok()) << input << ": " << text.error().detail();
        EXPECT_EQ(*text, expected);
    }
}

TEST(JsonReader, CreateClipRequestErrors) {
    // Integers written with a fraction or an exponent are refused even when whole. 1e3 is echoed
    // as `1000.0`, so the message prints the number as a float. 9223372036854775808 is one past
    // the i64 maximum and counts as an invalid value rather than an invalid type. Strings are
    // echoed with JSON escapes, and compound values are named only as sequence or map.
    expect_both<CreateClipRequest>({
        {R"({"startTimeMs":1})", "missing field `endTimeMs`"},
        {R"({})", "missing field `startTimeMs`"},
        {R"({"endTimeMs":1})", "missing field `startTimeMs`"},
        {R"([1])", "invalid length 1, expected struct CreateClipRequest with 2 elements"},
        {R"([])", "invalid length 0, expected struct CreateClipRequest with 2 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct CreateClipRequest"},
        {R"(5)", "invalid type: integer `5`, expected struct CreateClipRequest"},
        {R"(null)", "invalid type: null, expected struct CreateClipRequest"},
        {R"(true)", "invalid type: boolean `true`, expected struct CreateClipRequest"},
        {R"({"startTimeMs":1.5,"endTimeMs":2})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"startTimeMs":1e3,"endTimeMs":2})", "invalid type: floating point `1000.0`, expected i64"},
        {R"({"startTimeMs":90.0,"endTimeMs":2})", "invalid type: floating point `90.0`, expected i64"},
        {R"({"startTimeMs":1e300,"endTimeMs":2})", "invalid type: floating point `1e300`, expected i64"},
        {R"({"startTimeMs":9223372036854775808,"endTimeMs":2})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"startTimeMs":"1","endTimeMs":2})", "invalid type: string \"1\", expected i64"},
        {R"({"startTimeMs":"a\nb\"c"})", "invalid type: string \"a\\nb\\\"c\", expected i64"},
        {R"({"startTimeMs":[1]})", "invalid type: sequence, expected i64"},
        {R"({"startTimeMs":{}})", "invalid type: map, expected i64"},
        {R"({"startTimeMs":null,"endTimeMs":2})", "invalid type: null, expected i64"},
        // A refused value wins over a missing field.
        {R"({"startTimeMs":"x"})", "invalid type: string \"x\", expected i64"},
        {R"([1,"2"])", "invalid type: string \"2\", expected i64"},
    });
}

TEST(JsonReader, IntegerLimitsAreExact) {
    // Both i64 extremes must come back exactly. A double cannot hold 9223372036854775807, so any
    // rounding through floating point would fail here.
    auto min = from_argument<CreateClipRequest>(R"([-9223372036854775808, 9223372036854775807])");
    ASSERT_TRUE(min.ok());
    EXPECT_EQ(min->start_time_ms, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(min->end_time_ms, std::numeric_limits<std::int64_t>::max());
    // -0 is an integer and reads as plain 0.
    auto zero = from_text<CreateClipRequest>(R"([-0, 0])");
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero->start_time_ms, 0);

    expect_both<WidthProbe>({
        {R"({"retries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"retries":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"retries":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"afterMs":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"afterMs":"5"})", "invalid type: string \"5\", expected u64"},
        {R"([1])", "invalid length 1, expected struct WidthProbe with 2 elements"},
    });
    // The largest u32 and u64 values are accepted, just past the limits refused above.
    auto ok = from_argument<WidthProbe>(R"({"retries":4294967295,"afterMs":18446744073709551615})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (WidthProbe{4294967295u, 18446744073709551615ull}));
    // An explicit null and a missing key both leave the optionals empty, so the record equals a
    // default one.
    auto nulls = from_argument<WidthProbe>(R"({"retries":null})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_EQ(*nulls, WidthProbe{});
    // The array form also takes null in each optional slot, but both slots must be present.
    auto array_nulls = from_text<WidthProbe>(R"([null,null])");
    ASSERT_TRUE(array_nulls.ok());

    // A single field gives "with 1 element". String fields report "a string" instead of a type
    // name such as i64.
    expect_both<OneField>({
        {R"([])", "invalid length 0, expected struct OneField with 1 element"},
        {R"({"value":1})", "invalid type: integer `1`, expected a string"},
    });
}

TEST(JsonReader, SurplusArrayElementsDependOnTheSource) {
    // A parsed argument refuses extra array elements with a length message that counts every
    // element. Stored text is only required to fail, not to give this wording.
    EXPECT_EQ(error_of(from_argument<CreateClipRequest>("[1,2,3]")), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(error_of(from_argument<CreateClipRequest>("[1,2,3,4]")),
              "invalid length 4, expected fewer elements in array");
    EXPECT_NE(error_of(from_text<CreateClipRequest>("[1,2,3]")), "<ok>");
}

TEST(JsonReader, MemberOrderAndRepeatedKeysDependOnTheSource) {
    // A parsed argument is examined in byte order of its keys; text in document order.
    const char* both_bad = R"({"startTimeMs":"a","endTimeMs":"b"})";
    // Both values are wrong. The argument reports endTimeMs because 'e' sorts before 's' in byte
    // order, while text reports whichever key appears first in the document.
    EXPECT_EQ(error_of(from_argument<CreateClipRequest>(both_bad)), "invalid type: string \"b\", expected i64");
    EXPECT_EQ(error_of(from_text<CreateClipRequest>(both_bad)), "invalid type: string \"a\", expected i64");

    // The argument's parse keeps the last of a repeated key; stored text refuses it.
    const char* repeated = R"({"startTimeMs":1,"startTimeMs":5,"endTimeMs":9})";
    // The argument's parse has already folded the repeated key into its last value, 5, before the
    // reader runs.
    auto arg = from_argument<CreateClipRequest>(repeated);
    ASSERT_TRUE(arg.ok());
    EXPECT_EQ(arg->start_time_ms, 5);
    EXPECT_EQ(error_of(from_text<CreateClipRequest>(repeated)), "duplicate field `startTimeMs`");
    // Unknown keys may repeat.
    EXPECT_TRUE(from_text<CreateClipRequest>(R"({"x":1,"x":2,"startTimeMs":1,"endTimeMs":2})").ok());
}

TEST(JsonReader, UpdateClipRequestEditorStateIsOptional) {
    // The default state is written to text here so it can be spliced into the array form as its
    // sixth element.
    const std::string state = to_json(ClipEditorState{});
    auto absent = from_argument<UpdateClipRequest>(R"({"id":"c","startTimeMs":0,"endTimeMs":5,"title":"t","notes":""})");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->editor_state.has_value());
    // In the array form, null in the last slot also leaves editor_state empty. The slot itself
    // must still be present, as the five-element case below shows.
    auto null_state = from_argument<UpdateClipRequest>(R"(["c",0,5,"t","",null])");
    ASSERT_TRUE(null_state.ok());
    EXPECT_FALSE(null_state->editor_state.has_value());
    auto given = from_argument<UpdateClipRequest>(R"(["c",0,5,"t","n",)" + state + "]");
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->editor_state, ClipEditorState{});
    EXPECT_EQ(given->notes, "n");

    // notes has no default, so leaving it out is refused even though its value may be an empty
    // string.
    expect_both<UpdateClipRequest>({
        {R"({})", "missing field `id`"},
        {R"({"id":"c","startTimeMs":0,"endTimeMs":5,"title":"t"})", "missing field `notes`"},
        {R"(["c",0,5,"t",""])", "invalid length 5, expected struct UpdateClipRequest with 6 elements"},
        {R"(["c",0,5,"t","","x"])", "invalid type: string \"x\", expected struct ClipEditorState"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
    });
}

TEST(JsonReader, MarkerRequestsUseTheirArrayOrder) {
    // Array elements follow field order: timestamp, marker type, text, priority. Swapping text and
    // priority is refused because the third slot must be a string.
    auto add = from_argument<AddMarkerRequest>(R"([5000,"possible_highlight","Nice play",2])");
    ASSERT_TRUE(add.ok());
    EXPECT_EQ(*add, (AddMarkerRequest{5000, "possible_highlight", "Nice play", 2}));
    auto update = from_argument<UpdateMarkerRequest>(R"(["m1",5000,"marker","text",3])");
    ASSERT_TRUE(update.ok());
    EXPECT_EQ(*update, (UpdateMarkerRequest{"m1", 5000, "marker", "text", 3}));
    expect_both<AddMarkerRequest>({
        {R"([5000,"marker",2,"text"])", "invalid type: integer `2`, expected a string"},
        {R"([5000])", "invalid length 1, expected struct AddMarkerRequest with 4 elements"},
        {R"({"timestampMs":1,"markerType":"marker","text":"x"})", "missing field `priority`"},
    });
    expect_both<UpdateMarkerRequest>({
        {R"(["m1",5000,"marker","text"])", "invalid length 4, expected struct UpdateMarkerRequest with 5 elements"},
        {R"([])", "invalid length 0, expected struct UpdateMarkerRequest with 5 elements"},
    });
}

TEST(JsonReader, EditorStateValuesAndEnumForms) {
    // canvasPreset accepts a lowercase name, or a map with exactly one key whose value is null.
    // Names are case-sensitive in both forms. Any other value under the key fails as "expected
    // unit". A whole number written with a fraction is still refused for rotation. Booleans accept
    // only true and false, not 0.
    expect_both<ClipEditorState>({
        {R"({"canvasPreset":"Square"})",
         "unknown variant `Square`, expected one of `source`, `widescreen`, `vertical`, `square`"},
        {R"({"canvasPreset":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"canvasPreset":["square"]})", "invalid type: sequence, expected string or map"},
        {R"({"canvasPreset":{"square":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"canvasPreset":{}})", "invalid value: map, expected map with a single key"},
        {R"({"canvasPreset":{"square":null,"vertical":null}})", "invalid value: map, expected map with a single key"},
        {R"({"canvasPreset":{"Square":null}})",
         "unknown variant `Square`, expected one of `source`, `widescreen`, `vertical`, `square`"},
        {R"({"rotation":90.0})", "invalid type: floating point `90.0`, expected i64"},
        {R"({"muted":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"muted":0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"cropX":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"textLayers":{}})", "invalid type: map, expected a sequence"},
        {R"({"textLayers":[[]]})", "invalid length 0, expected struct TextLayer with 10 elements"},
        {R"({"textLayers":[{"id":"a"}]})", "missing field `text`"},
        {R"({})", "missing field `canvasPreset`"},
        {R"([])", "invalid length 0, expected struct ClipEditorState with 8 elements"},
        {R"("source")", "invalid type: string \"source\", expected struct ClipEditorState"},
    });

    // An integer is accepted where a double is expected (cropX 1 reads as 1.0). A text layer
    // inside an object may use its ten-element array form.
    auto preset_map = from_text<ClipEditorState>(
        R"({"canvasPreset":{"square":null},"cropX":1,"cropY":0,"zoom":2,"rotation":90,"volume":0,"muted":true,)"
        R"("textLayers":[["t","Hello",0,1,12,"#fff000","#000000",0.25,0,100]]})");
    ASSERT_TRUE(preset_map.ok()) << preset_map.error().detail();
    EXPECT_EQ(preset_map->canvas_preset, CanvasPreset::Square);
    EXPECT_EQ(preset_map->crop_x, 1.0);
    EXPECT_EQ(preset_map->rotation, 90);
    ASSERT_EQ(preset_map->text_layers.size(), 1u);
    EXPECT_EQ(preset_map->text_layers[0], (TextLayer{"t", "Hello", 0, 1, 12, "#fff000", "#000000", 0.25, 0, 100}));

    // In array form, the whole state reads as preset, cropX, cropY, zoom, rotation, volume, muted,
    // then the layer list.
    auto array_form = from_argument<ClipEditorState>(R"(["widescreen",0.5,0.5,1,0,1,false,[]])");
    ASSERT_TRUE(array_form.ok());
    EXPECT_EQ(array_form->canvas_preset, CanvasPreset::Widescreen);

    // A state written by us reads back equal, through both sources.
    ClipEditorState state;
    // A zoom with seventeen significant digits and a very small volume check that written reals
    // keep enough digits to read back equal. The layer text holds quotes and multibyte characters.
    state.zoom = 1.2345678901234567;
    state.volume = 1e-7;
    state.text_layers.push_back(TextLayer{"id", "caf\xc3\xa9 \"x\"", 0.1, 0.9, 40, "#ABCDEF", "#000000", 1, 5, 10});
    auto round_trip = from_text<ClipEditorState>(to_json(state));
    ASSERT_TRUE(round_trip.ok());
    EXPECT_EQ(*round_trip, state);
}

TEST(JsonReader, MalformedTextIsASerializationError) {
    // Empty input, truncated input, trailing content, trailing commas and an invalid byte inside a
    // string must all fail with a non-empty detail.
    for (const char* text : {"", "{", "{\"canvasPreset\":", "not json", "{} {}", "[1,2,]", "{\"a\":1,}", "\"\xff\""}) {
        auto result = from_text<ClipEditorState>(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
        EXPECT_FALSE(result.error().detail().empty());
    }
    // A NUL byte after the value is text after the value, not its end.
    using namespace std::string_literals;
    // Trailing whitespace after the value is allowed.
    ASSERT_TRUE(json::parse("{} \n").ok());
    // The s suffix keeps each embedded NUL, which a plain char pointer would cut off. Every input
    // must fail because bytes follow the value.
    for (std::string text : {"{}\0"s, "{}\0garbage"s, "{} \0 "s, "{}\n\0{}"s, "1\0"s}) {
        auto result = json::parse(text);
        ASSERT_FALSE(result.ok()) << "NUL at " << text.find('\0');
        EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
    }
    // Two hundred nested arrays trip the depth limit before any field is matched. The message is
    // therefore the recursion one, not a type error on the first element.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_EQ(error_of(from_text<ClipEditorState>(deep)), "recursion limit exceeded");
}

TEST(JsonReader, CommandArgumentsAreWrappedWithKeyAndCommand) {
    const auto args = nlohmann::json::parse(R"({"request":{"startTimeMs":1},"timestampMs":5})");
    // The displayed error puts the key and the command name in front of the inner detail.
    auto missing_field = json::read_command_arg<CreateClipRequest>(args, "request", "create_clip");
    ASSERT_FALSE(missing_field.ok());
    EXPECT_EQ(missing_field.error().display(),
              "invalid args `request` for command `create_clip`: missing field `endTimeMs`");

    // A required key that is absent gets its own message, still wrapped with key and command.
    auto missing_key = json::read_command_arg<std::string>(args, "text", "add_note");
    ASSERT_FALSE(missing_key.ok());
    EXPECT_EQ(missing_key.error().display(),
              "invalid args `text` for command `add_note`: command add_note missing required key text");

    auto plain = json::read_command_arg<std::int64_t>(args, "timestampMs", "add_note");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, 5);

    // An optional target turns an absent key into an empty value instead of an error.
    auto optional_missing = json::read_command_arg<std::optional<std::string>>(args, "id", "cmd");
    ASSERT_TRUE(optional_missing.ok());
    EXPECT_FALSE(optional_missing->has_value());

    auto wrong = json::read_command_arg<std::string>(args, "timestampMs", "delete_marker");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().display(),
              "invalid args `timestampMs` for command `delete_marker`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace tarvo
