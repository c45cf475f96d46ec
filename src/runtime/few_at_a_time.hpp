// Files looked at a few at a time: on a far share each look is a few round trips, and a
// recording of an hour has hundreds of segments. Blocks: for the blocking pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvo {

// Calls look(i) for every i below count, on up to `at_once` threads (this one among them).
template <typename Look>
void look_few_at_a_time(std::size_t count, Look&& look, std::size_t at_once = 4) {
    std::atomic<std::size_t> next{0};
    const auto look_at_next = [&] {
        for (std::size_t i = next++; i < count; i = next++) look(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < at_once && k < count; ++k) {
        try {
            helpers.emplace_back(look_at_next);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones there do it all
        }
    }
    look_at_next();
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace tarvo
