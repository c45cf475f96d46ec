#include "model/app_error.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct DisplayCase {
    AppError error;
    std::string text;
};

TEST(AppError, DisplayTextsAreExact) {
    const std::vector<DisplayCase> cases = {
        {AppError::validation("Clip title cannot be empty"), "Clip title cannot be empty"},
        {AppError::dependency_missing("ffprobe"), "Required dependency is missing: ffprobe"},
        {AppError::recording_already_active(), "A recording is already active"},
        {AppError::no_active_recording(), "There is no active recording"},
        {AppError::project_not_open(), "Project is not open"},
        {AppError::canceled(), "The requested operation was canceled"},
        {AppError::process("ffmpeg exited with 1"), "External process failed: ffmpeg exited with 1"},
        {AppError::invalid_path("/etc/passwd"), "Path is outside the active project: /etc/passwd"},
        {AppError::database("Query returned no rows"), "Database error: Query returned no rows"},
        {AppError::io_errno(2), "I/O error: No such file or directory (os error 2)"},
        {AppError::serialization("EOF while parsing"), "Serialization error: EOF while parsing"},
        {AppError::url("relative URL without a base"), "URL error: relative URL without a base"},
        {AppError::other("Unsupported project database version 4"), "Unsupported project database version 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AppError, IpcValueIsAPlainJsonString) {
    EXPECT_EQ(error_to_ipc_value(AppError::project_not_open()), "\"Project is not open\"");
    EXPECT_EQ(error_to_ipc_value(AppError::validation("say \"hi\"")), R"("say \"hi\"")");
}

TEST(AppError, DebugFormAndCause) {
    EXPECT_EQ(AppError::canceled().debug(), "Canceled");
    EXPECT_EQ(AppError::validation("x").debug(), "Validation(\"x\")");
    EXPECT_TRUE(AppError::io_errno(2).has_cause());
    EXPECT_FALSE(AppError::validation("x").has_cause());
}

Result<int> half(int v) {
    if (v % 2) return AppError::validation("odd");
    return v / 2;
}

Result<int> quarter(int v) {
    TARVO_TRY(int h, half(v));
    TARVO_TRY(int q, half(h));
    return q;
}

TEST(Result, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().display(), "odd");
}

}  // namespace
}  // namespace tarvo
