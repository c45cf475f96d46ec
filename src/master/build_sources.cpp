/*
 * Decides which recorded segments go into a full recording and checks them again just before the
 * build. screen_build_sources stats each candidate on the blocking pool, a few at a time, judging
 * its size and reading its stream parameters. Files it cannot judge go to FFprobe one after
 * another on the coroutine. Whole files are kept with their sizes and parameters, missing ones
 * only set a flag, and the rest are marked incomplete in the database and listed with the rows
 * already incomplete. check_indexed_build_sources first compares sizes with the recorded ones,
 * then screens, and the remaining functions turn results into texts for the user.
 */
#include "master/build_sources.hpp"

#include "database/segments.hpp"
#include "master/segment_stream_parameters.hpp"
#include "model/unicode.hpp"
#include "project/disk_room.hpp"
#include "project/project_paths.hpp"
#include "project/segment_length.hpp"
#include "project/segment_wholeness.hpp"
#include "runtime/few_at_a_time.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// What the file itself shows, without FFprobe.
enum class FileLook { Whole, NotWhole, Unsure, Missing };

struct Looked {
    // look stays Unsure unless a check below settles it; parameters are set only when the headers
    // were read.
    FileLook look = FileLook::Unsure;
    std::uintmax_t size = 0;
    std::optional<SegmentStreamParameters> parameters;
};

Looked look_at_file(const fs::path& file) {
    Looked looked;
    struct stat info {};
    // stat follows links. A failure other than ENOENT, such as EACCES, leaves the file Unsure, so
    // FFprobe decides.
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) looked.look = FileLook::Missing;
        return looked;
    }
    looked.size = static_cast<std::uintmax_t>(info.st_size);
    // The size test comes first, so headers are read only from a file whose size can be whole.
    if (!segment_size_is_whole(looked.size)) {
        looked.look = FileLook::NotWhole;
        return looked;
    }
    looked.parameters = read_segment_stream_parameters(file);
    // A whole-sized file whose parameters cannot be read here stays Unsure, with its size kept.
    looked.look = looked.parameters ? FileLook::Whole : FileLook::Unsure;
    return looked;
}

// What FFprobe finds of a file whose headers could not be read here.
Task<FileLook> look_with_ffprobe(SharedToolPaths tools, const fs::path& file, const Signal& cancel) {
    const SegmentProbe probe = co_await probe_segment(std::move(tools), file, SegmentEnd::LatestStream, cancel);
    // Any probe kind other than Unreadable or Missing counts as whole; such a file is kept with no
    // parameters.
    switch (probe.kind) {
        case SegmentProbe::Kind::Unreadable: co_return FileLook::NotWhole;
        case SegmentProbe::Kind::Missing: co_return FileLook::Missing;
        default: co_return FileLook::Whole;
    }
}

std::string megabytes(std::uintmax_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

}  // namespace

Task<Result<BuildSources>> screen_build_sources(const ActiveProject& project, std::vector<Segment> candidates,
                                                const std::vector<Segment>& all_rows, SharedToolPaths tools,
                                                asio::thread_pool& blocking_pool, Signal cancel) {
    std::vector<fs::path> files;
    files.reserve(candidates.size());
    for (const Segment& segment : candidates) files.push_back(project.root_dir / segment.file_path);
    // files is captured by copy for the pool thread, and looks is indexed by position, so looks[i]
    // belongs to candidates[i].
    auto look_all = [files]() {
        std::vector<Looked> looks(files.size());
        look_few_at_a_time(files.size(), [&](std::size_t i) { looks[i] = look_at_file(files[i]); });
        return looks;
    };
    std::vector<Looked> looks = co_await run_blocking(blocking_pool, std::move(look_all));

    BuildSources sources;
    std::vector<std::string> newly_marked;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        FileLook look = looks[i].look;
        // Only Unsure files are probed, one at a time, all with the same cancel signal.
        if (look == FileLook::Unsure) look = co_await look_with_ffprobe(tools, files[i], cancel);
        if (look == FileLook::Missing) {
            sources.some_missing = true;
            continue;
        }
        if (look == FileLook::Whole) {
            sources.kept_bytes += looks[i].size;
            sources.kept.push_back(std::move(candidates[i]));
            sources.kept_parameters.push_back(std::move(looks[i].parameters));
            continue;
        }
        // A failure to mark ends the screen with that error.
        TARVO_CO_CHECK(mark_segment_incomplete(project.database_path, candidates[i].id));
        newly_marked.push_back(candidates[i].file_path);
    }
    for (const Segment& row : all_rows) {
        if (row.status == kSegmentIncomplete) sources.left_out.push_back(row.file_path);
    }
    sources.left_out.insert(sources.left_out.end(), newly_marked.begin(), newly_marked.end());
    // Sorting by path lets the note name the first five paths in path order.
    std::sort(sources.left_out.begin(), sources.left_out.end());
    co_return sources;
}

Task<Result<std::vector<std::optional<SegmentStreamParameters>>>> check_indexed_build_sources(
    const ActiveProject& project, const std::vector<Segment>& segments, SharedToolPaths tools,
    asio::thread_pool& blocking_pool, Signal cancel) {
    // A link named like a segment that leads elsewhere is as good as gone.
    auto sizes_now = [root_dir = project.root_dir, &segments] {
        std::vector<std::optional<std::uintmax_t>> sizes(segments.size());
        const SegmentFileLookup files(root_dir);
        look_few_at_a_time(segments.size(), [&](std::size_t i) { sizes[i] = files.regular_file_size(segments[i].file_path); });
        return sizes;
    };
    const std::vector<std::optional<std::uintmax_t>> sizes = co_await run_blocking(blocking_pool, std::move(sizes_now));
    const AppError removed = AppError::validation(
        "Source segments were removed while the full recording was being built, so it would be incomplete");
    const AppError changed = AppError::validation(
        "Source segments changed after they were recorded, so the full recording was not built from them; create "
        "the full recording again");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The first segment in order that is missing, or whose size differs from the recorded
        // file_size_bytes, decides the error.
        if (!sizes[i]) co_return removed;
        if (*sizes[i] != static_cast<std::uintmax_t>(segments[i].file_size_bytes)) co_return changed;
    }
    TARVO_CO_TRY(BuildSources screened,
                 co_await screen_build_sources(project, segments, {}, std::move(tools), blocking_pool, std::move(cancel)));
    if (screened.some_missing) co_return removed;
    // A segment screened as not whole was also marked incomplete, and it shortens kept, so the
    // result is the changed error.
    if (screened.kept.size() != segments.size()) co_return changed;
    // Nothing was dropped, so kept_parameters is in the order of segments.
    co_return std::move(screened.kept_parameters);
}

std::optional<std::string> left_out_note(const std::vector<std::string>& left_out) {
    if (left_out.empty()) return std::nullopt;
    constexpr std::size_t kNamed = 5;
    std::string names;
    for (std::size_t i = 0; i < left_out.size() && i < kNamed; ++i) {
        if (i > 0) names += ", ";
        names += left_out[i];
    }
    // With 7 paths, the names read "a, b, c, d, e and 2 more".
    if (left_out.size() > kNamed) names += fmt::format(" and {} more", left_out.size() - kNamed);
    if (left_out.size() == 1) {
        return fmt::format(
            "The full recording leaves out 1 segment that was not recorded whole ({}); its file is kept in the "
            "project folder.",
            names);
    }
    return fmt::format(
        "The full recording leaves out {} segments that were not recorded whole ({}); their files are kept in the "
        "project folder.",
        left_out.size(), names);
}

Status check_room_for_full_recording(const ActiveProject& project, std::uintmax_t source_bytes) {
    const fs::path exports = project.root_dir / "exports";
    const std::optional<DiskRoom> room = disk_room(exports);
    // When the room cannot be measured, the check passes and the build goes on.
    if (!room) return ok_status();
    // The new file and its manifest, with the room a recording keeps free besides.
    const std::uintmax_t needed = source_bytes + kRecordingRoomFloorBytes;
    if (room->available_bytes >= needed) return ok_status();
    StorageFailure failure;
    failure.problem = StorageProblem::Full;
    // utf8_lossy lets a path that is not valid UTF-8 still appear in the message.
    failure.path = utf8_lossy(exports.string());
    failure.cause = "measured before the build";
    failure.statement = fmt::format(
        "There is not enough free space on the disk holding {} for the full recording: it needs about {} and {} {} "
        "free. Free some space on that disk, then create the full recording again.",
        failure.path, megabytes(needed), megabytes(room->available_bytes),
        room->available_bytes == 1 ? "is" : "are");
    return AppError::storage(std::move(failure));
}

}  // namespace tarvo
