// What clip exports and full-recording builds leave behind when the program ends under them
// (a kill, a crash, an exit that could not wait): their files in the project's "temp", their
// partial outputs in "exports" and the empty file an export created there to reserve its name.
// Removed when the project is opened again, so that no partial file stays for good and the
// export's name is free for the next export of the clip.
#pragma once

#include "database/export_folder_files.hpp"
#include "database/exports.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The job a temporary file belongs to, read from its name: "concat-{id}.txt",
// "text-{id}-{index}.txt" and ".export-{id}.partial.mp4" of a clip export,
// "master-{id}.ffconcat" and ".master-{id}.partial.mp4" of a full-recording build, and the
// partial outputs an earlier version wrote in "temp" ("export-{id}.partial.mp4",
// "master-{id}.partial.mp4"); {id} is a job id (a UUID).
struct TemporaryFileOwner {
    enum class Job { Export, Build };
    Job job;
    std::string id;

    bool operator==(const TemporaryFileOwner&) const = default;
};
std::optional<TemporaryFileOwner> temporary_file_owner(std::string_view file_name);

// What is running in this process for the project: its files are in use, not left behind.
struct RunningProjectJobs {
    std::set<std::string> export_ids;
    bool build = false;
    bool recording = false;  // its room set aside in "temp" is in use
    // Another open project uses the same exports folder (a copy of this project folder, say):
    // its running work there may be named by the same rows, so nothing there is left behind.
    bool exports_folder_shared = false;
};

// What was removed, by path.
struct RemovedLeftovers {
    std::vector<std::filesystem::path> temporary;
    std::vector<std::filesystem::path> placeholders;
};

// Removes, in the project folder `root_dir`, every job file in "temp" and every partial output
// in "exports" whose job is not running (the room a recording set aside included),
// and the empty file in "exports" of every export that failed or was canceled (as the repair of
// a crash marks an interrupted one) unless an export still running names it. `exports` are the
// project's export rows. Only regular files go, "temp" only when it is a folder of the project
// (not a link), in an "exports" that leads elsewhere only a file `written` records (the
// export_folder_files records), and nothing in an exports folder shared with another open
// project. Nothing else is touched, and a file that cannot be removed is left for the next
// opening.
RemovedLeftovers remove_job_leftovers(const std::filesystem::path& root_dir,
                                      const std::vector<ExportOutput>& exports,
                                      const std::map<std::string, RecordedExportFile>& written,
                                      const RunningProjectJobs& running);

}  // namespace tarvo
