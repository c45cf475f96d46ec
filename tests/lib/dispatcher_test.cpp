/*
 * Checks the dispatcher's command table and which commands are immediate, where each kind of
 * command is answered (immediate ones on the calling thread before invoke returns, the rest later
 * on a runtime thread), and emit_event's checks on event names. An EventSink that records each
 * event lets the tests see exactly what got through.
 */
#include "lib/app.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

TEST(DispatcherTable, HoldsExactlyTheProgramsCommands) {
    const std::vector<std::string_view> immediate{"detect_source", "dependency_status", "default_storage_location"};
    const std::vector<std::string_view> tasks{
        "resolve_qualities", "cancel_source_resolution", "start_recording", "stop_recording", "open_project",
        "get_project_snapshot", "close_project", "add_marker", "add_note", "update_marker", "delete_marker",
        "create_clip", "update_clip", "delete_clip", "start_manual_clip", "end_manual_clip", "cancel_manual_clip",
        "create_retrospective_clip", "get_clip_media_info", "start_export", "cancel_export", "open_export_location",
        "start_master_export", "cancel_master_export", "open_master_location", "cleanup_source_segments",
        "account_start_sign_in", "account_status", "account_sign_out"};
    // The names above are 3 immediate plus 29 task commands; a command added to the program must
    // be added here too.
    ASSERT_EQ(immediate.size() + tasks.size(), 32u);
    for (auto name : immediate) {
        EXPECT_TRUE(is_command_name(name)) << name;
        EXPECT_TRUE(is_immediate_command(name)) << name;
    }
    for (auto name : tasks) {
        EXPECT_TRUE(is_command_name(name)) << name;
        EXPECT_FALSE(is_immediate_command(name)) << name;
    }
    // Names must match exactly: a trailing space, different case, a missing underscore and a
    // framework-style name are all rejected.
    for (std::string_view other : {"", "add_note ", "Add_note", "addnote", "plugin:dialog|open"}) {
        EXPECT_FALSE(is_command_name(other)) << other;
    }
    // This view is nine characters long, ending in a NUL, so rejecting it shows the whole length
    // is compared rather than stopping at the NUL.
    EXPECT_FALSE(is_command_name(std::string_view("add_note\0", 9)));
}

// The three cheap commands are answered on the calling (main) thread before invoke returns;
// every other command is answered later from a runtime thread, so the main thread never waits.
TEST(Dispatch, ImmediateCommandsAnswerBeforeInvokeReturnsAndTheRestOnTheRuntime) {
    auto made = App::setup({.resource_dir = TARVO_BINARY_DIR, .worker_threads = 2});
    ASSERT_TRUE(made.ok()) << made.error().display();
    std::unique_ptr<App> app = std::move(made).value();
    const auto caller = std::this_thread::get_id();

    for (std::string_view name : {"detect_source", "dependency_status", "default_storage_location"}) {
        bool answered = false;
        std::thread::id answered_on;
        // The flag is read right after invoke returns, with no waiting, so it is only true if the
        // answer came synchronously.
        app->invoke(name, R"({"sourceUrl":"https://www.twitch.tv/somebody"})", [&](CommandAnswer) {
            answered = true;
            answered_on = std::this_thread::get_id();
        });
        EXPECT_TRUE(answered) << name;
        EXPECT_EQ(answered_on, caller) << name;
    }

    // The answer arrives on another thread, so a promise carries the thread id back, with a 30 s
    // limit.
    std::promise<std::thread::id> answered_on;
    auto answer = answered_on.get_future();
    app->invoke("cancel_manual_clip", "{}", [&](CommandAnswer a) {
        // cancel_manual_clip is expected to answer ok even on a fresh app.
        EXPECT_TRUE(a.ok);
        answered_on.set_value(std::this_thread::get_id());
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(answer.get(), caller);
    // Stops the app's jobs before the app is destroyed.
    app->exit_cleanup();
}

// Keeps every emitted event, in order, so the test can see which names reached the sink.
class RecordingSink final : public EventSink {
public:
    void emit(std::string name, std::string payload) override { events.emplace_back(std::move(name), std::move(payload)); }
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(EmitEvent, SendsNamedEventsAndRefusesBadNames) {
    auto sink = std::make_shared<RecordingSink>();
    AppHandle app(nullptr, sink, nullptr);
    EXPECT_TRUE(emit_event(app, "recording-update", "{\"a\":1}").ok());
    // Colons, slashes, underscores and digits are allowed in names.
    EXPECT_TRUE(emit_event(app, "ns:thing/part_2", "null").ok());
    // An empty name, a space, a dot, a quote and a non-ASCII letter are each refused.
    for (std::string_view bad : {"", "has space", "dot.ted", "quote\"", "ünicode"}) {
        auto status = emit_event(app, bad, "null");
        ASSERT_FALSE(status.ok()) << bad;
        EXPECT_EQ(status.error().kind(), ErrorKind::Other);
    }
    // Only the two accepted events reached the sink; the refused names were never emitted.
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0], (std::pair<std::string, std::string>{"recording-update", "{\"a\":1}"}));
    EXPECT_EQ(sink->events[1].first, "ns:thing/part_2");
}

}  // namespace
}  // namespace tarvo
