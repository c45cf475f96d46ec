// Helpers for end-to-end tests of recordings through the headless driver: the
// start_recording argument, the events of a recording, the project's files and rows, and the
// processes a recording starts. Header-only so that benchmarks can use them too.
#pragma once

#include "e2e/support/headless_driver.hpp"

#include <dirent.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::testing {

inline constexpr const char* kChannelUrl = "https://www.twitch.tv/somechannel";

// The argument object of start_recording.
inline json start_args(const std::filesystem::path& storage, const std::string& name, json extra = json::object()) {
    json request = {{"sourceUrl", kChannelUrl},
                    {"quality", "best"},
                    {"projectName", name},
                    {"storageLocation", storage.string()},
                    {"maxRetries", nullptr}};
    for (auto& [key, value] : extra.items()) request[key] = value;
    return {{"request", request}};
}

inline bool is_event(const json& line, std::string_view name) {
    return line.contains("event") && line["event"] == name;
}

// The final event ("export-completed" or "export-failed") of an export, waited for.
inline json final_export_event(HeadlessDriver& driver, const std::string& export_id,
                               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto is_final = [&](const json& line) {
        return (is_event(line, "export-completed") || is_event(line, "export-failed")) &&
               line["payload"]["exportId"] == export_id;
    };
    const bool found = driver.wait_for(
        [&](const std::vector<json>& lines) { return std::any_of(lines.begin(), lines.end(), is_final); }, limit);
    if (!found) throw std::runtime_error("no final event for " + export_id + "; stderr:\n" + driver.stderr_text());
    for (const auto& line : driver.lines()) {
        if (is_final(line)) return line;
    }
    throw std::logic_error("unreachable");
}

inline std::size_t count_events(const std::vector<json>& lines, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const json& l) { return is_event(l, name); }));
}

// The number of events named `name` whose payload has this status.
inline std::size_t events_named_count(const std::vector<json>& lines, std::string_view name, std::string_view status) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const json& l) {
        return is_event(l, name) && l["payload"]["status"] == status;
    }));
}

// For HeadlessDriver::wait_for: at least `count` events named `name`.
inline auto events_at_least(std::string name, std::size_t count) {
    return [name = std::move(name), count](const std::vector<json>& lines) { return count_events(lines, name) >= count; };
}

// For HeadlessDriver::wait_for: a "recording-update" with this status (and message, when given).
inline auto status_reached(std::string status, std::optional<std::string> message = std::nullopt) {
    return [status = std::move(status), message = std::move(message)](const std::vector<json>& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const json& l) {
            return is_event(l, "recording-update") && l["payload"]["status"] == status &&
                   (!message || l["payload"]["message"] == *message);
        });
    };
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The entries of a project log: each is "\n[{time}] {title}\n{text}\n" (recording.log) or
// "\n[{time}]\n{text}\n" (the tools' logs); the header line and the one-line text.
struct LogEntry {
    std::string header;
    std::string text;
};

inline std::vector<LogEntry> log_entries(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::stringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<LogEntry> entries;
    for (std::size_t i = 0; i + 1 < lines.size(); i += 3) {
        LogEntry entry;
        entry.header = lines[i + 1];
        entry.text = i + 2 < lines.size() ? lines[i + 2] : std::string();
        entries.push_back(entry);
    }
    return entries;
}

// Every row of a query as an object of its columns (NULL as null).
inline std::vector<json> sql_rows(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<json> rows;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + database.string());
    }
    // The driver may be writing (the full recording queued by a stop keeps its row up to date).
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        json row = json::object();
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const std::string name = sqlite3_column_name(stmt, c);
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_NULL: row[name] = nullptr; break;
                case SQLITE_INTEGER: row[name] = sqlite3_column_int64(stmt, c); break;
                case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
                default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)); break;
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    sqlite3_close(db);
    return rows;
}

// The complete segment files of a recording folder (temporary files left out), by name.
inline std::set<std::string> segment_files(const std::filesystem::path& recording_dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(recording_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("segment_", 0) == 0 && entry.path().extension() == ".ts") names.insert(name);
    }
    return names;
}

// The media entries of a playlist file, in order.
inline std::vector<std::string> playlist_entries(const std::filesystem::path& playlist) {
    std::vector<std::string> entries;
    std::stringstream in(read_text(playlist));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') entries.push_back(line);
    }
    return entries;
}

struct ProcessInfo {
    pid_t pid = -1;
    std::vector<std::string> argv;
};

// Running processes whose command line holds `needle` as one of its arguments.
inline std::vector<ProcessInfo> processes_with_argument(const std::string& needle) {
    std::vector<ProcessInfo> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string cmdline = read_text(entry.path() / "cmdline");
        ProcessInfo info;
        info.pid = static_cast<pid_t>(std::stol(name));
        std::size_t start = 0;
        while (start < cmdline.size()) {
            std::size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            info.argv.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
        if (std::find(info.argv.begin(), info.argv.end(), needle) != info.argv.end() && !process_gone(info.pid)) {
            found.push_back(std::move(info));
        }
    }
    return found;
}

}  // namespace tarvo::testing
