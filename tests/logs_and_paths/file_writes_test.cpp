#include "logs_and_paths/file_writes.hpp"

#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteWholeFile, ReplacesTheWholeContent) {
    testing::TempDir scratch("file-writes");
    const fs::path file = scratch.path() / "t.txt";
    ASSERT_TRUE(write_whole_file(file, "a longer first text").ok());
    ASSERT_TRUE(write_whole_file(file, "short").ok());
    EXPECT_EQ(read_file(file), "short");
    EXPECT_EQ(write_whole_file(scratch.path() / "no/such/dir/t.txt", "x").error().kind(), ErrorKind::Io);
}

TEST(AppendToFile, AddsEachEntryAtTheEnd) {
    testing::TempDir scratch("file-writes");
    const fs::path file = scratch.path() / "log.txt";
    ASSERT_TRUE(append_to_file(file, "first\n").ok());
    ASSERT_TRUE(append_to_file(file, std::string(100000, 'x')).ok());
    ASSERT_TRUE(append_to_file(file, "\nlast\n").ok());
    EXPECT_EQ(read_file(file), "first\n" + std::string(100000, 'x') + "\nlast\n");
}

// A write the device refuses is the disk's problem, told with the file it was for.
TEST(WriteWholeFile, ARefusedWriteIsAStorageErrorNamingTheFile) {
    for (const auto& write : {write_whole_file, append_to_file}) {
        const Status refused = write("/dev/full", "no room");
        ASSERT_FALSE(refused.ok());
        ASSERT_TRUE(refused.error().is_storage()) << refused.error().display();
        EXPECT_EQ(refused.error().storage_failure()->problem, StorageProblem::Full);
        EXPECT_EQ(refused.error().storage_failure()->path, "/dev/full");
    }
}

// A project folder may come from anyone, with links in place of its "logs" or its logs. An
// append into it writes the project's own regular file only; anything else stays as it was,
// the entry is dropped and said to be (refused), and nothing blocks. (Before, a "logs" linked
// to the home folder and an "edits.log" linked to ~/.bashrc appended to the user's shell
// start-up file.)
TEST(AppendInProjectFolder, WritesOnlyTheProjectsOwnRegularFile) {
    struct Case {
        std::string name;
        // Crafts the project folder; gives the path that must be refused, if one must.
        std::function<std::optional<fs::path>(const fs::path& root, const fs::path& outside)> craft;
    };
    const std::vector<Case> cases = {
        {"a plain log", [](const fs::path&, const fs::path&) { return std::optional<fs::path>(); }},
        {"logs linked to a folder of the user's",
         [](const fs::path& root, const fs::path& outside) {
             fs::remove(root / "logs");
             fs::create_directory_symlink(outside, root / "logs");
             return std::optional<fs::path>(root / "logs");
         }},
        {"the log linked to a file of the user's",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_symlink(outside / "edits.log", root / "logs" / "edits.log");
             return std::optional<fs::path>(root / "logs" / "edits.log");
         }},
        {"the log a dangling link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_symlink(outside / "new.txt", root / "logs" / "edits.log");
             return std::optional<fs::path>(root / "logs" / "edits.log");
         }},
        {"the log a FIFO nobody reads",
         [](const fs::path& root, const fs::path&) {
             EXPECT_EQ(::mkfifo((root / "logs" / "edits.log").c_str(), 0644), 0);
             return std::optional<fs::path>(root / "logs" / "edits.log");
         }},
        {"the log a folder",
         [](const fs::path& root, const fs::path&) {
             fs::create_directory(root / "logs" / "edits.log");
             return std::optional<fs::path>(root / "logs" / "edits.log");
         }},
        {"logs a file",
         [](const fs::path& root, const fs::path&) {
             fs::remove(root / "logs");
             std::ofstream(root / "logs") << "x";
             return std::optional<fs::path>(root / "logs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir scratch("project-append");
        const fs::path root = scratch.path() / "Show";
        const fs::path outside = scratch.path() / "home";
        fs::create_directories(root / "logs");
        fs::create_directories(outside);
        std::ofstream(outside / "edits.log") << "alias ls='ls --color'\n";
        const std::optional<fs::path> refused = c.craft(root, outside);

        const Result<ProjectFileAppend> appended = append_in_project_folder(root, "logs", "edits.log", "m1; touch pwned; #\n");
        ASSERT_TRUE(appended.ok()) << appended.error().display();
        EXPECT_EQ(appended->refused, refused);
        EXPECT_EQ(read_file(outside / "edits.log"), "alias ls='ls --color'\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "new.txt")));
        if (!refused) {
            EXPECT_EQ(read_file(root / "logs" / "edits.log"), "m1; touch pwned; #\n");
        }
    }

    testing::TempDir scratch("project-append");
    const Result<ProjectFileAppend> missing = append_in_project_folder(scratch.path(), "logs", "edits.log", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tarvo
