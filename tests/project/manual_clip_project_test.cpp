// The manual IN point belongs to the project it was set in. Only start_recording replaces the
// open project without forgetting it, so these tests swap the open project in-process, as
// start_recording does, instead of recording a stream.
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace tarvo {
namespace {

using nlohmann::json;

CommandAnswer call(App& app, std::string_view command, const json& args) {
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    app.invoke(command, args.dump(), [&answered](CommandAnswer answer) { answered.set_value(std::move(answer)); });
    return future.get();
}

TEST(ManualClipStart, AnInPointOfAnotherProjectCountsAsNone) {
    testing::ScratchFolder scratch;
    testing::ProjectFolder first(scratch.path(), "First");
    testing::ProjectFolder second(scratch.path(), "Second");
    first.add_segments(first.finished_session(), 0, 12, 0);
    second.add_segments(second.finished_session(), 0, 12, 0);

    auto setup = App::setup({});
    ASSERT_TRUE(setup.ok()) << setup.error().display();
    App& app = **setup;

    ASSERT_TRUE(call(app, "open_project", {{"path", first.root().string()}}).ok);
    CommandAnswer started = call(app, "start_manual_clip", {{"timestampMs", 5000}});
    ASSERT_TRUE(started.ok) << started.json;

    // What start_recording does to the slot: a new open project, the IN point left alone.
    ActiveProject other;
    other.root_dir = second.root();
    other.database_path = second.db();
    other.project = second.project();
    auto replace = [&]() -> Task<void> {
        auto slot = co_await app.state().project.lock();
        *slot = other;
    };
    block_on(app.runtime().executor(), replace());

    CommandAnswer ended = call(app, "end_manual_clip", {{"timestampMs", 20000}});
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.json, "\"Start a manual clip first\"");
    EXPECT_EQ(second.scalar("SELECT COUNT(*) FROM clips"), "0");
    EXPECT_EQ(first.scalar("SELECT COUNT(*) FROM clips"), "0");
    // Taken out all the same: the next OUT point has no IN point either.
    EXPECT_EQ(call(app, "end_manual_clip", {{"timestampMs", 20000}}).json, "\"Start a manual clip first\"");

    // In the project it was set in, it works as before.
    ASSERT_TRUE(call(app, "start_manual_clip", {{"timestampMs", 5000}}).ok);
    CommandAnswer clip = call(app, "end_manual_clip", {{"timestampMs", 20000}});
    ASSERT_TRUE(clip.ok) << clip.json;
    EXPECT_EQ(json::parse(clip.json)["projectId"], second.id());
    app.exit_cleanup();
}

// An IN point left from another project does not hold up a new one in the open project.
TEST(ManualClipStart, AnInPointOfAnotherProjectDoesNotBlockANewOne) {
    testing::ScratchFolder scratch;
    testing::ProjectFolder first(scratch.path(), "First");
    testing::ProjectFolder second(scratch.path(), "Second");
    second.add_segments(second.finished_session(), 0, 12, 0);

    auto setup = App::setup({});
    ASSERT_TRUE(setup.ok()) << setup.error().display();
    App& app = **setup;

    ASSERT_TRUE(call(app, "open_project", {{"path", first.root().string()}}).ok);
    ASSERT_TRUE(call(app, "start_manual_clip", {{"timestampMs", 40000}}).ok);

    ActiveProject other;
    other.root_dir = second.root();
    other.database_path = second.db();
    other.project = second.project();
    auto replace = [&]() -> Task<void> {
        auto slot = co_await app.state().project.lock();
        *slot = other;
    };
    block_on(app.runtime().executor(), replace());

    CommandAnswer started = call(app, "start_manual_clip", {{"timestampMs", 5000}});
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_EQ(started.json, "5000");
    // The new IN point is the one that counts, and it is held against a second start.
    EXPECT_EQ(call(app, "start_manual_clip", {{"timestampMs", 6000}}).json,
              "\"A manual clip is already in progress\"");
    CommandAnswer clip = call(app, "end_manual_clip", {{"timestampMs", 20000}});
    ASSERT_TRUE(clip.ok) << clip.json;
    EXPECT_EQ(json::parse(clip.json)["startTimeMs"], 5000);
    EXPECT_EQ(json::parse(clip.json)["projectId"], second.id());
    app.exit_cleanup();
}

}  // namespace
}  // namespace tarvo
