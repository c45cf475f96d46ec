#include "project/job_leftovers.hpp"

#include "logs_and_paths/logging.hpp"
#include "model/statuses.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdLength = 36;

// A job id: a UUID in its hyphenated form, so that no file of the user's that merely starts
// like ours ("concat-notes.txt") is ever taken for one.
bool is_job_id(std::string_view text) {
    if (text.size() != kIdLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The id in `name` = prefix + id + suffix.
std::optional<std::string> id_between(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + kIdLength + suffix.size()) return std::nullopt;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    const std::string_view id = name.substr(prefix.size(), kIdLength);
    if (!is_job_id(id)) return std::nullopt;
    return std::string(id);
}

void warn_not_removed(const fs::path& path) {
    logger_for("tarvo_lib::project")->warn("could not remove what an interrupted job left error={} path={}",
                                          std::error_code(errno, std::generic_category()).message(), path.string());
}

}  // namespace

std::optional<TemporaryFileOwner> temporary_file_owner(std::string_view name) {
    using Job = TemporaryFileOwner::Job;
    if (auto id = id_between(name, "concat-", ".txt")) return TemporaryFileOwner{Job::Export, *id};
    if (auto id = id_between(name, "export-", ".partial.mp4")) return TemporaryFileOwner{Job::Export, *id};
    if (auto id = id_between(name, "master-", ".ffconcat")) return TemporaryFileOwner{Job::Build, *id};
    if (auto id = id_between(name, "master-", ".partial.mp4")) return TemporaryFileOwner{Job::Build, *id};
    // The partial outputs in "exports"; those in "temp" above are an earlier version's.
    if (auto id = id_between(name, ".export-", ".partial.mp4")) return TemporaryFileOwner{Job::Export, *id};
    if (auto id = id_between(name, ".master-", ".partial.mp4")) return TemporaryFileOwner{Job::Build, *id};
    // "text-{id}-{index}.txt"
    constexpr std::string_view prefix = "text-";
    constexpr std::string_view suffix = ".txt";
    if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() > prefix.size() + kIdLength + 1 + suffix.size()) {
        const std::string_view id = name.substr(prefix.size(), kIdLength);
        const std::string_view rest = name.substr(prefix.size() + kIdLength);
        const std::string_view index = rest.substr(1, rest.size() - 1 - suffix.size());
        const bool digits = !index.empty() && std::all_of(index.begin(), index.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (is_job_id(id) && rest.front() == '-' && digits) return TemporaryFileOwner{Job::Export, std::string(id)};
    }
    return std::nullopt;
}

RemovedLeftovers remove_job_leftovers(const fs::path& root_dir, const std::vector<ExportOutput>& exports,
                                      const std::map<std::string, RecordedExportFile>& written,
                                      const RunningProjectJobs& running) {
    RemovedLeftovers removed;
    const auto in_use = [&](const TemporaryFileOwner& owner) {
        return owner.job == TemporaryFileOwner::Job::Build ? running.build : running.export_ids.contains(owner.id);
    };
    const auto remove_in = [&](const ProjectFolderHandle& folder, const std::string& name, const fs::path& shown,
                               std::vector<fs::path>& into) {
        if (folder.remove(name)) into.push_back(shown / name);
        else warn_not_removed(shown / name);
    };

    // "temp" is the project's own folder only: a link in its place is not followed.
    const ProjectFolderHandle temp(root_dir, "temp");
    for (const auto& [name, info] : temp.regular_files()) {
        if (name == kRecordingReserveFileName) {
            if (!running.recording) remove_in(temp, name, root_dir / "temp", removed.temporary);
            continue;
        }
        const std::optional<TemporaryFileOwner> owner = temporary_file_owner(name);
        if (owner && !in_use(*owner)) remove_in(temp, name, root_dir / "temp", removed.temporary);
    }

    if (running.exports_folder_shared) return removed;

    // "exports" may lead to another disk that holds other files too: there a file goes only when
    // the program recorded it as its own.
    const ExportsFolder folder = exports_folder(root_dir);
    const ProjectFolderHandle exports_dir(root_dir, "exports", true);
    const auto own = [&](const std::string& name, const struct stat& info) {
        if (folder.in_project) return true;
        const auto recorded = written.find(name);
        return recorded != written.end() && is_recorded_file(identity_of(info), recorded->second);
    };
    std::map<std::string, struct stat> in_exports;
    for (auto& [name, info] : exports_dir.regular_files()) in_exports.emplace(name, info);

    // The partial outputs, written beside the files they become. Only their own hidden names
    // are looked at there: everything else in "exports" is the user's.
    for (const auto& [name, info] : in_exports) {
        if (!name.starts_with('.') || !name.ends_with(".partial.mp4")) continue;
        const std::optional<TemporaryFileOwner> owner = temporary_file_owner(name);
        if (owner && !in_use(*owner) && own(name, info)) remove_in(exports_dir, name, folder.path, removed.temporary);
    }

    // An export reserves its name in "exports" with an empty file until its output replaces it.
    // Its own row names the file; a running export's row is "queued" or "exporting".
    std::set<std::string> reserved;
    for (const ExportOutput& row : exports) {
        if (row.status == export_status::kQueued || row.status == export_status::kExporting) {
            reserved.insert(fs::path(row.output_path).filename().string());
        }
    }
    for (const ExportOutput& row : exports) {
        if (row.status != export_status::kFailed && row.status != export_status::kCanceled) continue;
        // Looked for in this project's own "exports", whatever folder the project was in then.
        const std::optional<fs::path> placeholder = output_file_in_project(root_dir, row.output_path);
        if (!placeholder) continue;
        const std::string name = placeholder->filename().string();
        const auto found = in_exports.find(name);
        if (found == in_exports.end() || reserved.contains(name) || found->second.st_size != 0) continue;
        if (!own(name, found->second)) continue;
        in_exports.erase(found);
        remove_in(exports_dir, name, folder.path, removed.placeholders);
    }
    return removed;
}

}  // namespace tarvo
