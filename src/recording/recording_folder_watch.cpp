/*
 * Wraps a non-blocking inotify descriptor, opened on the file pool, in an asio stream descriptor.
 * next() waits until it is readable, drains every queued event and reports playlist replacements
 * and segment files moved into the folder. Once a failed wait, a failed read, or a removed or
 * unmounted watch sets lost_, it stays set, and next() then returns at once with nothing.
 */
#include "recording/recording_folder_watch.hpp"

#include <boost/asio/as_tuple.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvo {

Task<std::unique_ptr<RecordingFolderWatch>> RecordingFolderWatch::open(asio::thread_pool& files,
                                                                       std::filesystem::path folder,
                                                                       std::string playlist_name) {
    // Any failure closes what was opened and gives -1, which open turns into a null pointer.
    auto watch_folder = [folder = std::move(folder)]() -> int {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return -1;
        // FFmpeg writes each file under another name and renames it into place; a repair
        // writes the playlist where it is.
        if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int fd = co_await run_blocking(files, std::move(watch_folder));
    if (fd < 0) co_return nullptr;
    // The descriptor is bound to the calling coroutine's executor, not to the pool.
    const Executor ex = co_await asio::this_coro::executor;
    co_return std::make_unique<RecordingFolderWatch>(ex, fd, std::move(playlist_name));
}

RecordingFolderWatch::RecordingFolderWatch(Executor ex, int fd, std::string playlist_name)
    : events_(std::move(ex), fd), playlist_name_(std::move(playlist_name)) {}

Task<RecordingFolderWatch::News> RecordingFolderWatch::next() {
    News news;
    while (!lost_) {
        // Waiting reads nothing: a wait that loses a race leaves the events for the next one.
        auto [waited] = co_await events_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        // Cancellation returns what was gathered so far without marking the watch lost.
        if (waited == asio::error::operation_aborted) break;
        if (waited) {
            lost_ = true;
            break;
        }
        for (;;) {
            // The descriptor is non-blocking, so the loop reads until EAGAIN, draining the whole
            // queue before looking at the news.
            const ssize_t length = ::read(events_.native_handle(), buffer_.data(), buffer_.size());
            if (length < 0 && errno == EINTR) continue;
            if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // End of data or any other error marks the watch lost.
            if (length <= 0) {
                lost_ = true;
                break;
            }
            // Each record is a header plus `len` bytes of padded name; the loop steps over both
            // and stops when less than a header remains.
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(length);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer_.data() + at);
                at += sizeof(inotify_event) + event->len;
                // Events were dropped: the playlist may be among them.
                if ((event->mask & IN_Q_OVERFLOW) != 0) news.playlist_replaced = true;
                // Events already read in this pass are still reported.
                if ((event->mask & (IN_IGNORED | IN_UNMOUNT)) != 0) lost_ = true;
                if (event->len == 0) continue;
                // The name is null-padded up to len, so strnlen trims it.
                const std::string_view name(event->name, ::strnlen(event->name, event->len));
                // Any event on the playlist's name counts, whether it was moved in or closed after
                // a write in place.
                if (name == playlist_name_) {
                    news.playlist_replaced = true;
                } else if ((event->mask & IN_MOVED_TO) != 0 && name.ends_with(".ts")) {
                    news.segments_arrived.emplace_back(name);
                }
            }
        }
        // Waits again when nothing of interest came, for example when only a ".tmp" was written.
        if (news.playlist_replaced || !news.segments_arrived.empty()) break;
    }
    co_return news;
}

}  // namespace tarvo
