// Which stored segment paths name a file of the project's recording folder, and its size. A plain
// file directly in the folder is looked up through the folder's descriptor; everything else
// (links, deeper paths) is resolved; both ways must give the same answers.
#include "project/project_paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& file, std::size_t count) {
    std::ofstream out(file, std::ios::binary);
    out << std::string(count, 'x');
}

TEST(SegmentFileLookup, CountsRegularFilesThatLieInTheRecordingFolder) {
    testing::TempDir scratch("segment-lookup");
    const fs::path root = scratch / "Show";
    const fs::path recording = root / "recording";
    fs::create_directories(recording / "deeper");
    fs::create_directories(recording / "folder.ts");
    write_bytes(recording / "segment_000000.ts", 1000);
    write_bytes(recording / "deeper" / "segment_000001.ts", 700);
    write_bytes(root / "beside.ts", 300);
    write_bytes(scratch / "outside.ts", 5000);
    fs::create_symlink("segment_000000.ts", recording / "inner_link.ts");
    fs::create_symlink(scratch / "outside.ts", recording / "outer_link.ts");
    fs::create_symlink("../beside.ts", recording / "up_link.ts");
    fs::create_symlink("missing.ts", recording / "dangling.ts");

    const SegmentFileLookup files(root);
    const struct {
        std::string stored;
        std::optional<std::uintmax_t> size;
    } cases[] = {
        {"recording/segment_000000.ts", 1000},
        {"recording/deeper/segment_000001.ts", 700},
        {"recording/inner_link.ts", 1000},
        {"recording/outer_link.ts", std::nullopt},
        {"recording/up_link.ts", std::nullopt},
        {"recording/dangling.ts", std::nullopt},
        {"recording/missing.ts", std::nullopt},
        {"recording/folder.ts", std::nullopt},
        {"recording/", std::nullopt},
        {"recording/.", std::nullopt},
        {"beside.ts", std::nullopt},
        {"recording/../beside.ts", std::nullopt},
        {"recording/deeper/../segment_000000.ts", std::nullopt},
        {(recording / "segment_000000.ts").string(), std::nullopt},
        {std::string("recording/segment_000000.ts\0.mp4", 32), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files.regular_file_size(c.stored), c.size) << c.stored;
    }

    // Only a plain file directly in the folder is named without resolving anything, as the
    // resolved path of it.
    const fs::path plain = fs::canonical(recording / "segment_000000.ts");
    for (const auto& c : cases) {
        const std::optional<fs::path> expected =
            c.stored == "recording/segment_000000.ts" ? std::optional<fs::path>(plain) : std::nullopt;
        EXPECT_EQ(files.plain_recording_file(c.stored), expected) << c.stored;
    }
}

TEST(SegmentFileLookup, ARecordingFolderThatLeavesTheProjectHoldsNothing) {
    testing::TempDir scratch("segment-lookup-away");
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere);
    write_bytes(elsewhere / "segment_000000.ts", 1000);
    const fs::path root = scratch / "Show";
    fs::create_directories(root);
    fs::create_directory_symlink(elsewhere, root / "recording");
    EXPECT_EQ(SegmentFileLookup(root).regular_file_size("recording/segment_000000.ts"), std::nullopt);
    EXPECT_EQ(SegmentFileLookup(root).plain_recording_file("recording/segment_000000.ts"), std::nullopt);

    // No recording folder at all.
    const fs::path bare = scratch / "Bare";
    fs::create_directories(bare);
    EXPECT_EQ(SegmentFileLookup(bare).regular_file_size("recording/segment_000000.ts"), std::nullopt);
    EXPECT_EQ(SegmentFileLookup(bare).plain_recording_file("recording/segment_000000.ts"), std::nullopt);
}

}  // namespace
}  // namespace tarvo
