/*
 * Checks three path helpers: sanitize_file_name against a table of inputs and a byte cap,
 * unique_path for the next unused name in a folder, and create_unique_file and create_unique_dir
 * for claiming such a name on disk. Each folder test works in its own testing::TempDir, so every
 * taken name comes from the test itself. Files, folders and dangling symbolic links all count as
 * taken, and numbering runs "(2)", "(3)" and on until a random suffix takes over.
 */
#include "logs_and_paths/paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFileName, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Stream: Day 1", "My Stream_ Day 1"},
        {"a??b", "a_b"},
        {"a? ?b", "a_ _b"},
        {"a?_?b", "a___b"},
        {"???", "_"},
        {"<>:\"/\\|?*", "_"},
        {" . .. ", ""},
        {"", ""},
        {"a\nb\tc", "a_b_c"},
        {"\n\tname\t\n", "name"},
        {"\xe3\x80\x80name\xc2\xa0", "name"},   // Unicode white space at the ends
        {"a\x7f" "b\xc2\x85" "c", "a_b_c"},         // delete and a C1 control in the middle
        {"con", "_con"},
        {"Con.txt", "_Con.txt"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"CON.", "_CON"},
        {"lpt9", "_lpt9"},
        {"com1", "_com1"},
        {"AUX", "_AUX"},
        {"COM0", "COM0"},
        {"COM10", "COM10"},
        {"LPT", "LPT"},
        {"conx", "conx"},
        {"con .txt", "con .txt"},
        {"..hidden..", "hidden"},
        {"Caf\xc3\xa9 \xf0\x9f\x8e\xa5", "Caf\xc3\xa9 \xf0\x9f\x8e\xa5"},
        {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_file_name(input), expected) << input;
}

TEST(SanitizeFileName, LengthIsBoundedAtWholeCharacters) {
    // The cap is 80 bytes: 100 ASCII letters come back as their first 80.
    EXPECT_EQ(sanitize_file_name(std::string(100, 'x')), std::string(80, 'x'));
    // The cut leaves a space at the new end, which is trimmed.
    EXPECT_EQ(sanitize_file_name(std::string(79, 'x') + " tail"), std::string(79, 'x'));
    // Byte 80 falls inside a two-byte character: the whole character is kept (81 bytes).
    const std::string e_acute = "\xc3\xa9";
    EXPECT_EQ(sanitize_file_name(std::string(79, 'x') + e_acute + "yyy"), std::string(79, 'x') + e_acute);
    // Four-byte characters: 20 of them are 80 bytes, then the walk stops.
    std::string emoji;
    for (int i = 0; i < 30; ++i) emoji += "\xf0\x9f\x8e\xa5";
    EXPECT_EQ(sanitize_file_name(emoji).size(), 80u);
}

// Writes one byte so the path exists as a regular file; the temporary stream closes at the end of
// the statement.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(UniquePath, NumbersTakenNames) {
    testing::TempDir dir;
    EXPECT_EQ(unique_path(dir.path(), "Stream"), dir / "Stream");
    touch(dir / "Stream");  // a file takes the name as well as a folder does
    EXPECT_EQ(unique_path(dir.path(), "Stream"), dir / "Stream (2)");
    fs::create_directory(dir / "Stream (2)");
    EXPECT_EQ(unique_path(dir.path(), "Stream"), dir / "Stream (3)");
    // A dangling link is not free: writing there would follow it.
    fs::create_symlink(dir / "nowhere", dir / "Stream (3)");
    EXPECT_EQ(unique_path(dir.path(), "Stream"), dir / "Stream (4)");
    fs::create_symlink(dir / "nowhere", dir / "Link");
    EXPECT_EQ(unique_path(dir.path(), "Link"), dir / "Link (2)");
}

// "N" and "N (2)" to "N (9999)" take 9999 names, so numbering runs out; the name then becomes "N-"
// and 32 lowercase hex digits, 34 characters, in the same folder.
TEST(UniquePath, AfterNineThousandNineHundredNinetyNineComesARandomSuffix) {
    testing::TempDir dir;
    touch(dir / "N");
    for (int k = 2; k <= 9999; ++k) touch(dir / ("N (" + std::to_string(k) + ")"));
    const auto first = unique_path(dir.path(), "N");
    const auto second = unique_path(dir.path(), "N");
    // The suffix is not counted: two calls over an unchanged folder give two names.
    EXPECT_NE(first, second);
    for (const auto& p : {first, second}) {
        const std::string name = p.filename().string();
        ASSERT_EQ(name.size(), 2u + 32u) << name;
        EXPECT_EQ(name.substr(0, 2), "N-");
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos) << name;
        EXPECT_EQ(p.parent_path(), dir.path());
    }
    auto created = create_unique_dir(dir.path(), "N");
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(fs::is_directory(*created));
    EXPECT_EQ(created->filename().string().size(), 34u);
}

// The file goes through no dangling link at the name. For a file the number goes before the
// extension, while for a folder the whole name is the base, so "clip.mp4" becomes "clip.mp4 (2)".
TEST(CreateUnique, ClaimsTheFirstFreeNameAndSkipsLinks) {
    testing::TempDir dir;
    fs::create_symlink(dir / "nowhere", dir / "clip.mp4");
    auto file = create_unique_file(dir.path(), "clip", ".mp4");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, dir / "clip (2).mp4");
    EXPECT_TRUE(fs::is_regular_file(*file));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));  // nothing was created through the link

    auto folder = create_unique_dir(dir.path(), "clip.mp4");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, dir / "clip.mp4 (2)");

    // A missing parent folder is an I/O error carrying the system's message and code.
    auto missing = create_unique_dir(dir / "absent", "Stream");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
}

// 8 threads each claim 40 folders and 40 files under one base; 320 distinct paths of each kind
// mean no name was handed out twice.
TEST(CreateUnique, RacingCallersNeverShareAName) {
    testing::TempDir dir;
    constexpr int threads = 8;
    constexpr int per_thread = 40;
    std::vector<std::vector<fs::path>> dirs(threads), files(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto d = create_unique_dir(dir.path(), "Stream");
                auto f = create_unique_file(dir.path(), "Stream", ".mp4");
                // A failed claim is dropped rather than asserted, so it shows up as a short count
                // below.
                if (d.ok()) dirs[t].push_back(*d);
                if (f.ok()) files[t].push_back(*f);
            }
        });
    }
    for (auto& th : pool) th.join();
    std::set<fs::path> all_dirs, all_files;
    for (int t = 0; t < threads; ++t) {
        all_dirs.insert(dirs[t].begin(), dirs[t].end());
        all_files.insert(files[t].begin(), files[t].end());
    }
    EXPECT_EQ(all_dirs.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(all_files.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_TRUE(all_dirs.count(dir / "Stream"));
    // Claims leave no gaps: 320 folders take "Stream" and "Stream (2)" through "Stream (320)".
    EXPECT_TRUE(all_dirs.count(dir / ("Stream (" + std::to_string(threads * per_thread) + ")")));
    EXPECT_TRUE(all_files.count(dir / "Stream.mp4"));
}

}  // namespace
}  // namespace tarvo
