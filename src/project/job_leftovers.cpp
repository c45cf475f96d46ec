#include "project/job_leftovers.hpp"

#include "logs_and_paths/logging.hpp"
#include "model/statuses.hpp"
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

bool is_plain_file(const fs::path& path, off_t* size = nullptr) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (size) *size = info.st_size;
    return true;
}

bool remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    logger_for("tarvo_lib::project")->warn("could not remove what an interrupted job left error={} path={}",
                                          std::error_code(errno, std::generic_category()).message(), path.string());
    return false;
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
                                      const RunningProjectJobs& running) {
    RemovedLeftovers removed;

    const auto remove_unused = [&](const fs::path& path) {
        std::optional<TemporaryFileOwner> owner = temporary_file_owner(path.filename().string());
        if (!owner || !is_plain_file(path)) return;
        const bool in_use = owner->job == TemporaryFileOwner::Job::Build ? running.build
                                                                         : running.export_ids.contains(owner->id);
        if (!in_use && remove_file(path)) removed.temporary.push_back(path);
    };
    std::error_code ec;
    for (fs::directory_iterator entry(root_dir / "temp", ec), end; !ec && entry != end; entry.increment(ec)) {
        const fs::path& path = entry->path();
        if (path.filename().native() == kRecordingReserveFileName) {
            if (!running.recording && is_plain_file(path) && remove_file(path)) removed.temporary.push_back(path);
            continue;
        }
        remove_unused(path);
    }
    // The partial outputs, written beside the files they become. Only their own hidden names
    // are looked at there: everything else in "exports" is the user's.
    for (fs::directory_iterator entry(root_dir / "exports", ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with('.') && name.ends_with(".partial.mp4")) remove_unused(entry->path());
    }

    // An export reserves its name in "exports" with an empty file until its output replaces it.
    // Its own row names the file; a running export's row is "queued" or "exporting".
    std::set<std::string> in_use;
    for (const ExportOutput& row : exports) {
        if (row.status == export_status::kQueued || row.status == export_status::kExporting) {
            in_use.insert(fs::path(row.output_path).filename().string());
        }
    }
    for (const ExportOutput& row : exports) {
        if (row.status != export_status::kFailed && row.status != export_status::kCanceled) continue;
        // Looked for in this project's own "exports", whatever folder the project was in then.
        const std::optional<fs::path> placeholder = output_file_in_project(root_dir, row.output_path);
        if (!placeholder || in_use.contains(placeholder->filename().string())) continue;
        off_t size = -1;
        if (is_plain_file(*placeholder, &size) && size == 0 && remove_file(*placeholder)) {
            removed.placeholders.push_back(*placeholder);
        }
    }
    return removed;
}

}  // namespace tarvo
