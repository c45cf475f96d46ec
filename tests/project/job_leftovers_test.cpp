// Telling the files of interrupted jobs from everything else in a project folder, and removing
// exactly those.
#include "project/job_leftovers.hpp"

#include "export/export_job.hpp"
#include "master/master_job.hpp"
#include "project/own_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using Job = TemporaryFileOwner::Job;

constexpr const char* kId = "0b6f2f7e-3c1a-4d2b-9e8f-1a2b3c4d5e6f";
constexpr const char* kOtherId = "7d1e4c2a-9b3f-4e5d-8a6c-0f1e2d3c4b5a";

// The names the jobs give their files are the names recognised here.
TEST(JobLeftovers, TheJobsOwnFileNamesAreRecognised) {
    ActiveProject project;
    project.root_dir = "/p";
    const std::vector<std::pair<fs::path, Job>> made = {
        {export_manifest_path(project, kId), Job::Export},
        {export_text_layer_path(project, kId, 0), Job::Export},
        {export_text_layer_path(project, kId, 12), Job::Export},
        {export_partial_path(project, kId), Job::Export},
        {master_manifest_path(project.root_dir, kId), Job::Build},
        {master_partial_path(project.root_dir, kId), Job::Build},
    };
    for (const auto& [path, job] : made) {
        EXPECT_EQ(temporary_file_owner(path.filename().string()), (TemporaryFileOwner{job, kId})) << path;
    }
    // The partial outputs lie beside the files they become, on the disk of "exports".
    EXPECT_EQ(export_partial_path(project, kId).parent_path(), "/p/exports");
    EXPECT_EQ(master_partial_path(project.root_dir, kId).parent_path(), "/p/exports");
    // An earlier version wrote them in "temp".
    EXPECT_EQ(temporary_file_owner("export-" + std::string(kId) + ".partial.mp4"), (TemporaryFileOwner{Job::Export, kId}));
    EXPECT_EQ(temporary_file_owner("master-" + std::string(kId) + ".partial.mp4"), (TemporaryFileOwner{Job::Build, kId}));
    // Names that only start or end like ours are someone else's.
    for (const std::string& name : std::vector<std::string>{"concat-notes.txt", "concat-0b6f2f7e-3c1a-4d2b-9e8f-1a2b3c4d5e6.txt",
                                   "concat-0b6f2f7e-3c1a-4d2b-9e8f-1a2b3c4d5e6fx.txt", "text-" + std::string(kId) + "-.txt",
                                   "text-" + std::string(kId) + "-1a.txt", "text-" + std::string(kId) + ".txt",
                                   "export-" + std::string(kId) + ".mp4", "master-" + std::string(kId) + ".mp4",
                                   "master-0b6f2f7e_3c1a-4d2b-9e8f-1a2b3c4d5e6f.ffconcat", "project.lock"}) {
        EXPECT_EQ(temporary_file_owner(name), std::nullopt) << name;
    }
}

class RemoveJobLeftovers : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "temp");
        fs::create_directories(root() / "exports");
    }
    fs::path root() const { return folder_.path() / "Show"; }
    void write(const fs::path& relative, const std::string& bytes = "") {
        std::ofstream(root() / relative, std::ios::binary) << bytes;
    }
    std::set<std::string> names(const std::string& sub) const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(root() / sub)) found.insert(entry.path().filename().string());
        return found;
    }
    // A stored output path, as start_export writes it (possibly from where the project was then).
    std::string stored(const std::string& name, const std::string& folder = "") const {
        return ((folder.empty() ? root() : fs::path(folder)) / "exports" / name).string();
    }

    testing::TempDir folder_{"job-leftovers"};
};

TEST_F(RemoveJobLeftovers, OnlyWhatInterruptedJobsLeft) {
    const std::string id = kId, other = kOtherId;
    for (const std::string& name : std::vector<std::string>{"concat-" + id + ".txt", "text-" + id + "-0.txt", "export-" + id + ".partial.mp4",
                                    "master-" + id + ".ffconcat", "master-" + id + ".partial.mp4",
                                    "concat-" + other + ".txt", "export-" + other + ".partial.mp4", "notes.txt",
                                    "recording-reserve.bin"}) {
        write(fs::path("temp") / name, "x");
    }
    write("exports/Failed.mp4");
    write("exports/Canceled.mp4");
    write("exports/Moved.mp4");
    write("exports/Running.mp4");
    write("exports/Done.mp4", "a finished clip");
    write("exports/Failed but written.mp4", "a file the user put there");
    write("exports/Empty of the user's.mp4");
    write("exports/.export-" + id + ".partial.mp4", "x");
    write("exports/.master-" + id + ".partial.mp4", "x");
    write("exports/.export-" + other + ".partial.mp4", "x");
    write("exports/export-" + id + ".partial.mp4", "a file of the user's named like ours");
    const std::vector<ExportOutput> rows = {
        {"failed", stored("Failed.mp4")},
        {"canceled", stored("Canceled.mp4")},
        {"failed", stored("Moved.mp4", "/where/the/project/was")},
        {"failed", stored("Running.mp4")},
        {"exporting", stored("Running.mp4")},
        {"completed", stored("Done.mp4")},
        {"failed", stored("Failed but written.mp4")},
        {"failed", "/elsewhere/Empty of the user's.mp4"},
    };
    RunningProjectJobs running;
    running.export_ids = {other};

    const RemovedLeftovers removed = remove_job_leftovers(root(), rows, {}, running);
    EXPECT_EQ(names("temp"), (std::set<std::string>{"concat-" + other + ".txt", "export-" + other + ".partial.mp4",
                                                    "notes.txt"}));
    EXPECT_EQ(names("exports"), (std::set<std::string>{"Running.mp4", "Done.mp4", "Failed but written.mp4",
                                                       "Empty of the user's.mp4", ".export-" + other + ".partial.mp4",
                                                       "export-" + id + ".partial.mp4"}));
    EXPECT_EQ(removed.temporary.size(), 8u);
    EXPECT_EQ(removed.placeholders.size(), 3u);

    // A build running in this process keeps its files.
    write(fs::path("temp") / ("master-" + id + ".partial.mp4"), "x");
    running.build = true;
    write("exports/.master-" + id + ".partial.mp4", "x");
    remove_job_leftovers(root(), rows, {}, running);
    EXPECT_TRUE(names("temp").contains("master-" + id + ".partial.mp4"));
    EXPECT_TRUE(names("exports").contains(".master-" + id + ".partial.mp4"));

    // A recording running in this process keeps the room it set aside.
    write("temp/recording-reserve.bin", "x");
    running.recording = true;
    remove_job_leftovers(root(), rows, {}, running);
    EXPECT_TRUE(names("temp").contains("recording-reserve.bin"));
}

// "temp" and "exports" that lead out of the project (links to a folder elsewhere): nothing is
// removed in "temp" through the link, and in "exports" only the leftovers the program recorded
// as the files it wrote there (the same name on another file, or no record, keeps a file).
TEST_F(RemoveJobLeftovers, ThroughALinkOnlyWhatTheProgramRecordedGoes) {
    const fs::path elsewhere = folder_.path() / "Other disk";
    for (const std::string sub : {"temp", "exports"}) {
        fs::create_directories(elsewhere / sub);
        fs::remove_all(root() / sub);
        fs::create_directory_symlink(elsewhere / sub, root() / sub);
    }
    const std::string id = kId, other = kOtherId;
    write(fs::path("temp") / ("concat-" + id + ".txt"), "x");
    write("temp/recording-reserve.bin", "x");
    write("exports/.export-" + id + ".partial.mp4", "the program's");
    write("exports/.master-" + other + ".partial.mp4", "another program's, named like ours");
    write("exports/.master-" + id + ".partial.mp4", "another program's, never recorded");
    write("exports/Failed.mp4");
    write("exports/Canceled.mp4");
    const auto recorded = [&](const std::string& name, bool still_written) {
        RecordedExportFile record{*file_identity(root() / "exports" / name), still_written};
        return std::pair<const std::string, RecordedExportFile>(name, record);
    };
    std::map<std::string, RecordedExportFile> written = {recorded(".export-" + id + ".partial.mp4", true),
                                                         recorded("Failed.mp4", false)};
    // A record of a file that was since replaced by another of the same name.
    RecordedExportFile replaced = recorded(".master-" + other + ".partial.mp4", true).second;
    *replaced.file.inode += 1;
    written.emplace(".master-" + other + ".partial.mp4", replaced);
    const std::vector<ExportOutput> rows = {{"failed", stored("Failed.mp4")}, {"canceled", stored("Canceled.mp4")}};

    const RemovedLeftovers removed = remove_job_leftovers(root(), rows, written, RunningProjectJobs{});
    EXPECT_EQ(names("temp"), (std::set<std::string>{"concat-" + id + ".txt", "recording-reserve.bin"}));
    EXPECT_EQ(names("exports"), (std::set<std::string>{".master-" + other + ".partial.mp4",
                                                       ".master-" + id + ".partial.mp4", "Canceled.mp4"}));
    EXPECT_EQ(removed.temporary.size(), 1u);
    EXPECT_EQ(removed.placeholders.size(), 1u);
}

}  // namespace
}  // namespace tarvo
