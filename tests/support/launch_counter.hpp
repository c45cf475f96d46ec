// Counts the launches of a stand-in tool exactly, even of one killed before it ran a line.
//
// The stand-in is a script whose interpreter is a private copy of /bin/sh. The kernel opens a
// script's interpreter once in every exec, before the exec succeeds (and so before the launcher
// can kill the child), and nothing else opens that copy: the opens inotify reports are the
// launches. inotify merges an event with an identical one still unread before it, so two
// launches with no read between them may count as one: read at every known point (the first
// launch is running, say), and the count of launches after it tells none from some.
#pragma once

#include "support/process_probe.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo::testing {

class LaunchCounter {
public:
    // Writes the stand-in `script_path` running `body` (shell commands).
    LaunchCounter(const std::filesystem::path& script_path, const std::string& body)
        : interpreter_(script_path.parent_path() / (script_path.filename().string() + "-sh")) {
        std::filesystem::copy_file("/bin/sh", interpreter_, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(interpreter_, std::filesystem::perms::owner_all);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, interpreter_.c_str(), IN_OPEN) < 0) {
            throw std::runtime_error("inotify failed");
        }
        write_script(script_path, "#!" + interpreter_.string() + "\n" + body);
    }
    ~LaunchCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    LaunchCounter(const LaunchCounter&) = delete;
    LaunchCounter& operator=(const LaunchCounter&) = delete;

    // Launches so far (see above on reading between launches).
    std::size_t launches() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++launches_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return launches_;
    }

private:
    std::filesystem::path interpreter_;
    int fd_ = -1;
    std::size_t launches_ = 0;
};

}  // namespace tarvo::testing
