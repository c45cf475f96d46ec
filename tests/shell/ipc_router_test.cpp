#include "shell/folder_dialog.hpp"
#include "shell/ipc_router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvo;
using namespace tarvo::shell;

struct Sent {
    std::string command;
    std::string args;
};

class RouterTest : public ::testing::Test {
protected:
    RouterTest()
        : router_(
              [this](std::string_view command, std::string_view args, CommandReply reply) {
                  backend_calls_.push_back({std::string(command), std::string(args)});
                  // The key order and the 2.50 let a test show that the answer's text reaches the
                  // caller without being re-serialised.
                  reply(CommandAnswer{true, "{\"b\":1,\"a\":2.50}"});
              },
              [this](DialogOptions options, CommandReply reply) {
                  dialogs_.push_back(options);
                  // Answers one fixed path, shaped as a JSON string or an array according to the
                  // multiple flag.
                  reply(CommandAnswer{true, dialog_answer_json({"/home/user/Videos"}, options.multiple)});
              }) {}

    CommandAnswer call(std::string command, std::string args = "{}", bool from_app = true, std::string window = "main") {
        std::optional<CommandAnswer> answer;
        router_.route(IpcCall{std::move(command), std::move(args), std::move(window), from_app},
                      [&answer](CommandAnswer a) { answer = std::move(a); });
        EXPECT_TRUE(answer.has_value());
        // value_or yields a default answer, so a missing reply fails the EXPECT above instead of
        // throwing.
        return answer.value_or(CommandAnswer{});
    }

    IpcRouter router_;
    std::vector<Sent> backend_calls_;
    std::vector<DialogOptions> dialogs_;
};

TEST_F(RouterTest, ApplicationCommandsGoToTheBackEndWithTheirArgumentTextUnchanged) {
    auto answer = call("get_project_snapshot", "{\"z\":1,\"a\":[1.10,2]}");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "{\"b\":1,\"a\":2.50}");
    ASSERT_EQ(backend_calls_.size(), 1u);
    EXPECT_EQ(backend_calls_[0].command, "get_project_snapshot");
    // The argument text reaches the back end byte for byte, with its key order and 1.10 kept.
    EXPECT_EQ(backend_calls_[0].args, "{\"z\":1,\"a\":[1.10,2]}");
    // Unknown application names are the back end's to refuse.
    call("Get_Project_Snapshot");
    EXPECT_EQ(backend_calls_.size(), 2u);
}

TEST_F(RouterTest, RefusalTexts) {
    struct Case {
        std::string command;
        bool from_app;
        std::string error;
    };
    // Refusals are JSON strings: a command outside the ACL, or any call from a foreign page, is
    // not allowed by ACL, while a granted plugin command the router does not handle is not found.
    const Case cases[] = {
        {"plugin:dialog|save", true, "\"Command plugin:dialog|save not allowed by ACL\""},
        {"plugin:dialog|message", true, "\"Command plugin:dialog|message not allowed by ACL\""},
        {"plugin:window|set_title", true, "\"Command plugin:window|set_title not allowed by ACL\""},
        {"plugin:window|close", true, "\"Command plugin:window|close not allowed by ACL\""},
        {"plugin:window|no_such_command", true, "\"Command plugin:window|no_such_command not allowed by ACL\""},
        {"plugin:Event|listen", true, "\"Command plugin:Event|listen not allowed by ACL\""},
        // granted, but nothing here takes it
        {"plugin:window|title", true, "\"Command plugin:window|title not found\""},
        {"plugin:window|is_maximized", true, "\"Command plugin:window|is_maximized not found\""},
        {"plugin:app|version", true, "\"Command plugin:app|version not found\""},
        // a foreign page gets nothing at all
        {"plugin:event|listen", false, "\"Command plugin:event|listen not allowed by ACL\""},
        {"get_project_snapshot", false, "\"Command get_project_snapshot not allowed by ACL\""},
    };
    for (const auto& c : cases) {
        // The arguments are valid for listen, so the foreign-page listen case is refused for its
        // origin alone.
        auto answer = call(c.command, "{\"event\":\"x\",\"handler\":1}", c.from_app);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.json, c.error) << c.command;
    }
    // No refused call reached the back end or added a subscription.
    EXPECT_TRUE(backend_calls_.empty());
    EXPECT_EQ(router_.subscriptions().size(), 0u);
}

TEST_F(RouterTest, ArgumentTextsOfTheWindowsOwnCommands) {
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    // Each message names the argument key and the command, then either the missing key or the
    // found type against the expected one; 1.5 reads as a number while 7 and -1 read as integers,
    // and text that is not JSON reads as missing the required key.
    const Case cases[] = {
        {"plugin:event|listen", "{}", "invalid args `event` for command `listen`: command listen missing required key event"},
        {"plugin:event|listen", "{\"handler\":1}", "invalid args `event` for command `listen`: command listen missing required key event"},
        {"plugin:event|listen", "{\"event\":\"x\"}", "invalid args `handler` for command `listen`: command listen missing required key handler"},
        {"plugin:event|listen", "{\"event\":7,\"handler\":1}", "invalid args `event` for command `listen`: invalid type: an integer, expected a non-empty event name"},
        {"plugin:event|listen", "{\"event\":\"x\",\"handler\":1.5}", "invalid args `handler` for command `listen`: invalid type: a number, expected a non-negative integer"},
        {"plugin:event|listen", "{\"event\":\"x\",\"handler\":-1}", "invalid args `handler` for command `listen`: invalid type: an integer, expected a non-negative integer"},
        {"plugin:event|unlisten", "{\"event\":\"x\"}", "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
        {"plugin:dialog|open", "{}", "invalid args `options` for command `open`: command open missing required key options"},
        {"plugin:dialog|open", "{\"options\":\"folder\"}", "invalid args `options` for command `open`: invalid type: a string, expected an object"},
        {"plugin:dialog|open", "{\"options\":{\"directory\":\"yes\"}}", "invalid args `options` for command `open`: field `directory`: invalid type: a string, expected a boolean"},
        {"plugin:dialog|open", "{\"options\":{\"title\":3}}", "invalid args `options` for command `open`: field `title`: invalid type: an integer, expected a string"},
        {"plugin:dialog|open", "not json", "invalid args `options` for command `open`: command open missing required key options"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.json, "\"" + c.error + "\"") << c.command << " " << c.args;
    }
    // Invalid arguments are rejected before the dialog handler runs or a subscription is added.
    EXPECT_TRUE(dialogs_.empty());
    EXPECT_EQ(router_.subscriptions().size(), 0u);
}

TEST_F(RouterTest, ListenAndUnlistenKeepTheSubscriptionsOfThePage) {
    // listen answers with the handler id as JSON, here 4, and accepts the extra target field.
    auto first = call("plugin:event|listen", "{\"event\":\"recording-update\",\"target\":{\"kind\":\"Any\"},\"handler\":4}");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.json, "4");
    call("plugin:event|listen", "{\"event\":\"recording-update\",\"handler\":5}");
    call("plugin:event|listen", "{\"event\":\"export-progress\",\"handler\":6}");
    EXPECT_TRUE(router_.subscriptions().wanted("recording-update"));
    EXPECT_TRUE(router_.subscriptions().wanted("export-progress"));
    EXPECT_FALSE(router_.subscriptions().wanted("segment-completed"));

    // unlisten takes the id that listen answered and replies with JSON null.
    auto off = call("plugin:event|unlisten", "{\"event\":\"recording-update\",\"eventId\":4}");
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.json, "null");
    EXPECT_TRUE(router_.subscriptions().wanted("recording-update"));  // listener 5 remains
    call("plugin:event|unlisten", "{\"event\":\"recording-update\",\"eventId\":5}");
    // With its last listener gone the event is no longer wanted, so wanted tracks every listener
    // of an event name.
    EXPECT_FALSE(router_.subscriptions().wanted("recording-update"));
    // Unlistening twice, or an id never given, is harmless.
    EXPECT_TRUE(call("plugin:event|unlisten", "{\"event\":\"recording-update\",\"eventId\":5}").ok);
    // clear drops every remaining subscription at once, as export-progress shows.
    router_.subscriptions().clear();
    EXPECT_FALSE(router_.subscriptions().wanted("export-progress"));
}

TEST_F(RouterTest, DialogOpenPassesItsOptionsAndAnswersThePath) {
    auto answer = call("plugin:dialog|open",
                       "{\"options\":{\"directory\":true,\"multiple\":false,\"title\":\"Choose project storage\",\"defaultPath\":null,\"extra\":1}}");
    EXPECT_TRUE(answer.ok);
    // With multiple false the single chosen path comes back as a JSON string.
    EXPECT_EQ(answer.json, "\"/home/user/Videos\"");
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].directory);
    EXPECT_FALSE(dialogs_[0].multiple);
    EXPECT_EQ(dialogs_[0].title, "Choose project storage");
    EXPECT_FALSE(dialogs_[0].default_path.has_value());
}

TEST(DialogAnswer, NullStringOrArray) {
    // No chosen path gives null whatever the multiple flag; one path with multiple false is a JSON
    // string with its inner quotes escaped, and several paths with multiple true form an array.
    EXPECT_EQ(dialog_answer_json({}, false), "null");
    EXPECT_EQ(dialog_answer_json({}, true), "null");
    EXPECT_EQ(dialog_answer_json({"/tmp/a \"b\""}, false), "\"/tmp/a \\\"b\\\"\"");
    EXPECT_EQ(dialog_answer_json({"/a", "/b"}, true), "[\"/a\",\"/b\"]");
}

}  // namespace
