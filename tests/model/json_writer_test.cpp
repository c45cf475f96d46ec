/*
 * Pins the exact text the JSON writer produces: real-number formatting for 64- and 32-bit values,
 * string escaping and UTF-8 repair, key names and order for the records, null for absent
 * optionals, and two-space indentation. Three helpers wrap the low-level append functions so that
 * each case compares the output for a single value. Record tests compare whole strings, so a
 * reordered key or changed spacing fails them. The Writer is also driven call by call to check
 * nesting and empty containers in indented style.
 */
#include "model/json_record.hpp"
#include "model/records.hpp"
#include "source/channel_source_json.hpp"
#include "streamlink/quality_resolution_json.hpp"
#include "tools/dependency_status_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvo {
namespace {

// Appends to an empty buffer, so the result is exactly the text for one value.
std::string real(double v) {
    std::string out;
    json::append_double(out, v);
    return out;
}

std::string real32(float v) {
    std::string out;
    json::append_float(out, v);
    return out;
}

std::string str(std::string_view v) {
    std::string out;
    json::append_string(out, v);
    return out;
}

TEST(JsonWriter, RealsUseShortestDigitsAndTheFixedPlainRange) {
    const double inf = std::numeric_limits<double>::infinity();
    // Whole reals keep ".0" so they stay apart from integers. Plain notation covers at least
    // 0.00001 up to 9999999999999998. At 0.000001 the output switches to 1e-6, and at 1e16 to
    // 1e+16 with an explicit plus. Digits are the fewest that read back to the same double, so 0.1
    // + 0.2 needs seventeen. NaN and both infinities become null.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {60.0, "60.0"},
        {123.456, "123.456"},
        {0.00012, "0.00012"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {-2.5e-7, "-2.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e21, "1.5e+21"},
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(real(value), text) << text;
}

TEST(JsonWriter, ThirtyTwoBitRealsHaveTheirOwnDigitsAndRange) {
    // Floats get their own shortest digits, so 29.97f prints as 29.97 rather than the longer
    // digits of its double widening. Their plain range also differs: 1e-6 stays plain, 1e-7 goes
    // exponential, and 1e13 is exponential where the double range would still be plain.
    const std::vector<std::pair<float, std::string>> cases = {
        {60.0f, "60.0"},   {29.97f, "29.97"},  {23.976f, "23.976"},         {0.1f, "0.1"},
        {1e-6f, "0.000001"}, {1e-7f, "1e-7"},  {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(real32(value), text) << text;
}

TEST(JsonWriter, StringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"say \"hi\"\n", R"("say \"hi\"\n")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xa5", "\"caf\xc3\xa9 \xf0\x9f\x8e\xa5\""},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(str(value), text) << text;
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    // Each bad sequence is replaced with U+FFFD. A cut sequence gives one replacement. The encoded
    // surrogate and the overlong form give one replacement per byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xff" "b", "\"a" + fffd + "b\""},
        {"\xe2\x82", "\"" + fffd + "\""},                       // a cut three-byte sequence
        {"\xf0\x9f\x98", "\"" + fffd + "\""},                   // a cut emoji
        {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},     // an encoded surrogate
        {"\xc0\xaf", "\"" + fffd + fffd + "\""},                // an overlong slash
        {"ok\xc3", "\"ok" + fffd + "\""},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(str(value), text);
}

TEST(JsonWriter, DefaultEditorStateIsExact) {
    // The default state also fixes key order and shows whole reals such as zoom as 1.0.
    EXPECT_EQ(to_json(ClipEditorState{}),
              R"({"canvasPreset":"source","cropX":0.5,"cropY":0.5,"zoom":1.0,"rotation":0,"volume":1.0,)"
              R"("muted":false,"textLayers":[]})");
}

TEST(JsonWriter, AbsentOptionalsAreWrittenAsNull) {
    Clip clip;
    clip.id = "c1";
    clip.project_id = "p1";
    clip.start_time_ms = 1000;
    clip.end_time_ms = 31000;
    clip.title = "Line\n\"quoted\"";
    clip.status = "ready";
    clip.target_format = "mp4";
    clip.created_at_utc = "2025-01-01T00:00:00+00:00";
    clip.updated_at_utc = "2025-01-01T00:00:00+00:00";
    clip.editor_state.canvas_preset = CanvasPreset::Vertical;
    clip.editor_state.text_layers.push_back(TextLayer{"t1", "Hi", 0.5, 1, 48, "#ffffff", "#000000", 0, 0, 5000});
    // Absent optionals are written as null rather than left out. The title's newline and quotes
    // are escaped. Integer-valued doubles in the layer, such as y and backgroundOpacity, gain
    // ".0", while fontSize stays an integer.
    EXPECT_EQ(to_json(clip),
              R"({"id":"c1","projectId":"p1","startTimeMs":1000,"endTimeMs":31000,"title":"Line\n\"quoted\"",)"
              R"("notes":"","status":"ready","targetFormat":"mp4","createdAtUtc":"2025-01-01T00:00:00+00:00",)"
              R"("updatedAtUtc":"2025-01-01T00:00:00+00:00","gapWarning":null,"exportStatus":null,"exportPath":null,)"
              R"("editorState":{"canvasPreset":"vertical","cropX":0.5,"cropY":0.5,"zoom":1.0,"rotation":0,)"
              R"("volume":1.0,"muted":false,"textLayers":[{"id":"t1","text":"Hi","x":0.5,"y":1.0,"fontSize":48,)"
              R"("color":"#ffffff","backgroundColor":"#000000","backgroundOpacity":0.0,"startMs":0,"endMs":5000}]},)"
              R"("editRevision":0,"exportStale":false})");

    // A default snapshot also writes its absent optionals as null and its flag as false.
    ProjectSnapshot snapshot;
    snapshot.project.id = "p1";
    const std::string text = to_json(snapshot);
    EXPECT_NE(text.find(R"("endedAtUtc":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("masterRecording":null,"sourceSegmentsAvailable":false)"), std::string::npos);
}

TEST(JsonWriter, ProgressAndFrameRates) {
    ExportProgress progress{"e1", "c1", "exporting", 0.0, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(progress),
              R"({"exportId":"e1","clipId":"c1","status":"exporting","progress":0.0,"outputPath":null,"error":null})");
    progress.progress = 1.0;
    EXPECT_NE(to_json(progress).find(R"("progress":1.0,)"), std::string::npos);
    progress.progress = std::nan("");
    // A NaN progress is written as null, the same as an absent output path.
    EXPECT_NE(to_json(progress).find(R"("progress":null,)"), std::string::npos);

    EXPECT_EQ(to_json(StreamVariant{"best", std::nullopt, std::nullopt, std::nullopt}),
              R"({"name":"best","resolution":null,"frameRate":null,"bitrate":null})");
    // frameRate is a float, so 60.0f prints as 60.0 and bitrate stays an integer.
    EXPECT_EQ(to_json(StreamVariant{"1080p60", "1080p", 60.0f, 6000000}),
              R"({"name":"1080p60","resolution":"1080p","frameRate":60.0,"bitrate":6000000})");
}

TEST(JsonWriter, CaptureRecordsAndLists) {
    // The original URL keeps its surrounding spaces verbatim, and the platform enum is written as
    // a lowercase name.
    ChannelSource source{Platform::Kick, "someone", " https://kick.com/someone ", "https://kick.com/someone"};
    QualityResolution resolution{source, false, {}, "Channel is offline"};
    EXPECT_EQ(to_json(resolution),
              R"({"source":{"platform":"kick","channelName":"someone","originalUrl":" https://kick.com/someone ",)"
              R"("normalizedUrl":"https://kick.com/someone"},"isLive":false,"variants":[],)"
              R"("message":"Channel is offline"})");
    std::vector<DependencyStatus> deps = {{"ffmpeg", true, "/usr/bin/ffmpeg", "6.0", std::nullopt},
                                          {"ffprobe", false, std::nullopt, std::nullopt, "not found"}};
    // A vector becomes an array of records with no whitespace between elements.
    EXPECT_EQ(to_json(deps),
              R"([{"name":"ffmpeg","found":true,"path":"/usr/bin/ffmpeg","version":"6.0","error":null},)"
              R"({"name":"ffprobe","found":false,"path":null,"version":null,"error":"not found"}])");
    // to_json also takes plain values: a string becomes a quoted JSON string and an empty optional
    // record becomes null.
    EXPECT_EQ(to_json(std::string("plain text")), R"("plain text")");
    EXPECT_EQ(to_json(std::optional<MasterRecording>{}), "null");
}

TEST(JsonWriter, EveryRecordKeepsItsKeysAndOrder) {
    // Records are built by position, so each expected string also checks that members are written
    // in initializer order under camelCase keys.
    const Segment segment{"s1", "r1", 3, "recording/segment_000003.ts", 15000, 5000, 1234, "complete", "t0"};
    const TimelineGap gap{"g1", "p1", 10000, 15000, "stream disconnected during reconnection"};
    const Marker marker{"m1", "p1", 5000, "note", "Hi", 2, "t1", "t2"};
    const MasterRecording master{"f1", "p1", "/x/Show.mp4", "completed", 1.0, "stream_copy", 3600000, 720,
                                 std::nullopt, "t1", "t2", "t3"};
    // ClipMediaInfo's frame rate 29.97 is a double and prints with its shortest digits. The null
    // error in MasterProgress comes from std::nullopt, like the one in the master record.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {to_json(segment),
         R"({"id":"s1","recordingSessionId":"r1","sequenceNumber":3,"filePath":"recording/segment_000003.ts",)"
         R"("timelineStartMs":15000,"durationMs":5000,"fileSizeBytes":1234,"status":"complete","createdAtUtc":"t0"})"},
        {to_json(gap),
         R"({"id":"g1","projectId":"p1","startTimeMs":10000,"endTimeMs":15000,)"
         R"("reason":"stream disconnected during reconnection"})"},
        {to_json(marker),
         R"({"id":"m1","projectId":"p1","timestampMs":5000,"markerType":"note","text":"Hi","priority":2,)"
         R"("createdAtUtc":"t1","updatedAtUtc":"t2"})"},
        {to_json(master),
         R"({"id":"f1","projectId":"p1","outputPath":"/x/Show.mp4","status":"completed","progress":1.0,)"
         R"("encodingPath":"stream_copy","sourceDurationMs":3600000,"sourceSegmentCount":720,"error":null,)"
         R"("createdAtUtc":"t1","updatedAtUtc":"t2","completedAtUtc":"t3"})"},
        {to_json(RecordingUpdate{"p1", "reconnecting", 65000, 1048576, "Reconnecting"}),
         R"({"projectId":"p1","status":"reconnecting","elapsedMs":65000,"diskUsageBytes":1048576,)"
         R"("message":"Reconnecting"})"},
        {to_json(RecordingUpdate{"p1", "recording", 0, 0, std::nullopt}),
         R"({"projectId":"p1","status":"recording","elapsedMs":0,"diskUsageBytes":0,"message":null})"},
        {to_json(ClipMediaInfo{1920, 1080, 29.97, 90}), R"({"width":1920,"height":1080,"frameRate":29.97,"rotation":90})"},
        {to_json(MasterProgress{"f1", "p1", "finalizing", 0.5, std::nullopt, "reencoded", std::nullopt}),
         R"({"id":"f1","projectId":"p1","status":"finalizing","progress":0.5,"outputPath":null,)"
         R"("encodingPath":"reencoded","error":null})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

    // The expected snapshot splices in the records' own to_json output, so a record and its nested
    // form must match byte for byte. clips stays an empty array, and the segment id list is
    // written as an array of strings.
    ProjectSnapshot snapshot;
    snapshot.project = Project{"p1", "Show", "kick", "chan", "https://kick.com/chan", "best", "t1", std::nullopt,
                               "/x/recording", "recording", "t0", "t1"};
    snapshot.segments = {segment};
    snapshot.gaps = {gap};
    snapshot.markers = {marker};
    snapshot.elapsed_ms = 20000;
    snapshot.disk_usage_bytes = 4096;
    snapshot.preview_url = "http://127.0.0.1:4000/token/live.m3u8";
    snapshot.preview_kind = "hls";
    snapshot.master_recording = master;
    snapshot.source_segments_available = true;
    snapshot.recovered_interrupted_recording = true;
    snapshot.full_recording_segment_ids = std::vector<std::string>{"s1", "s3"};
    EXPECT_EQ(to_json(snapshot),
              R"({"project":{"id":"p1","name":"Show","platform":"kick","channelName":"chan",)"
              R"("sourceUrl":"https://kick.com/chan","selectedQuality":"best","startedAtUtc":"t1","endedAtUtc":null,)"
              R"("recordingPath":"/x/recording","status":"recording","createdAtUtc":"t0","updatedAtUtc":"t1"},)"
              R"("segments":[)" + to_json(segment) + R"(],"gaps":[)" + to_json(gap) + R"(],"markers":[)" +
                  to_json(marker) +
                  R"(],"clips":[],"elapsedMs":20000,"diskUsageBytes":4096,)"
                  R"("previewUrl":"http://127.0.0.1:4000/token/live.m3u8","previewKind":"hls","masterRecording":)" +
                  to_json(master) + R"(,"sourceSegmentsAvailable":true,"recoveredInterruptedRecording":true,)"
                  R"("fullRecordingSegmentIds":["s1","s3"]})");
}

TEST(JsonWriter, ProjectJsonIsIndentedByTwoSpaces) {
    Project project{"p1", "My Stream", "twitch", "someone", "https://www.twitch.tv/someone", "best",
                    "2025-01-01T10:00:00.123+00:00", std::nullopt, "/data/My Stream/recording", "ready",
                    "2025-01-01T10:00:00.123+00:00", "2025-01-01T10:00:00.123+00:00"};
    // Indented output puts each member on its own line, indented two spaces, with a space after
    // the colon. There is no newline after the final brace.
    EXPECT_EQ(to_json_indented(project),
              "{\n"
              "  \"id\": \"p1\",\n"
              "  \"name\": \"My Stream\",\n"
              "  \"platform\": \"twitch\",\n"
              "  \"channelName\": \"someone\",\n"
              "  \"sourceUrl\": \"https://www.twitch.tv/someone\",\n"
              "  \"selectedQuality\": \"best\",\n"
              "  \"startedAtUtc\": \"2025-01-01T10:00:00.123+00:00\",\n"
              "  \"endedAtUtc\": null,\n"
              "  \"recordingPath\": \"/data/My Stream/recording\",\n"
              "  \"status\": \"ready\",\n"
              "  \"createdAtUtc\": \"2025-01-01T10:00:00.123+00:00\",\n"
              "  \"updatedAtUtc\": \"2025-01-01T10:00:00.123+00:00\"\n"
              "}");
}

TEST(JsonWriter, IndentedNestingAndEmptyContainers) {
    // Builds a nested document call by call, with a key before each object member. Empty
    // containers stay on one line as {} and [], and each nesting level adds two more spaces.
    json::Writer w(json::Writer::Style::Indented);
    w.begin_object();
    w.key("list");
    w.begin_array();
    w.int64(1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("inner");
    w.begin_object();
    w.key("x");
    w.boolean(true);
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.text(), "{\n  \"list\": [\n    1,\n    {},\n    []\n  ],\n  \"inner\": {\n    \"x\": true\n  }\n}");
}

}  // namespace
}  // namespace tarvo
