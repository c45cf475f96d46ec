/*
 * Checks the search order of folders for bundled tools: the shipped media folder under the
 * resource dir, then "bin" beside the executable, then the build tree when development paths are
 * compiled in. It also checks that an empty resource dir falls back to the executable's folder.
 */
#include "lib/tool_dirs.hpp"

#include "platform/executable.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(ToolDirs, ShippedFolderThenBinBesideTheProgramThenTheBuildTree) {
    auto paths = tool_bin_dirs("/opt/tarvo");
    ASSERT_TRUE(paths.ok());
    auto exe = executable_path();
    ASSERT_TRUE(exe.has_value());
    std::vector<fs::path> expected{"/opt/tarvo/media/linux-x64/bin", exe->parent_path() / "bin"};
#if TARVO_DEV_TOOL_PATHS
    expected.emplace_back(TARVO_BUILD_BIN_DIR);
#endif
    EXPECT_EQ(paths->dirs, expected);
}

TEST(ToolDirs, TheResourceFolderDefaultsToTheProgramsFolder) {
    auto resources = resolve_resource_dir({});
    ASSERT_TRUE(resources.ok());
    EXPECT_EQ(*resources, executable_path()->parent_path());
    auto paths = tool_bin_dirs({});
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->dirs.front(), executable_path()->parent_path() / "media/linux-x64/bin");
}

}  // namespace
}  // namespace tarvo
