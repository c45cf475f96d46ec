// Commands that read rows, decide and write, sent all at once through the driver: none of
// their changes may be lost and no two may decide from the same rows.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

// Segments covering [0, 600000) and one clip [10000, 22000), opened in the driver.
class ConcurrentEdits : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.add_segments(folder_.finished_session(), 0, 120, 0);
        clip_ = folder_.add_clip(10000, 22000, "Original");
        testing::open_project(driver_, folder_.root());
    }
    void TearDown() override { EXPECT_EQ(driver_.finish(), 0) << driver_.stderr_text(); }

    // Sends every call before reading any answer; returns the answers in sending order.
    std::vector<testing::Answer> all_at_once(std::string_view command, const std::vector<json>& args) {
        std::vector<std::int64_t> ids;
        for (const json& a : args) ids.push_back(driver_.send(command, a));
        std::vector<testing::Answer> answers;
        for (std::int64_t id : ids) answers.push_back(driver_.wait_answer(id, std::chrono::seconds(60)));
        return answers;
    }

    ScratchFolder scratch_;
    ProjectFolder folder_{scratch_.path()};
    Clip clip_;
    HeadlessDriver driver_;
};

// Fifty trims of one clip, each to an end of its own: whatever order they are applied in,
// each changes the clip, so each counts once and the stored revision ends at fifty.
TEST_F(ConcurrentEdits, EveryUpdateOfAClipCountsOnce) {
    constexpr int kUpdates = 50;
    std::vector<json> requests;
    for (int i = 0; i < kUpdates; ++i) {
        requests.push_back({{"request",
                             {{"id", clip_.id},
                              {"startTimeMs", 10000},
                              {"endTimeMs", 30000 + i},
                              {"title", "Trim " + std::to_string(i)},
                              {"notes", ""}}}});
    }
    std::set<std::int64_t> revisions;
    for (const auto& answer : all_at_once("update_clip", requests)) {
        ASSERT_TRUE(answer.ok) << answer.error;
        revisions.insert(answer.value["editRevision"].get<std::int64_t>());
    }
    // Each update started from the one before it: every revision from 1 to 50 was answered once.
    EXPECT_EQ(revisions.size(), static_cast<std::size_t>(kUpdates));
    EXPECT_EQ(*revisions.begin(), 1);
    EXPECT_EQ(*revisions.rbegin(), kUpdates);
    EXPECT_EQ(folder_.scalar("SELECT edit_revision FROM clips WHERE id = '" + clip_.id + "'"),
              std::to_string(kUpdates));
    EXPECT_EQ(testing::snapshot(driver_)["clips"][0]["editRevision"], kUpdates);
}

// Clips created together are numbered one after the other, whichever command creates them.
TEST_F(ConcurrentEdits, ClipsCreatedTogetherGetNumbersOfTheirOwn) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) {
        ids.push_back(driver_.send("create_clip", {{"request", {{"startTimeMs", 1000 * i}, {"endTimeMs", 90000}}}}));
        ids.push_back(driver_.send("create_retrospective_clip", {{"currentTimeMs", 300000}, {"seconds", 30}}));
    }
    std::set<std::string> numbers;
    for (std::int64_t id : ids) {
        testing::Answer answer = driver_.wait_answer(id, std::chrono::seconds(60));
        ASSERT_TRUE(answer.ok) << answer.error;
        numbers.insert(answer.value["title"].get<std::string>().substr(0, 8));  // "Clip 002"
    }
    std::set<std::string> expected;
    for (int n = 2; n <= 21; ++n) expected.insert(fmt::format("Clip {:03}", n));
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(folder_.scalar("SELECT COUNT(DISTINCT title) FROM clips"), "21");
}

}  // namespace
}  // namespace tarvo
