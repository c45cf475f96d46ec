#include "logs_and_paths/file_writes.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
}  // namespace tarvo
