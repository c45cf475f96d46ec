/*
 * Measures each newly named segment file early by running two jobs at once and filling one shared
 * EarlySegmentMeasure. A pool thread flushes the file, and the strand awaits an FFprobe probe of
 * it. start keeps each measure under its file name until take hands it over. Each measure is also
 * listed in started_ until it has finished, whether taken or not, and join waits on that list. A
 * measure's done signal fires only after both the probe and the flush have ended.
 */
#include "recording/early_segment_measures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace {

// A measure not taken by then belongs to no entry a pass will list (a repair's file, say).
constexpr std::size_t kMostKept = 32;

// Retries only while fsync is interrupted by a signal; any other failure returns at once, with
// errno as fsync left it.
int fsync_retrying(int fd) {
    int result = 0;
    while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    return result;
}

// Puts the file's data, then the folder's name of it, on the disk, and notes which file it was.
void flush_segment(const std::filesystem::path& file, const std::filesystem::path& folder, EarlySegmentMeasure& into) {
    // Any failure from here on returns with `flushed` still false and device, inode and size
    // untouched.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    // fstat comes before the flush so the recorded identity and size belong to the file that was
    // flushed; a non-regular file is not flushed at all.
    const bool synced = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fsync_retrying(fd) == 0;
    ::close(fd);
    if (!synced) return;
    // The folder is synced only after the file succeeded, so `flushed` set means both syncs
    // returned 0.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dir < 0) return;
    const bool named = fsync_retrying(dir) == 0;
    ::close(dir);
    if (!named) return;
    into.device = static_cast<std::uint64_t>(info.st_dev);
    into.inode = static_cast<std::uint64_t>(info.st_ino);
    into.size = static_cast<std::int64_t>(info.st_size);
    into.flushed = true;
}

// The measure is shared with the posted flush, so it stays alive even after take or eviction drops
// it from kept_.
Task<void> measure_early(std::shared_ptr<EarlySegmentMeasure> measure, asio::thread_pool& files,
                         SharedToolPaths tools, std::filesystem::path folder, std::string name) {
    const std::filesystem::path file = folder / name;
    // The flush goes on while FFprobe reads.
    const Executor ex = co_await asio::this_coro::executor;
    const Signal flushed(ex);
    auto flush = [measure, file, folder, flushed] {
        flush_segment(file, folder, *measure);
        flushed.fire();
    };
    // Posting to the pool keeps the blocking fsync calls off the strand that runs the probe.
    asio::post(files, std::move(flush));
    SegmentProbe probed = co_await probe_segment(std::move(tools), file, SegmentEnd::EarliestStream);
    measure->probe = probed;
    // Without this wait, done could fire while a pool thread is still writing into the measure,
    // and join could return too early.
    co_await flushed.wait();
}

}  // namespace

EarlySegmentMeasures::EarlySegmentMeasures(Executor strand, asio::thread_pool& files, SharedToolPaths tools,
                                           std::filesystem::path folder)
    : strand_(std::move(strand)), files_(files), tools_(std::move(tools)), folder_(std::move(folder)) {}

void EarlySegmentMeasures::start(const std::string& name) {
    // A name already kept is not measured again; after take, the same name can be started afresh.
    if (kept_.contains(name)) return;
    // When full, the name first in map order is dropped, so a 33rd start evicts one and keeps 32.
    if (kept_.size() >= kMostKept) kept_.erase(kept_.begin());
    // Unfinished measures stay listed even when evicted from kept_, so join still awaits them.
    std::erase_if(started_, [](const auto& measure) { return measure->done.fired(); });
    auto measure = std::make_shared<EarlySegmentMeasure>(strand_);
    kept_.emplace(name, measure);
    started_.push_back(measure);
    // Told done however it ends.
    asio::co_spawn(strand_, measure_early(measure, files_, tools_, folder_, name),
                   [measure](const std::exception_ptr&) { measure->done.fire(); });
}

std::shared_ptr<EarlySegmentMeasure> EarlySegmentMeasures::take(const std::string& name) {
    auto found = kept_.find(name);
    if (found == kept_.end()) return nullptr;
    std::shared_ptr<EarlySegmentMeasure> measure = std::move(found->second);
    // Erased on handover, so a second take of the same name returns null.
    kept_.erase(found);
    return measure;
}

Task<void> EarlySegmentMeasures::join() {
    // A copy, because start may prune or append to started_ on the strand while this coroutine
    // awaits.
    const std::vector<std::shared_ptr<EarlySegmentMeasure>> started = started_;
    for (const auto& measure : started) co_await measure->done.wait();
}

}  // namespace tarvo
