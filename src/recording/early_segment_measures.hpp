// Segments measured as soon as FFmpeg renames them into the recording folder, before the
// playlist lists them: FFprobe's start and run and the file's flush then overlap FFmpeg's own
// writing of the playlist (on a far share about a second), and the pass that finds the entry
// takes the answer instead of measuring again. Only the entry's row decides anything: a measure
// of a file that changed since, or one that gave no length, is not taken.
#pragma once

#include "project/segment_length.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "tools/tool_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct EarlySegmentMeasure {
    explicit EarlySegmentMeasure(Executor ex) : done(std::move(ex)) {}
    Signal done;
    // FFprobe's answer, to the earliest end of its streams (as for a segment its run goes on after).
    std::optional<SegmentProbe> probe;
    // The file's data and the folder's name of it are on the disk.
    bool flushed = false;
    // The file that was measured.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
};

// Lives on one strand: every call comes from it, and the measures run on it (FFprobe's wait;
// the flushes go to `files`). join() must be awaited before it goes.
class EarlySegmentMeasures {
public:
    EarlySegmentMeasures(Executor strand, asio::thread_pool& files, SharedToolPaths tools,
                         std::filesystem::path folder);

    // Starts measuring the folder's file `name`.
    void start(const std::string& name);
    // The measure of `name`, started or done, which is no longer kept; none when there is none.
    std::shared_ptr<EarlySegmentMeasure> take(const std::string& name);
    // Waits until every measure started has ended.
    Task<void> join();

private:
    Executor strand_;
    asio::thread_pool& files_;
    SharedToolPaths tools_;
    std::filesystem::path folder_;
    std::map<std::string, std::shared_ptr<EarlySegmentMeasure>> kept_;
    std::vector<std::shared_ptr<EarlySegmentMeasure>> started_;
};

}  // namespace tarvo
