/*
 * Reads a clip and the project's segments on the blocking pool, doing both reads again on each try
 * while another program holds the database.
 */
#include "project/busy_database_waits.hpp"

#include "database/clips.hpp"
#include "database/segments.hpp"

namespace tarvo {

Task<Result<ClipAndSegments>> read_clip_and_segments(asio::thread_pool& blocking_pool, const ActiveProject& project,
                                                     std::string clip_id) {
    // The references stay valid because clip_id lives in this coroutine's frame; the caller's
    // project must outlive the await.
    std::function<Result<ClipAndSegments>()> read = [&project, &clip_id]() -> Result<ClipAndSegments> {
        ClipAndSegments both;
        TARVO_TRY(both.clip, load_clip(project.database_path, project.project.id, clip_id));
        TARVO_TRY(both.segments, list_segments(project.database_path));
        return both;
    };
    co_return co_await read_while_busy(blocking_pool, std::move(read));
}

}  // namespace tarvo
