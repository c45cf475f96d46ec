// Tells what FFmpeg renames into the recording folder: each finished segment, and then each
// version of the playlist that lists it. A segment is measured as soon as it is there and a
// pass starts as soon as the playlist is replaced, instead of at the next tick (on a far share
// each wait adds up). Only a hint: the system says nothing of changes another client makes on a
// share, and some file systems say nothing at all, so the passes on their tick still find
// everything without it.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

class RecordingFolderWatch {
public:
    // What came since the last look.
    struct News {
        bool playlist_replaced = false;
        std::vector<std::string> segments_arrived;  // file names, in the order they came
    };

    // Watches `folder`, whose playlist is `playlist_name`. Set up on `files`: on a share, naming
    // the folder is a round trip. None when the system gives no watch.
    static Task<std::unique_ptr<RecordingFolderWatch>> open(asio::thread_pool& files, std::filesystem::path folder,
                                                            std::string playlist_name);

    RecordingFolderWatch(Executor ex, int fd, std::string playlist_name);

    // Completes once something came (at once when it came meanwhile); with nothing when the
    // wait was cancelled (the events stay for the next call) or the watch is lost (the folder
    // gone, the file system unmounted): ask lost() before waiting again.
    Task<News> next();
    bool lost() const { return lost_; }

private:
    asio::posix::stream_descriptor events_;
    std::string playlist_name_;
    bool lost_ = false;
    // Room for many events: the kernel refuses a read shorter than one event with its name.
    alignas(8) std::array<char, 4096> buffer_{};
};

}  // namespace tarvo
