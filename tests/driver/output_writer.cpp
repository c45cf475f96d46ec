#include "output_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarvo::driver {

OutputWriter::OutputWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

OutputWriter::~OutputWriter() { close(); }

void OutputWriter::write_line(std::string line) {
    line.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void OutputWriter::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closing_ = true;
        closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void OutputWriter::run() {
    bool broken = false;  // the reader went away: keep draining, stop writing
    for (;;) {
        std::string batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty() && closing_) return;
            while (!queue_.empty()) {
                batch += queue_.front();
                queue_.pop_front();
            }
        }
        const char* data = batch.data();
        std::size_t left = batch.size();
        while (!broken && left > 0) {
            ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                broken = true;
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

}  // namespace tarvo::driver
