// Looking at processes from the outside, for tests that check that nothing survives.
// Header-only so that every test folder can use it.
#pragma once

#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tarvo::testing {

// True when the process no longer runs: gone, or a zombie waiting for its reaper.
bool process_gone(pid_t pid);

// Polls process_gone until it holds or `limit` passes.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The number of descriptors this process has open.
std::size_t open_descriptor_count();

// Writes an executable script (mode 0755).
void write_script(const std::filesystem::path& path, const std::string& text);

namespace fs = std::filesystem;

inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return true;
    const char state = text[paren + 2];
    return state == 'Z' || state == 'X';
}

inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_gone(pid);
}

inline std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

inline void write_script(const fs::path& path, const std::string& text) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace tarvo::testing
