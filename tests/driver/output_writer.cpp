/*
 * Writes queued output to one descriptor from a thread of its own. write_line appends pieces to a
 * shared deque under the mutex and wakes the thread. run swaps the whole deque out and writes it
 * with writev outside the lock, so callers never wait on the reader. close marks the queue
 * closing, wakes the thread and joins it once everything queued has gone out.
 */
#include "output_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace tarvo::driver {

// thread_ is declared last, so the mutex, condition variable and queue that run uses already exist
// when the thread starts.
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

// All three pieces are pushed under one lock, so no other line can land between them.
void OutputWriter::write_line(std::string head, std::string body, std::string tail) {
    tail.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        queue_.push_back(std::move(head));
        queue_.push_back(std::move(body));
        queue_.push_back(std::move(tail));
    }
    wake_.notify_one();
}

void OutputWriter::close() {
    {
        std::lock_guard lock(mutex_);
        // closed_ makes a second call, such as the destructor after an explicit close, return at
        // once.
        if (closed_) return;
        closing_ = true;
        closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void OutputWriter::run() {
    bool broken = false;  // the reader went away: keep draining, stop writing
    std::vector<iovec> pieces;
    for (;;) {
        std::deque<std::string> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // The thread leaves only once the queue is empty, so pieces queued before close are
            // still written.
            if (queue_.empty() && closing_) return;
            batch.swap(queue_);
        }
        // After a write error, batches are still taken and dropped, so the queue cannot grow
        // without bound.
        if (broken) continue;
        pieces.clear();
        for (std::string& piece : batch) {
            if (!piece.empty()) pieces.push_back(iovec{piece.data(), piece.size()});
        }
        std::size_t first = 0;
        while (first < pieces.size()) {
            // One writev takes at most IOV_MAX pieces; the rest go in later rounds.
            const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
            const ssize_t n = ::writev(fd_, &pieces[first], count);
            if (n < 0) {
                if (errno == EINTR) continue;
                broken = true;
                break;
            }
            // Step past what went out; a piece written in part is resumed where it stopped.
            auto left = static_cast<std::size_t>(n);
            // For pieces of 10, 20 and 5 bytes with n = 15, the first piece is skipped and 5 bytes
            // remain. The second piece then resumes 5 bytes in, with 15 bytes left to write.
            while (first < pieces.size() && left >= pieces[first].iov_len) {
                left -= pieces[first].iov_len;
                ++first;
            }
            if (left > 0) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
        }
    }
}

}  // namespace tarvo::driver
