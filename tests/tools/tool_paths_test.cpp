/*
 * Tests for finding the external tools streamlink, ffmpeg and ffprobe and for reading their
 * versions. A fixture creates temporary folders, points PATH at one of them and unsets each tool's
 * override variable. Each test then writes small shell scripts named after tools, so it controls
 * what locate_tool finds and what probe_tool reads back. The tests cover the search order, which
 * candidates are skipped, how the version line is taken from output, the not-found and failure
 * messages, the time limit on a hanging tool, and the order of dependency_statuses results. A last
 * test runs against the real programs on the system search path.
 */
#include "support/process_probe.hpp"
#include "tools/dependency_status_json.hpp"
#include "tools/tool_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is saved before anything changes so the destructor can restore it; a null
    // value leaves the variable unset for the object's lifetime.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // Puts back the saved value, or unsets the variable if it was unset at construction.
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty when the variable did not exist at construction.
    std::optional<std::string> old_;
};

// Three tool folders and a PATH folder, each possibly holding a script named after a tool.
class ToolFolders : public ::testing::Test {
protected:
    testing::TempDir root{"tool-folders"};
    fs::path shipped = root.path() / "shipped";
    fs::path beside = root.path() / "beside";
    fs::path on_path = root.path() / "on-path";
    fs::path elsewhere = root.path() / "elsewhere";
    // The folders are searched in this order; the third is never created, so lookup has to cope
    // with a folder that does not exist.
    ToolPaths paths{{shipped, beside, root.path() / "missing-folder"}};
    // Members initialize in declaration order, so on_path exists before PATH is set to it alone.
    // The three override variables are unset so the host environment cannot change results, and
    // all four are restored in reverse order when the test ends.
    ScopedEnv path_env{"PATH", on_path.string()};
    ScopedEnv streamlink_env{"TARVO_STREAMLINK_PATH", std::nullopt};
    ScopedEnv ffmpeg_env{"TARVO_FFMPEG_PATH", std::nullopt};
    ScopedEnv ffprobe_env{"TARVO_FFPROBE_PATH", std::nullopt};

    // Creates every folder except the missing one so scripts can be written into them.
    void SetUp() override {
        for (const auto& d : {shipped, beside, on_path, elsewhere}) fs::create_directories(d);
    }

    // Writes an executable shell script running body and returns its path; the version test calls
    // this again with the same name for each case.
    fs::path tool(const fs::path& dir, const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        testing::write_script(p, "#!/bin/sh\n" + body + "\n");
        return p;
    }
};

// Each step adds a candidate of higher priority and checks that it wins: PATH alone, then the
// variable over PATH, then the second folder over the variable, then the first folder over the
// second.
TEST_F(ToolFolders, SearchOrderIsFoldersThenVariableThenPath) {
    const auto in_path = tool(on_path, "ffmpeg", "echo path");
    EXPECT_EQ(locate_tool(paths, ToolKind::Ffmpeg), in_path);

    const auto named = tool(elsewhere, "my-ffmpeg", "echo var");
    {
        // Scoped so the variable is unset again before the ffprobe check below.
        ScopedEnv var("TARVO_FFMPEG_PATH", named.string());
        EXPECT_EQ(locate_tool(paths, ToolKind::Ffmpeg), named);
        const auto second_folder = tool(beside, "ffmpeg", "echo beside");
        EXPECT_EQ(locate_tool(paths, ToolKind::Ffmpeg), second_folder);
        const auto first_folder = tool(shipped, "ffmpeg", "echo shipped");
        EXPECT_EQ(locate_tool(paths, ToolKind::Ffmpeg), first_folder);
    }
    // Nothing anywhere for ffprobe.
    EXPECT_FALSE(locate_tool(paths, ToolKind::Ffprobe));
}

TEST_F(ToolFolders, AVariableNamingAFolderOrNothingIsPassedOver) {
    const auto in_path = tool(on_path, "streamlink", "echo path");
    // A folder, a path that does not exist and an empty string each fail as an override, and
    // lookup falls back to PATH.
    for (const std::string& value : {elsewhere.string(), (elsewhere / "gone").string(), std::string()}) {
        ScopedEnv var("TARVO_STREAMLINK_PATH", value);
        EXPECT_EQ(locate_tool(paths, ToolKind::Streamlink), in_path) << value;
    }
}

TEST_F(ToolFolders, SearchPathWantsAnExecutableFile) {
    // A folder named like the tool, and a file without the execute bit, are skipped.
    fs::create_directories(on_path / "ffprobe");
    const fs::path second = root.path() / "on-path-2";
    fs::create_directories(second);
    std::ofstream(second / "ffprobe") << "not executable";
    const fs::path third = root.path() / "on-path-3";
    fs::create_directories(third);
    const auto good = tool(third, "ffprobe", "echo ok");
    // PATH entries are colon-separated and scanned left to right, so only the third entry gives a
    // match.
    ScopedEnv path("PATH", on_path.string() + ":" + second.string() + ":" + third.string());
    EXPECT_EQ(locate_tool(paths, ToolKind::Ffprobe), good);
}

// With nothing installed, path and version serialize as null and the error names the tool and its
// own variable.
TEST_F(ToolFolders, NotFoundStatusNamesTheToolAndItsVariable) {
    const DependencyStatus s = probe_tool(paths, ToolKind::Ffprobe);
    EXPECT_EQ(json::to_json(s),
              R"({"name":"ffprobe","found":false,"path":null,"version":null,"error":"ffprobe was not found. )"
              R"(Install a release bundle, put it in the Tarvo bin folder, set TARVO_FFPROBE_PATH, or add it to PATH."})");
    EXPECT_EQ(*probe_tool(paths, ToolKind::Streamlink).error,
              "streamlink was not found. Install a release bundle, put it in the Tarvo bin folder, set "
              "TARVO_STREAMLINK_PATH, or add it to PATH.");
}

struct VersionCase {
    std::string label;
    std::string script;
    std::optional<std::string> version;
};

// The first output line is trimmed and kept, and stdout is preferred over stderr. No output gives
// "Unknown version", while a blank first line gives an empty string rather than a later line. A
// nonzero exit still yields a version, and standard input is /dev/null, so cat ends at once
// instead of blocking.
TEST_F(ToolFolders, VersionIsTheFirstLineOfOutput) {
    const std::vector<VersionCase> cases = {
        {"stdout", R"(echo "  ffmpeg version 5.1.9 Copyright  "; echo second)", "ffmpeg version 5.1.9 Copyright"},
        {"stderr only", R"(echo "ffmpeg from stderr" >&2)", "ffmpeg from stderr"},
        {"stdout wins", R"(echo out; echo err >&2)", "out"},
        {"crlf", R"(printf 'v1.0\r\nnext\r\n')", "v1.0"},
        // No-break and ideographic spaces around the line are white space too.
        {"unicode white space", R"(printf '\302\240 v3.1\343\200\200\n')", "v3.1"},
        {"nothing at all", "true", "Unknown version"},
        {"blank first line", R"(echo; echo v2)", ""},
        {"failure status with a line", R"(echo broken-but-here; exit 3)", "broken-but-here"},
        {"the argument it got", R"(echo "args: $*")", "args: -version"},
        {"standard input is /dev/null", R"(/bin/cat; echo after-stdin)", "after-stdin"},
    };
    for (const auto& c : cases) {
        const auto path = tool(shipped, "ffmpeg", c.script);
        const DependencyStatus s = probe_tool(paths, ToolKind::Ffmpeg);
        EXPECT_EQ(s.name, "ffmpeg");
        EXPECT_TRUE(s.found) << c.label;
        EXPECT_EQ(s.path, path.string()) << c.label;
        EXPECT_EQ(s.version, c.version) << c.label;
        EXPECT_FALSE(s.error) << c.label;
    }
    // Streamlink receives --version, unlike the -version that ffmpeg gets.
    tool(shipped, "streamlink", R"(echo "args: $*")");
    EXPECT_EQ(probe_tool(paths, ToolKind::Streamlink).version, "args: --version");
}

// Unlike the PATH search, the folder search accepts a file without the execute bit. The failed
// launch (EACCES) is reported in error, with found still true and no version.
TEST_F(ToolFolders, ALocatedFileThatCannotRunIsFoundWithTheReason) {
    std::ofstream(shipped / "ffmpeg") << "plain text";
    const DependencyStatus s = probe_tool(paths, ToolKind::Ffmpeg);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.path, (shipped / "ffmpeg").string());
    EXPECT_FALSE(s.version);
    EXPECT_EQ(s.error, "Found the executable but could not read its version: Permission denied (os error 13)");
}

// The script writes its shell pid and then execs sleep, so that pid becomes the sleeping process.
// With a 300 ms limit the probe gives up, and the test confirms the process no longer exists
// afterwards.
TEST_F(ToolFolders, AToolThatHangsIsGivenUpAfterTheTimeLimit) {
    testing::TempDir pid_dir("probe-hang");
    const auto pid_file = pid_dir.path() / "pid";
    tool(shipped, "ffprobe", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 60");
    const DependencyStatus s = probe_tool(paths, ToolKind::Ffprobe, 300ms);
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.version);
    EXPECT_EQ(s.error, "Found the executable but could not read its version: ffprobe did not finish within 1 second");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::process_gone(pid));
}

// A missing tool still gets an entry marked not found, and a caller's list is answered in its own
// order.
TEST_F(ToolFolders, DependencyStatusesKeepTheGivenOrder) {
    tool(shipped, "ffprobe", "echo probe 1");
    tool(on_path, "streamlink", "echo streamlink 5.2.1");
    const auto all = dependency_statuses(paths, kAllToolKinds);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "streamlink");
    EXPECT_EQ(all[0].version, "streamlink 5.2.1");
    EXPECT_EQ(all[1].name, "ffmpeg");
    EXPECT_FALSE(all[1].found);
    EXPECT_EQ(all[2].name, "ffprobe");
    EXPECT_EQ(all[2].version, "probe 1");
    const std::vector<ToolKind> reversed = {ToolKind::Ffprobe, ToolKind::Streamlink};
    const auto two = dependency_statuses(paths, reversed);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].name, "ffprobe");
    EXPECT_EQ(two[1].name, "streamlink");
}

TEST(ToolKinds, NamesArgumentsAndVariables) {
    EXPECT_EQ(tool_name(ToolKind::Streamlink), "streamlink");
    EXPECT_EQ(tool_version_argument(ToolKind::Streamlink), "--version");
    EXPECT_EQ(tool_path_variable(ToolKind::Streamlink), "TARVO_STREAMLINK_PATH");
    EXPECT_EQ(tool_name(ToolKind::Ffmpeg), "ffmpeg");
    EXPECT_EQ(tool_version_argument(ToolKind::Ffmpeg), "-version");
    EXPECT_EQ(tool_path_variable(ToolKind::Ffmpeg), "TARVO_FFMPEG_PATH");
    EXPECT_EQ(tool_name(ToolKind::Ffprobe), "ffprobe");
    EXPECT_EQ(tool_version_argument(ToolKind::Ffprobe), "-version");
    EXPECT_EQ(tool_path_variable(ToolKind::Ffprobe), "TARVO_FFPROBE_PATH");
}

TEST(RealTools, DebianToolsAnswerTheirVersion) {
    // The real programs from Debian, found on the normal search path.
    ScopedEnv streamlink_env{"TARVO_STREAMLINK_PATH", std::nullopt};
    // No tool folders are given, and only the streamlink variable is cleared here.
    const ToolPaths none;
    const auto all = dependency_statuses(none, kAllToolKinds);
    EXPECT_EQ(all[0].version, "streamlink 5.2.1");
    // rfind from position 0 can only match at the start, so this is a starts-with check;
    // value_or("") makes a missing version fail the check instead of throwing.
    EXPECT_EQ(all[1].version.value_or("").rfind("ffmpeg version ", 0), 0u);
    EXPECT_EQ(all[2].version.value_or("").rfind("ffprobe version ", 0), 0u);
}

}  // namespace
}  // namespace tarvo
