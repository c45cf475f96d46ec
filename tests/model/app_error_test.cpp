/*
 * Tests the text each AppError constructor shows the user, the storage messages built from errno
 * values with an optional context, the IPC and debug forms, and TARVO_TRY propagation through
 * Result. Storage errors are built with io_errno_at for a path. in_storage_context replaces the
 * default parts of the message that say what was not done, what is kept and what to do, and only
 * the first context applied stays. storage_problem_at classifies an errno for a path, and ENOENT
 * counts only when the caller says the folder is gone.
 */
#include "model/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvo {
namespace {

// Pairs an error with the exact string display() must return, so any change in wording fails here.
struct DisplayCase {
    AppError error;
    std::string text;
};

// Most kinds prefix a fixed label to the given text, while validation and other show the text
// alone. io_errno shows the system's description of the code followed by the os error number.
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

// A refused write says which disk, what happened, what was not done, what is kept and what to
// do; a write error that is not the disk's stays an I/O error.
TEST(AppError, StorageErrorsSayWhatHappenedAndWhatToDo) {
    // Every case uses the same path, so only the errno and the context change the text.
    const auto at = [](int code) { return AppError::io_errno_at(code, "/nowhere/Show/temp"); };
    // Without a context the message falls back to "it could not be saved", "What was saved before
    // is kept" and "try again". EDQUOT reads as a full disk, like ENOSPC. ENOENT is no storage
    // problem, so it stays a plain I/O error.
    const std::vector<DisplayCase> cases = {
        {at(ENOSPC),
         "The disk holding /nowhere/Show/temp is full, so it could not be saved. What was saved before is kept. Free "
         "some space on that disk, then try again."},
        {at(EDQUOT).in_storage_context("the clip could not be exported", "The clip and the recording are kept",
                                       "export the clip again"),
         "The disk holding /nowhere/Show/temp is full, so the clip could not be exported. The clip and the recording "
         "are kept. Free some space on that disk, then export the clip again."},
        {at(EROFS).in_storage_context("the marker was not added", "Everything saved before is kept", "try again"),
         "The folder /nowhere/Show/temp is on a read-only disk, so the marker was not added. Everything saved before "
         "is kept. Make the disk writable (or copy the project folder to a disk you can write to and open that "
         "copy), then try again."},
        {at(EACCES),
         "The folder /nowhere/Show/temp cannot be written by this program, so it could not be saved. What was saved "
         "before is kept. Give your user write access to it (or copy the project folder to a folder you can write to "
         "and open that copy), then try again."},
        {at(EIO),
         "The disk holding /nowhere/Show/temp reports write errors, so it could not be saved. What was saved before "
         "is kept. Check that disk (or copy the project folder to another disk and open that copy), then try again."},
        {at(ENOENT), "I/O error: No such file or directory (os error 2)"},
        {unreachable_storage("/nowhere/Show", "gone").in_storage_context(
             "the clip could not be exported", "The clip and the recording are kept", "export the clip again"),
         "The folder /nowhere/Show can no longer be reached, so the clip could not be exported. The clip and the "
         "recording are kept. Reconnect the disk, then open the project again."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
    // ENOSPC maps to the Storage kind with the Full problem, while ENOENT keeps the Io kind.
    EXPECT_EQ(at(ENOSPC).kind(), ErrorKind::Storage);
    EXPECT_EQ(at(ENOSPC).storage_failure()->problem, StorageProblem::Full);
    EXPECT_EQ(at(EROFS).storage_failure()->problem, StorageProblem::ReadOnly);
    EXPECT_EQ(at(ENOENT).kind(), ErrorKind::Io);
    // A folder that is not there is gone only where it is known to have been there.
    EXPECT_EQ(storage_problem_at(ENOENT, "/nowhere/Show/temp/x"), std::nullopt);
    EXPECT_EQ(storage_problem_at(ENOENT, "/nowhere/Show/temp/x", MissingFolder::IsGone), StorageProblem::Unreachable);
    // EIO needs no hint and is classified as Failing on its own.
    EXPECT_EQ(storage_problem_at(EIO, "/nowhere/Show/temp/x"), StorageProblem::Failing);
    // The first context given stays: the closest to the failure knows best what it left undone.
    const AppError told = at(ENOSPC).in_storage_context("the note was not added", "Kept", "try again");
    // Equality with told shows that a second call leaves an error that already has a context
    // unchanged.
    EXPECT_EQ(told.in_storage_context("the clip was not created", "Other", "again"), told);
}

TEST(AppError, IpcValueIsAPlainJsonString) {
    // The IPC value is the display text encoded as a JSON string, with inner quotes escaped.
    EXPECT_EQ(error_to_ipc_value(AppError::project_not_open()), "\"Project is not open\"");
    EXPECT_EQ(error_to_ipc_value(AppError::validation("say \"hi\"")), R"("say \"hi\"")");
}

TEST(AppError, DebugFormAndCause) {
    // debug() gives the variant name, followed by the quoted message in parentheses when there is
    // one. Of the two errors checked, only the errno-based one carries a cause.
    EXPECT_EQ(AppError::canceled().debug(), "Canceled");
    EXPECT_EQ(AppError::validation("x").debug(), "Validation(\"x\")");
    EXPECT_TRUE(AppError::io_errno(2).has_cause());
    EXPECT_FALSE(AppError::validation("x").has_cause());
}

// Fails on odd input, so quarter can show which step's error comes out.
Result<int> half(int v) {
    if (v % 2) return AppError::validation("odd");
    return v / 2;
}

Result<int> quarter(int v) {
    // TARVO_TRY binds the value on success and returns the error from quarter on failure. 8 halves
    // to 4 and then to 2, while 6 halves to 3 and the second call fails with odd.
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
