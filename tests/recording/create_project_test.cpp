/*
 * Checks quality validation and project creation. validate_quality is run against a table of
 * accepted and refused strings. create_project is run on the fixture's runtime through a helper
 * that always passes one fixed Kick channel source and the quality "720p60". The creation tests
 * expect four things: the project folder with its five subfolders, the database row and
 * project.json all agree; folder names stay distinct even for eight simultaneous starts of one
 * name; and refusals carry plain-language messages.
 */
#include "database/projects.hpp"
#include "model/json_record.hpp"
#include "recording/start_recording.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

// Each case pairs a quality string with whether it must pass. The cases pin the length limit (80
// characters pass, 81 fail) and refuse empty text, surrounding spaces, a non-ASCII letter, a comma
// and anything that begins with a dash, while a dash later in the string is allowed.
TEST(ValidateQuality, Table) {
    struct Case {
        std::string quality;
        bool valid;
    };
    const Case cases[] = {
        {"best", true},
        {"720p60", true},
        {"audio_only", true},
        {"1080p60+", true},
        {"a-b", true},
        {std::string(80, 'x'), true},
        {std::string(79, 'x') + "-", true},
        {std::string(81, 'x'), false},
        {"", false},
        {" best", false},
        {"best ", false},
        {"b\xc3\xa9st", false},   // a non-ASCII letter
        {"best,worst", false},
        {"-", false},             // would reach Streamlink as an option
        {"--player=x", false},
        {"-best", false},
    };
    for (const Case& c : cases) {
        Status result = validate_quality(c.quality);
        // Printing the quality names the case that broke, since every case shares this one
        // assertion.
        EXPECT_EQ(result.ok(), c.valid) << "'" << c.quality << "'";
        if (!result.ok()) {
            // Every refusal, whatever its cause, must carry this same message.
            EXPECT_EQ(result.error().display(), "The selected stream quality is not valid");
        }
    }
}

class CreateProjectTest : public ::testing::Test {
protected:
    // The runtime is shut down only after the test body has returned, by which point the race test
    // has joined all of its threads.
    ~CreateProjectTest() override { runtime_.shutdown(); }

    // The original URL keeps its capital letter while the normalized one is lower case, so the
    // row's source_url check shows which of the two was stored. block_on waits on a new strand for
    // create_project, which is handed the runtime's blocking pool.
    Result<ActiveProject> create(const std::string& storage, const std::string& name) {
        ChannelSource source;
        source.platform = Platform::Kick;
        source.channel_name = "somebody";
        source.original_url = "kick.com/Somebody";
        source.normalized_url = "https://kick.com/somebody";
        return block_on(runtime_.new_strand(),
                        create_project(runtime_.blocking_pool(), storage, name, source, "720p60"));
    }

    // Each test gets its own temporary folder, so any folder-name collision comes from within that
    // one test.
    TempDir dir_{"tarvo-create-project"};
    Runtime runtime_{2, 4};
};

// Reads in binary mode so the comparison with to_json_indented sees the exact bytes, line endings
// included.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(CreateProjectTest, MakesTheFolderLayoutTheRowAndProjectJson) {
    // None of these three levels exists yet, so creation must make the missing parents.
    const fs::path storage = dir_.path() / "not" / "yet" / "there";
    // The name is trimmed and characters such as ':' and '?' become '_', so "  Late: show?  " must
    // become "Late_ show_" with its inner space kept.
    auto created = create(storage.string(), "  Late: show?  ");
    ASSERT_TRUE(created.ok()) << created.error().display();
    const ActiveProject& project = *created;

    // canonical can resolve this path only because creation has made the storage folder; root_dir
    // is expected to be that resolved absolute path.
    const fs::path folder = fs::canonical(storage) / "Late_ show_";
    EXPECT_EQ(project.root_dir, folder);
    EXPECT_EQ(project.database_path, folder / "project.db");
    for (const char* sub : {"recording", "thumbnails", "exports", "logs", "temp"}) {
        EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
    }

    const Project& row = project.project;
    EXPECT_EQ(row.name, "Late_ show_");
    EXPECT_EQ(row.platform, "kick");
    EXPECT_EQ(row.channel_name, "somebody");
    EXPECT_EQ(row.source_url, "https://kick.com/somebody");
    EXPECT_EQ(row.selected_quality, "720p60");
    EXPECT_EQ(row.status, "ready");
    EXPECT_EQ(row.recording_path, (folder / "recording").string());
    // A project that has not recorded yet has neither a start nor an end time.
    EXPECT_FALSE(row.started_at_utc);
    EXPECT_FALSE(row.ended_at_utc);
    // On a new row the created and updated times must match exactly.
    EXPECT_EQ(row.created_at_utc, row.updated_at_utc);
    EXPECT_EQ(row.id.size(), 36u);

    // The row read back from project.db must equal the returned one, and project.json must hold
    // exactly its indented JSON, opening with the id field two spaces in.
    EXPECT_EQ(load_project(project.database_path).value(), row);
    EXPECT_EQ(read_file(folder / "project.json"), json::to_json_indented(row));
    EXPECT_EQ(read_file(folder / "project.json").rfind("{\n  \"id\": ", 0), 0u);
}

TEST_F(CreateProjectTest, SameNameGetsItsOwnFolderEvenAtTheSameMoment) {
    // Two calls in a row with one name: the second folder gets " (2)" while its project name stays
    // "Show", so only the folder name is changed.
    auto first = create(dir_.path().string(), "Show");
    auto second = create(dir_.path().string(), "Show");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->root_dir.filename(), "Show");
    EXPECT_EQ(second->root_dir.filename(), "Show (2)");
    EXPECT_EQ(second->project.name, "Show");

    // Eight starts at once with one name: eight folders, none shared.
    std::vector<std::thread> starts;
    // Each slot starts out as an error, so a thread that never stored its result would fail the
    // ok() check below.
    std::vector<Result<ActiveProject>> results(8, AppError::other("not run"));
    for (int i = 0; i < 8; ++i) {
        // i is captured by value so each thread writes its own slot; results is sized before any
        // thread starts, so it never reallocates under them.
        starts.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = create(dir_.path().string(), "Race"); });
    }
    for (auto& t : starts) t.join();
    std::set<fs::path> folders;
    for (const auto& r : results) {
        ASSERT_TRUE(r.ok()) << r.error().display();
        folders.insert(r->root_dir);
        EXPECT_TRUE(load_project(r->database_path).ok());
    }
    // Eight distinct root folders show that no two simultaneous starts claimed the same folder.
    EXPECT_EQ(folders.size(), 8u);
}

TEST_F(CreateProjectTest, Refusals) {
    // A name that cleans to nothing: the storage folder is made, no project folder.
    const fs::path storage = dir_.path() / "store";
    // " . .. " holds only spaces and dot names, which clean to nothing; the storage folder is
    // still created and is left empty.
    auto blank = create(storage.string(), " . .. ");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().display(), "Project name must contain at least one valid character");
    EXPECT_TRUE(fs::is_directory(storage));
    EXPECT_TRUE(fs::is_empty(storage));

    // A storage location that is a file.
    std::ofstream(dir_.path() / "a-file") << "x";
    // This path runs through a regular file, so the sub folder cannot be made; the message must
    // name that file and not contain the system's "os error" text.
    auto on_file = create((dir_.path() / "a-file" / "sub").string(), "Show");
    ASSERT_FALSE(on_file.ok());
    // Told in words, with the file that stands in the way, not the system's raw text.
    EXPECT_NE(on_file.error().display().find((dir_.path() / "a-file").string()), std::string::npos)
        << on_file.error().display();
    EXPECT_EQ(on_file.error().display().find("os error"), std::string::npos) << on_file.error().display();

    // No folder, or one that would be taken from the working directory.
    auto empty = create("", "Show");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "Choose a folder for Project storage.");
    auto relative = create("Videos", "Show");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().display(),
              "Project storage must be a full folder path, starting with \"/\": \"Videos\" is not one. Choose the "
              "folder with the folder button, or type its full path.");
}

}  // namespace
}  // namespace tarvo::testing
