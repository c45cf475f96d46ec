// The command dispatcher through the headless driver: names, argument reading, answers.
#include "e2e/support/headless_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::json;

// Each name is a near-miss of a command used elsewhere here (other case, extra space or newline, a
// dropped or added underscore, a part of it) or is empty; the dispatcher trims and case-folds
// nothing, so every one is refused with the name echoed unchanged in the error.
TEST(Dispatcher, NamesMatchExactly) {
    HeadlessDriver driver;
    for (std::string name : {"Get_project_snapshot", "GET_PROJECT_SNAPSHOT", "get_project_snapshot ",
                             " get_project_snapshot", "getproject_snapshot", "get_project_snapshot\n", "", "snapshot",
                             "plugin:event|listen", "cancel_manual_clip_"}) {
        auto answer = driver.call(name);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.error, "Command " + name + " not found");
    }
    // finish() gives the driver's exit status, so zero shows that none of the refused calls ended
    // the process.
    EXPECT_EQ(driver.finish(), 0);
}

// With no project opened, the project-bound command refuses, while cancelling a manual clip with
// none in progress still succeeds and answers null.
TEST(Dispatcher, FreshStateAnswers) {
    HeadlessDriver driver;
    auto snapshot = driver.call("get_project_snapshot");
    EXPECT_FALSE(snapshot.ok);
    EXPECT_EQ(snapshot.error, "Project is not open");
    // The error is a plain JSON string, not an object.
    EXPECT_TRUE(snapshot.line["error"].is_string());

    auto cancel = driver.call("cancel_manual_clip");
    EXPECT_TRUE(cancel.ok);
    EXPECT_TRUE(cancel.value.is_null());

    // The id is well formed but names no job in a fresh driver, so the failure comes from the job
    // lookup and not from argument reading.
    auto export_cancel = driver.call("cancel_export", {{"exportId", "3f0c"}});
    EXPECT_FALSE(export_cancel.ok);
    EXPECT_EQ(export_cancel.error, "Export job was not found");
    EXPECT_EQ(driver.finish(), 0);
}

// Each row leaves out exactly one required key; the cancel_export row sends "exportID", showing
// that keys are matched case-sensitively.
TEST(Dispatcher, MissingKeysAreReportedInTheTablesOrder) {
    HeadlessDriver driver;
    struct Case {
        const char* command;
        json args;
        const char* key;
    };
    for (const auto& c : std::vector<Case>{
             {"add_note", {{"text", "hello"}}, "timestampMs"},
             {"add_note", {{"timestampMs", 5}}, "text"},
             {"create_retrospective_clip", json::object(), "currentTimeMs"},
             {"create_retrospective_clip", {{"currentTimeMs", 1000}}, "seconds"},
             {"open_project", json::object(), "path"},
             {"cancel_export", {{"exportID", "x"}}, "exportId"},
             {"start_recording", json::object(), "request"},
             {"detect_source", json::object(), "sourceUrl"},
         }) {
        auto answer = driver.call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        // Key and command each appear twice, e.g. add_note without text gives "invalid args `text`
        // for command `add_note`: command add_note missing required key text".
        EXPECT_EQ(answer.error, fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                            c.key, c.command, c.command, c.key));
    }
    EXPECT_EQ(driver.finish(), 0);
}

// Integers are signed 64-bit whole numbers, read strictly. add_note reads timestampMs and
// then text, so an accepted integer shows as the missing text.
TEST(Dispatcher, IntegersAreStrict) {
    HeadlessDriver driver;
    const std::string refused = "invalid args `timestampMs` for command `add_note`: ";
    const std::string accepted = "invalid args `text` for command `add_note`: command add_note missing required key text";
    struct Case {
        const char* raw;  // the JSON text of the value
        bool ok;
    };
    std::int64_t id = 1000;  // our own ids, sent as raw lines
    // The bounds are the int64 limits: 9223372036854775807 and -9223372036854775808 pass, while
    // one past each end is refused, as is 2^64 (18446744073709551616).
    for (const auto& c : std::vector<Case>{
             {"0", true},
             {"-5", true},
             {"9223372036854775807", true},
             {"-9223372036854775808", true},
             {"1.5", false},
             {"2.0", false},
             {"1e3", false},
             {"null", false},
             {"\"5\"", false},
             {"true", false},
             {"[1]", false},
             {"{}", false},
             {"9223372036854775808", false},
             {"18446744073709551616", false},
             {"-9223372036854775809", false},
         }) {
        // Incremented before use, so the first case is sent with id 1001.
        ++id;
        // Sent as raw text so forms such as 2.0 and 1e3 and the out-of-range literals reach the
        // dispatcher exactly as written.
        driver.send_raw(fmt::format(R"({{"id":{},"cmd":"add_note","args":{{"timestampMs":{}}}}})", id, c.raw));
        auto answer = driver.wait_answer(id);
        // Every case fails: an accepted integer goes on to the missing text key, and a refused one
        // stops at timestampMs.
        ASSERT_FALSE(answer.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(answer.error, accepted) << c.raw;
        } else {
            EXPECT_TRUE(answer.error.starts_with(refused)) << c.raw << ": " << answer.error;
            // The refusal must carry a reason after its fixed prefix, not stop at the colon.
            EXPECT_GT(answer.error.size(), refused.size()) << c.raw;
        }
    }
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Dispatcher, TextArgumentsRefuseOtherTypes) {
    HeadlessDriver driver;
    // Five non-string JSON types, each refused while exportId is read and before any job is looked
    // up.
    for (json value : {json(5), json(nullptr), json(true), json::array(), json::object()}) {
        auto answer = driver.call("cancel_export", {{"exportId", value}});
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.error.starts_with("invalid args `exportId` for command `cancel_export`: ")) << answer.error;
    }
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Dispatcher, UnknownKeysAreIgnored) {
    HeadlessDriver driver;
    auto snapshot = driver.call("get_project_snapshot", {{"path", "/tmp"}, {"extra", 1}});
    EXPECT_EQ(snapshot.error, "Project is not open");
    // Only the exact-case exportId is read, so the integer under exportID is ignored rather than
    // refused.
    auto cancel = driver.call("cancel_export", {{"exportId", "nope"}, {"exportID", 7}, {"unused", nullptr}});
    EXPECT_EQ(cancel.error, "Export job was not found");
    // cancel_manual_clip reads no keys, so a wrongly typed value under a key it never reads cannot
    // fail it.
    auto manual = driver.call("cancel_manual_clip", {{"timestampMs", "not a number"}});
    EXPECT_TRUE(manual.ok);
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Dispatcher, APayloadThatIsNotAnObjectHasNoKeys) {
    HeadlessDriver driver;
    // An array is read as having no keys, so the first key add_note reads, timestampMs, is
    // reported missing.
    auto answer = driver.call("add_note", json::array({5, "text"}));
    EXPECT_EQ(answer.error, "invalid args `timestampMs` for command `add_note`: command add_note missing required key timestampMs");
    // A bare number passes for a command that reads no keys.
    EXPECT_TRUE(driver.call("cancel_manual_clip", json(42)).ok);
    EXPECT_EQ(driver.finish(), 0);
}

// A task command waiting for a lock does not hold up other commands.
TEST(Dispatcher, ALongCommandDoesNotBlockOthers) {
    HeadlessDriver driver({.test_hooks = true});
    // While the project lock is held for 1500 ms, get_project_snapshot has to wait for it;
    // cancel_manual_clip does not.
    ASSERT_TRUE(driver.call("test:hold_lock", {{"slot", "project"}, {"ms", 1500}}).ok);
    std::int64_t slow = driver.send("get_project_snapshot");
    std::int64_t quick = driver.send("cancel_manual_clip");
    auto quick_answer = driver.wait_answer(quick);
    EXPECT_TRUE(quick_answer.ok);
    auto slow_answer = driver.wait_answer(slow);
    EXPECT_EQ(slow_answer.error, "Project is not open");

    // The quick call was answered while the slow one still waited for the lock.
    std::vector<json> order;
    for (const auto& line : driver.lines()) {
        if (line.contains("id") && (line["id"] == slow || line["id"] == quick)) order.push_back(line["id"]);
        if (line.contains("event") && line["event"] == "test-lock-released") order.push_back("released");
    }
    // In the output, the quick answer must come before the lock-release event, and the slow answer
    // after it.
    EXPECT_EQ(order, (std::vector<json>{quick, "released", slow}));
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Driver, MalformedLinesAreAnsweredAndSkipped) {
    HeadlessDriver driver;
    driver.send_raw("not json");
    driver.send_raw(R"({"id": 77, "args": {}})");
    driver.send_raw(R"({"id": 78, "cmd": 5})");
    driver.send_raw("");
    auto after = driver.call("cancel_manual_clip");
    EXPECT_TRUE(after.ok);
    auto lines = driver.lines();
    ASSERT_GE(lines.size(), 4u);
    // An unparsable line has no id to echo, so its answer carries a null id.
    EXPECT_TRUE(lines[0]["id"].is_null());
    EXPECT_FALSE(lines[0]["ok"].get<bool>());
    // Lines that parse but lack a string cmd are still answered under their own ids.
    EXPECT_EQ(lines[1]["id"], 77);
    EXPECT_EQ(lines[2]["id"], 78);
    EXPECT_EQ(driver.finish(), 0);
}

// A line whose arguments nest thousands of levels deep is answered with an error like any
// malformed line, and every call after it is still answered. Within the driver's bound, the
// dispatcher's own depth limit answers.
TEST(Driver, DeeplyNestedLinesAreAnsweredAndSkipped) {
    HeadlessDriver driver;
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 100000 levels is past the driver's 512-level bound, so the line is refused before it is
    // dispatched.
    driver.send_raw(R"({"id": 91, "cmd": "create_clip", "args": {"request": )" + nested(100000) + "}}");
    // Refused even though the deep value sits under a key no command reads, since the bound
    // applies to the whole line.
    driver.send_raw(R"({"id": 92, "cmd": "create_clip", "args": {"unused": )" + nested(5000) + "}}");
    // 300 levels is inside the driver's bound, so the line parses and reading request meets the
    // dispatcher's own recursion limit instead.
    driver.send_raw(R"({"id": 93, "cmd": "create_clip", "args": {"request": )" + nested(300) + "}}");
    auto after = driver.call("cancel_manual_clip");
    EXPECT_TRUE(after.ok) << after.error;

    for (std::int64_t id : {91, 92}) {
        auto refused = driver.wait_answer(id);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "invalid request line: nested deeper than 512 levels");
    }
    auto limited = driver.wait_answer(93);
    EXPECT_FALSE(limited.ok);
    EXPECT_EQ(limited.error, "invalid args `request` for command `create_clip`: recursion limit exceeded");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

TEST(Driver, EndOfInputExitsZeroAfterAnsweringEveryCall) {
    HeadlessDriver driver;
    std::vector<std::int64_t> ids;
    // Even i sends get_project_snapshot and odd i cancel_manual_clip, so both the refusing and the
    // succeeding paths are queued before input ends.
    for (int i = 0; i < 50; ++i) ids.push_back(driver.send(i % 2 ? "cancel_manual_clip" : "get_project_snapshot"));
    EXPECT_EQ(driver.finish(), 0);
    // A zero timeout requires every answer to be in the output already by the time finish()
    // returns.
    for (auto id : ids) EXPECT_NO_THROW(driver.wait_answer(id, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarvo
