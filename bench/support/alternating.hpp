// Figures that hold on a shared machine: contenders measured in turns, round after round, so
// that load which comes and goes falls on all of them alike, and each one's median kept. Each
// figure is the wall-clock time and the calling thread's own CPU time: on a busy machine the
// wall clock also counts the time the thread waited for a processor, the CPU time does not.
#pragma once

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::bench {

struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// Whose CPU time is counted: the calling thread's, or the whole process's (work that runs on
// the runtime's threads while the process does nothing else).
enum class CpuOf { Thread, Process };

inline double cpu_ms(CpuOf whose) {
    timespec now{};
    ::clock_gettime(whose == CpuOf::Thread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Time per call of `call`, over `calls` calls.
template <typename Call>
Timing time_per_call(int calls, Call&& call, CpuOf whose = CpuOf::Thread) {
    const double cpu_start = cpu_ms(whose);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    Timing timing;
    timing.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / calls;
    timing.cpu_ms = (cpu_ms(whose) - cpu_start) / calls;
    return timing;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median wall time and, separately, the median CPU time.
inline Timing median(const std::vector<Timing>& timings) {
    std::vector<double> wall, cpu;
    for (const Timing& t : timings) {
        wall.push_back(t.wall_ms);
        cpu.push_back(t.cpu_ms);
    }
    return Timing{median(std::move(wall)), median(std::move(cpu))};
}

// Runs every contender once per round, in order, for `rounds` rounds; returns each contender's
// figures (one per round), in the contenders' order.
inline std::vector<std::vector<Timing>> alternate(int rounds,
                                                 const std::vector<std::function<Timing()>>& contenders) {
    std::vector<std::vector<Timing>> figures(contenders.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < contenders.size(); ++i) figures[i].push_back(contenders[i]());
    }
    return figures;
}

// "met" or "NOT met" for a figure against its goal.
inline std::string verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace tarvo::bench
