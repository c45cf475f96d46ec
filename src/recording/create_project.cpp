// create_project, validate_quality and require_tools: the checks and the folder work of
// starting a recording.
#include "recording/start_recording.hpp"

#include "database/migrations.hpp"
#include "database/path_length.hpp"
#include "database/projects.hpp"
#include "logs_and_paths/file_writes.hpp"
#include "logs_and_paths/paths.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "model/json_record.hpp"
#include "model/unicode.hpp"
#include "project/disk_room.hpp"
#include "project/project_paths.hpp"
#include "recording/recording_storage.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in the coroutine below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

Status validate_quality(std::string_view quality) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '_';
    };
    const bool valid = !quality.empty() && quality.size() <= 80 && quality.front() != '-' &&
                       std::all_of(quality.begin(), quality.end(), allowed);
    if (!valid) return AppError::validation("The selected stream quality is not valid");
    return ok_status();
}

Status require_tools(const ToolPaths& tools) {
    for (ToolKind kind : {ToolKind::Ffmpeg, ToolKind::Ffprobe, ToolKind::Streamlink}) {
        if (!locate_tool(tools, kind)) return AppError::dependency_missing(std::string(tool_name(kind)));
    }
    return ok_status();
}

namespace {

// The nearest of `location` and the folders above it that is there and is not a folder.
std::optional<fs::path> file_in_the_way(const fs::path& location) {
    for (fs::path at = location; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) return std::nullopt;
            return at;
        }
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

// A storage folder that could not be made or looked at, in the words of a refused new project.
AppError storage_folder_refused(std::error_code code, const fs::path& location) {
    if (code == std::errc::not_a_directory || code == std::errc::file_exists) {
        if (const std::optional<fs::path> file = file_in_the_way(location)) {
            const std::string where =
                *file == location ? std::string() : fmt::format(", where the folder {} should be", utf8_lossy(location.string()));
            return AppError::validation(fmt::format(
                "{} is a file, not a folder{}, so no new project can be recorded there. Choose another storage location.",
                utf8_lossy(file->string()), where));
        }
    }
    const std::optional<StorageProblem> problem =
        code.category() == std::system_category() || code.category() == std::generic_category()
            ? storage_problem_at(code.value(), location)
            : std::nullopt;
    if (!problem) return AppError::io(code);
    return AppError::validation(new_project_storage_fault_text(StorageFault{*problem, location}));
}

// The storage folder, created with its parents, as its canonical absolute path.
Result<fs::path> prepare_storage_folder(const fs::path& location) {
    // An empty location names no folder: there is nothing to create or to resolve.
    if (location.empty()) return AppError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    fs::create_directories(location, ec);
    if (ec) return storage_folder_refused(ec, location);
    fs::path canonical = fs::canonical(location, ec);
    if (ec) return storage_folder_refused(ec, location);
    return canonical;
}

// Whether `inner` lies inside `outer`, compared by whole path components.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

Status create_subfolders(const fs::path& project_dir) {
    for (std::string_view name : kProjectSubfolders) {
        std::error_code ec;
        fs::create_directories(project_dir / name, ec);
        if (ec) return AppError::io_at(ec, project_dir);
    }
    return ok_status();
}

// Everything of a new project after its folder was claimed. On failure the caller removes
// the folder again.
Result<ActiveProject> fill_project_folder(const fs::path& project_dir, const std::string& name,
                                          const ChannelSource& source, const std::string& quality) {
    // Held from before project.db exists, so no other process can open the new project
    // while it is being set up and recorded.
    TARVO_TRY(ProjectHold hold, ProjectHold::take(project_dir));
    TARVO_CHECK(create_subfolders(project_dir));

    Project project;
    const std::string now = now_utc_rfc3339();
    project.id = new_uuid();
    project.name = name;
    project.platform = std::string(platform_name(source.platform));
    project.channel_name = source.channel_name;
    project.source_url = source.normalized_url;
    project.selected_quality = quality;
    project.recording_path = utf8_lossy(recording_folder(project_dir).string());
    project.status = "ready";
    project.created_at_utc = now;
    project.updated_at_utc = now;

    const fs::path database_path = project_dir / "project.db";
    TARVO_CHECK(migrate(database_path));
    TARVO_CHECK(insert_project(database_path, project));
    TARVO_CHECK(write_whole_file(project_dir / "project.json", json::to_json_indented(project)));

    ActiveProject active;
    active.root_dir = project_dir;
    active.database_path = database_path;
    active.project = std::move(project);
    active.hold = std::move(hold);
    return active;
}

std::string relative_storage_text(const std::string& location) {
    if (location.empty()) return "Choose a folder for Project storage.";
    return fmt::format(
        "Project storage must be a full folder path, starting with \"/\": \"{}\" is not one. Choose the folder with "
        "the folder button, or type its full path.",
        utf8_lossy(location));
}

// The folder work of create_project, from the storage folder on.
Result<ActiveProject> create_project_on_disk(const fs::path& location, const std::string& project_name,
                                             const ChannelSource& source, const std::string& quality) {
    TARVO_TRY(fs::path storage, prepare_storage_folder(location));

    const std::string name = sanitize_file_name(project_name);
    if (name.empty()) return AppError::validation("Project name must contain at least one valid character");

    // A disk without room for a recording (the room it keeps free and the room it sets aside)
    // is refused before anything is made on it: the recording would end as soon as it began.
    if (std::optional<StorageFault> fault = storage_fault(storage, kRecordingRoomFloorBytes + kRecordingReserveBytes)) {
        return AppError::validation(new_project_storage_fault_text(*fault));
    }

    // The folder is claimed by creating it: a second start with the same name at the same
    // moment gets the next number instead of sharing this folder.
    TARVO_TRY(fs::path project_dir, create_unique_dir(storage, name));
    if (!lies_inside(project_dir, storage)) return AppError::invalid_path(utf8_lossy(project_dir.string()));
    if (database_path_too_long(project_dir / "project.db")) {
        std::error_code ec;
        fs::remove(project_dir, ec);
        return AppError::validation(fmt::format(
            "The path {} is too long for the project's database (at most {} bytes), so no new project can be "
            "recorded there. Choose a storage location with a shorter path, or a shorter project name.",
            utf8_lossy((project_dir / "project.db").string()), kLongestDatabasePath));
    }

    Result<ActiveProject> filled = fill_project_folder(project_dir, name, source, quality);
    if (!filled.ok()) {
        // A project that could not be made whole is not left behind half made: no folder
        // with an empty project.db to trip over later. Nothing else is in it yet.
        std::error_code ec;
        fs::remove_all(project_dir, ec);
        return filled.error().in_storage_context("no new project could be made there", "Nothing was left behind",
                                                 "start the recording again");
    }
    return filled;
}

}  // namespace

Task<Result<ActiveProject>> create_project(asio::thread_pool& blocking_pool, std::string storage_location,
                                           std::string project_name, ChannelSource source, std::string quality) {
    // A relative folder would be taken from wherever the program was started, and the project
    // would land where the user never looks.
    if (!fs::path(storage_location).is_absolute()) co_return AppError::validation(relative_storage_text(storage_location));
    // Every call into the storage folder, the database's making included, in one job of the
    // blocking pool: on a far or stalled share each waits for it, and a runtime thread must not.
    auto create = [location = fs::path(storage_location), name = std::move(project_name), source = std::move(source),
                   quality = std::move(quality)] { return create_project_on_disk(location, name, source, quality); };
    Result<ActiveProject> created = co_await run_blocking(blocking_pool, std::move(create));
    co_return created;
}

}  // namespace tarvo
