/*
 * Covers two parts of starting a recording: reading a StartRecordingRequest from command JSON, and
 * the RecordingSlot that holds one job. Requests are read by read_command_arg under the argument
 * "request" of the command "start_recording", from either an object or an eight-element positional
 * array. Refusals are prefixed with that argument and command name. The slot tests lock the slot's
 * cell to place a job in it, then ask is_recording_project, which must answer true only for an
 * exactly matching project id whose task has not finished.
 */
#include "runtime/runtime.hpp"
#include "model/json_argument.hpp"
#include "recording/recording_slot.hpp"
#include "recording/start_recording_request_json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo {
namespace {

using nlohmann::json;

// Wraps the given text as the value of "request", so one helper feeds both the object and the
// array forms.
Result<StartRecordingRequest> read_request(const std::string& request_json) {
    const json args = json::parse(R"({"request":)" + request_json + "}");
    return tarvo::json::read_command_arg<StartRecordingRequest>(args, "request", "start_recording");
}

TEST(StartRecordingRequest, ObjectAndArrayFormsReadTheSameRecord) {
    StartRecordingRequest full;
    full.source_url = "https://www.twitch.tv/x";
    full.quality = "best";
    full.project_name = "Stream";
    full.storage_location = "/data/Tarvo Projects";
    // These are the largest u32 and u64 values, so both forms must read the upper bounds without
    // loss.
    full.max_retries = 4294967295u;
    full.mock_source_path = "";
    full.mock_interrupt_after_ms = 18446744073709551615ull;
    full.mock_scenario = "drop";

    // Keys may come in any order, and an unknown key such as somethingElse is ignored.
    auto object = read_request(R"({"mockScenario":"drop","maxRetries":4294967295,"quality":"best",
        "sourceUrl":"https://www.twitch.tv/x","projectName":"Stream","storageLocation":"/data/Tarvo Projects",
        "mockSourcePath":"","mockInterruptAfterMs":18446744073709551615,"somethingElse":[1,2]})");
    ASSERT_TRUE(object.ok()) << object.error().display();
    EXPECT_EQ(*object, full);

    // The array form is positional: source URL, quality, project name, storage location, retries,
    // mock path, interrupt time and scenario.
    auto array = read_request(R"(["https://www.twitch.tv/x","best","Stream","/data/Tarvo Projects",4294967295,"",
        18446744073709551615,"drop"])");
    ASSERT_TRUE(array.ok()) << array.error().display();
    EXPECT_EQ(*array, full);
}

TEST(StartRecordingRequest, OptionalFieldsMissingOrNullAreAbsent) {
    // A missing optional key, an explicit null and a null array slot must all read as an empty
    // optional.
    for (const std::string text :
         {R"({"sourceUrl":"u","quality":"q","projectName":"p","storageLocation":"s"})",
          R"({"sourceUrl":"u","quality":"q","projectName":"p","storageLocation":"s","maxRetries":null,
              "mockSourcePath":null,"mockInterruptAfterMs":null,"mockScenario":null})",
          R"(["u","q","p","s",null,null,null,null])"}) {
        auto r = read_request(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
        EXPECT_FALSE(r->max_retries);
        EXPECT_FALSE(r->mock_source_path);
        EXPECT_FALSE(r->mock_interrupt_after_ms);
        EXPECT_FALSE(r->mock_scenario);
    }
}

struct RefusedCase {
    std::string request;
    std::string message;  // after "invalid args `request` for command `start_recording`: "
};

TEST(StartRecordingRequest, RefusalsCarryTheReaderMessage) {
    const std::string base = R"("sourceUrl":"u","quality":"q","projectName":"p","storageLocation":"s")";
    // The cases cover out-of-range and wrongly typed numbers, a missing required field, arrays
    // with seven or nine elements (each refused with its own wording), and a bare string given
    // where a record is expected.
    const std::vector<RefusedCase> cases = {
        {"{" + base + R"(,"maxRetries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"{" + base + R"(,"maxRetries":-1})", "invalid value: integer `-1`, expected u32"},
        {"{" + base + R"(,"maxRetries":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {"{" + base + R"(,"mockInterruptAfterMs":-5})", "invalid value: integer `-5`, expected u64"},
        {"{" + base + R"(,"mockSourcePath":7})", "invalid type: integer `7`, expected a string"},
        {R"({"sourceUrl":"u","projectName":"p","storageLocation":"s"})", "missing field `quality`"},
        {R"(["u","q","p","s",null,null,null])",
         "invalid length 7, expected struct StartRecordingRequest with 8 elements"},
        {R"(["u","q","p","s",null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
        {R"("https://www.twitch.tv/x")",
         "invalid type: string \"https://www.twitch.tv/x\", expected struct StartRecordingRequest"},
    };
    for (const auto& c : cases) {
        auto r = read_request(c.request);
        ASSERT_FALSE(r.ok()) << c.request;
        EXPECT_EQ(r.error().display(), "invalid args `request` for command `start_recording`: " + c.message)
            << c.request;
    }
}

class RecordingSlotTest : public ::testing::Test {
protected:
    Runtime rt{2};
    // The slot gets an empty ToolPaths, whose dirs are checked to still be empty at the end of the
    // slot test.
    RecordingSlot slot = new_recording_slot(rt.executor(), std::make_shared<const ToolPaths>());

    bool recording(std::string id) { return block_on(rt.new_strand(), is_recording_project(slot, std::move(id))); }

    // Places the job directly by locking the slot's cell inside a coroutine and emplacing it
    // there, replacing any job already held.
    void put_job(std::string id, TaskHandle task) {
        auto body = [](RecordingSlot s, RecordingJob job) -> Task<void> {
            auto cell = co_await s.job->lock();
            cell->emplace(std::move(job));
        };
        block_on(rt.new_strand(), body(slot, RecordingJob{std::move(id), Signal(rt.executor()), std::move(task)}));
    }
};

// Keeps a job's task running until stop fires, so the test decides when the task finishes.
Task<void> wait_for(Signal stop) { co_await stop.wait(); }

TEST_F(RecordingSlotTest, AnswersOnlyForTheRunningJobOfThatProject) {
    EXPECT_FALSE(recording("p1"));  // empty slot

    Signal stop(rt.executor());
    put_job("p1", spawn_task(rt, wait_for(stop)));
    EXPECT_TRUE(recording("p1"));
    EXPECT_FALSE(recording("p2"));
    // The id must match exactly: a prefix, a trailing space or a different letter case do not
    // count.
    EXPECT_FALSE(recording("p"));
    EXPECT_FALSE(recording("p1 "));
    EXPECT_FALSE(recording("P1"));

    // A finished job stays in the slot but no longer counts.
    auto* cell = slot.job.get();
    {
        // The task handle is copied out and the lock released before firing, so the cell is not
        // held while this thread blocks in join_blocking.
        auto job = block_on(rt.new_strand(), cell->lock());
        const TaskHandle task = (*job)->task;
        job.unlock();
        stop.fire();
        task.join_blocking();
    }
    // Once its task has finished, the project no longer counts as recording, although the job is
    // still held in the cell.
    EXPECT_FALSE(recording("p1"));
    auto still_there = [](RecordingSlot s) -> Task<bool> {
        auto job = co_await s.job->lock();
        co_return job->has_value();
    };
    EXPECT_TRUE(block_on(rt.new_strand(), still_there(slot)));
    EXPECT_EQ(slot.tool_paths->dirs.size(), 0u);
}

}  // namespace
}  // namespace tarvo
