/*
 * Tests how FFmpeg progress lines become a completion fraction, the JSON text of the
 * full-recording progress payload, and the reader that consumes a child's progress output.
 * master_progress_fraction is checked as a pure function over a table of lines and totals.
 * master_progress is checked through its serialized text, so key order matters. The reader test
 * seeds a master row, pipes a shell child's printf output into read_master_progress, then checks
 * both the events collected by MasterFixture and the stored row. The same ProgressGate is passed
 * to each read, and closing it must stop any later read from writing or emitting.
 */
#include "master/master_progress.hpp"

#include "database/masters.hpp"
#include "master/support/master_fixture.hpp"
#include "model/json_record.hpp"
#include "tools/child_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvo {
namespace {

using testing::MasterFixture;

// Each row gives a raw line, the total in milliseconds and the expected fraction, or nullopt when
// the line must be ignored. out_time_us is in microseconds while the total is in milliseconds, so
// 5000000 us against 10000 ms is 5000 / 10000 = 0.5. Negative times clamp to 0, and values at or
// above the total cap at 0.99.
TEST(MasterProgress, FractionOfAProgressLine) {
    struct Case {
        std::string line;
        std::int64_t total_ms;
        std::optional<double> expected;
    };
    // Only the exact out_time_us key followed by an integer, optionally signed with + or -, yields
    // a value. A blank value, a leading space, N/A, or another key such as out_time_ms or progress
    // yields nothing. With a total of 0 the divisor becomes 1 ms, so 500 us gives 0.5 and 1000 us
    // reaches the 0.99 cap.
    for (const Case& c : std::vector<Case>{
             {"out_time_us=5000000", 10000, 0.5},
             {"out_time_us=0", 10000, 0.0},
             {"out_time_us=-2000000", 10000, 0.0},
             {"out_time_us=+1000000", 10000, 0.1},
             {"out_time_us=9990000", 10000, 0.99},
             {"out_time_us=20000000", 10000, 0.99},  // never 1 while running
             {"out_time_us=1000", 0, 0.99},           // a total of 0 is divided as 1
             {"out_time_us=500", 0, 0.5},
             {"out_time_us=N/A", 10000, std::nullopt},
             {"out_time_us=", 10000, std::nullopt},
             {"out_time_us= 5", 10000, std::nullopt},
             {"out_time_ms=5000000", 10000, std::nullopt},
             {"progress=continue", 10000, std::nullopt},
         }) {
        const auto fraction = master_progress_fraction(c.line, c.total_ms);
        // Presence is asserted first, so a mismatch stops the case before an empty optional is
        // dereferenced on either side.
        ASSERT_EQ(fraction.has_value(), c.expected.has_value()) << c.line;
        if (fraction) {
            EXPECT_DOUBLE_EQ(*fraction, *c.expected) << c.line;
        }
    }
}

// The serialized text is compared rather than parsed JSON, so the check pins key order and the
// null spellings. Empty optionals become null, a NaN progress is written as null, and 0.0 keeps
// its decimal point.
TEST(MasterProgress, PayloadWritesEveryKeyInOrder) {
    EXPECT_EQ(json::to_json(master_progress("m1", "p1", "queued", 0.0, std::nullopt, std::nullopt, std::nullopt)),
              R"({"id":"m1","projectId":"p1","status":"queued","progress":0.0,"outputPath":null,)"
              R"("encodingPath":null,"error":null})");
    EXPECT_EQ(json::to_json(master_progress("m1", "p1", "finalizing", std::numeric_limits<double>::quiet_NaN(),
                                            std::nullopt, "reencoded", std::nullopt)),
              R"({"id":"m1","projectId":"p1","status":"finalizing","progress":null,"outputPath":null,)"
              R"("encodingPath":"reencoded","error":null})");
}

class ProgressReaderTest : public MasterFixture {};

// The reader over a real pipe: a child that prints FFmpeg-like progress blocks with
// carriage returns, an N/A block and a value beyond the total.
TEST_F(ProgressReaderTest, UpdatesTheRowAndSendsAnEventPerProgressLine) {
    // The seeded row has a non-empty status, encoding route and error, so the test can tell which
    // fields the reader overwrites and which it leaves alone.
    const auto project = testing::make_recorded_project(dir_.path() / "p");
    MasterRecording master;
    master.id = "m-1";
    master.project_id = project.project.project.id;
    master.output_path = "/x.mp4";
    master.status = "finalizing";
    master.encoding_path = "stream_copy";
    master.error = "old error";
    master.created_at_utc = master.updated_at_utc = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(upsert_recording_master(project.project.database_path, master).ok());

    // The script mixes \n and \r\n endings and includes a frame line, an N/A value and a
    // progress=continue marker. Only the 2500000 and 20000000 lines parse, giving 0.25 and the
    // 0.99 cap against the 10000 ms total.
    ChildCommand command = hidden_command("/bin/sh");
    command.args = {"-c",
                    "printf 'frame=1\\nout_time_us=N/A\\nprogress=continue\\r\\nout_time_us=2500000\\r\\n"
                    "out_time_us=20000000\\nprogress=end\\n'"};
    auto child = ChildProcess::spawn(runtime_.executor(), command);
    ASSERT_TRUE(child.ok());
    auto gate = std::make_shared<ProgressGate>();
    // The reader consumes the child's stdout to its end; run blocks on a new strand of the fixture
    // runtime until that task completes.
    run(read_master_progress(std::move(*child->take_stdout()), app_, project.project.database_path, "m-1", "p-1",
                             10000, gate));

    const auto events = master_events();
    // Exactly two events are expected: one per parsed out_time_us line, and none for the
    // unparsable or non-time lines.
    ASSERT_EQ(events.size(), 2u);
    // The event payload carries a null outputPath, encodingPath and error even though the row
    // holds values for the first two, and it uses the ids passed to the reader.
    EXPECT_EQ(events[0].payload, nlohmann::json::parse(R"({"id":"m-1","projectId":"p-1","status":"finalizing",
        "progress":0.25,"outputPath":null,"encodingPath":null,"error":null})"));
    EXPECT_EQ(events[1].payload["progress"], 0.99);
    const MasterRecording row = this->row(project);
    EXPECT_EQ(row.status, "finalizing");
    EXPECT_DOUBLE_EQ(row.progress, 0.99);
    EXPECT_EQ(row.encoding_path, "stream_copy");  // the stored route stays
    EXPECT_EQ(row.error, std::nullopt);           // the error is cleared

    // Once the gate is closed nothing more is written or sent.
    gate->close();
    // The same command object is reused with new arguments. This late child would parse to 0.1, so
    // an unchanged event count and progress show that the closed gate blocked both the write and
    // the event.
    command.args = {"-c", "printf 'out_time_us=1000000\\n'"};
    auto late = ChildProcess::spawn(runtime_.executor(), command);
    ASSERT_TRUE(late.ok());
    run(read_master_progress(std::move(*late->take_stdout()), app_, project.project.database_path, "m-1", "p-1",
                             10000, gate));
    EXPECT_EQ(master_events().size(), 2u);
    EXPECT_DOUBLE_EQ(this->row(project).progress, 0.99);
}

}  // namespace
}  // namespace tarvo
