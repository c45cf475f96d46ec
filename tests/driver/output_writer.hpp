// Standard output of the driver: whole lines, in the order they are handed in, written by a
// thread of their own so that a slow reader never blocks a command or an event.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo::driver {

class OutputWriter {
public:
    explicit OutputWriter(int fd);
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Queues one line (without its newline). Never blocks on the output.
    void write_line(std::string line);
    // Queues one line made of three pieces, written one after the other without being joined:
    // an answer of several megabytes goes out as it came, never copied into a line first.
    void write_line(std::string head, std::string body, std::string tail);
    // Writes everything queued, then stops the thread. Lines handed in later are dropped.
    void close();

private:
    void run();

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;  // pieces; a line may span several
    bool closing_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace tarvo::driver
