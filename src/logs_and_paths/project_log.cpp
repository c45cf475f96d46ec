/*
 * Builds log entries and appends them to project logs, with the query parts of web addresses in
 * the text redacted. redact_urls walks the text by UTF-8 code points, splits it into words at
 * Unicode white space and passes each word to redact_url_word. log_entry wraps the redacted text
 * with a UTC timestamp and the title. A project append that is refused is recorded in a
 * process-wide set under a mutex, so the console warning is given once per path, until
 * forget_refused_project_logs clears that project.
 */
#include "logs_and_paths/project_log.hpp"

#include "logs_and_paths/file_writes.hpp"
#include "logs_and_paths/logging.hpp"
#include "model/clock.hpp"
#include "model/unicode.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>

namespace tarvo {
namespace {

// Byte length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s) {
    const Utf8Char c = decode_utf8(s);
    return is_unicode_white_space(c.code_point) ? c.length : 0;
}

// Position of the first "http://" or "https://" in `word`, letters compared without case.
std::size_t find_web_address(std::string_view word) {
    static constexpr std::array<std::string_view, 2> schemes = {"http://", "https://"};
    for (std::size_t i = 0; i < word.size(); ++i) {
        for (const std::string_view scheme : schemes) {
            // Skipping a start too near the end for this scheme also keeps std::equal inside the
            // word.
            if (word.size() - i < scheme.size()) continue;
            const bool match = std::equal(scheme.begin(), scheme.end(), word.begin() + static_cast<std::ptrdiff_t>(i),
                                          [](char a, char b) {
                                              return a == std::tolower(static_cast<unsigned char>(b));
                                          });
            if (match) return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string redact_url_word(std::string_view word) {
    const std::size_t address = find_web_address(word);
    if (address == std::string_view::npos) return std::string(word);
    const std::size_t query = word.find('?', address);
    if (query == std::string_view::npos) return std::string(word);
    std::string out(word.substr(0, query));
    out += "?<redacted>";
    return out;
}

std::string redact_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // White space before a word is skipped, newlines included, so runs collapse into the
        // single space added below and the result has no leading or trailing space.
        if (const std::size_t ws = white_space_length(text.substr(i))) {
            i += ws;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && white_space_length(text.substr(end)) == 0) end += decode_utf8(text.substr(end)).length;
        if (!out.empty()) out.push_back(' ');
        out += redact_url_word(text.substr(i, end - i));
        i = end;
    }
    return out;
}

namespace {

std::string log_entry(std::string_view title, std::string_view text) {
    // Each entry ends in "\n", so the next entry's leading "\n" leaves a blank line between
    // entries.
    std::string entry = "\n[";
    entry += now_utc_rfc3339();
    entry += "] ";
    entry += title;
    entry += '\n';
    entry += redact_urls(text);
    entry += '\n';
    return entry;
}

// The refused logs said since their project was last opened.
struct RefusedLogs {
    std::mutex mutex;
    std::set<std::filesystem::path> said;
};

RefusedLogs& refused_logs() {
    static RefusedLogs logs;
    return logs;
}

}  // namespace

Status append_log(const std::filesystem::path& path, std::string_view title, std::string_view text) {
    // One write call carries the whole entry; only a short write (a full disk, a signal) makes
    // a second one, and then the rest still lands at the end of the file.
    return append_to_file(path, log_entry(title, text));
}

Status append_project_log_entry(const std::filesystem::path& root_dir, std::string_view log_name,
                                std::string_view entry) {
    // Io errors, such as a missing "logs" folder or a failed write, are returned; only a refusal
    // is turned into success below.
    TARVO_TRY(ProjectFileAppend appended, append_in_project_folder(root_dir, "logs", log_name, entry));
    if (!appended.refused) return ok_status();
    RefusedLogs& refused = refused_logs();
    bool first = false;
    {
        const std::lock_guard lock(refused.mutex);
        // insert reports true only the first time this path is recorded, which limits the warning
        // to once.
        first = refused.said.insert(*appended.refused).second;
    }
    // The warning is logged after the lock is released.
    if (first) {
        logger_for("tarvo_lib::project")
            ->warn("a project log was not written: a link or something else than a file stands in its place "
                   "path={}",
                   appended.refused->string());
    }
    return ok_status();
}

Status append_project_log(const std::filesystem::path& root_dir, std::string_view log_name, std::string_view title,
                          std::string_view text) {
    return append_project_log_entry(root_dir, log_name, log_entry(title, text));
}

void forget_refused_project_logs(const std::filesystem::path& root_dir) {
    RefusedLogs& refused = refused_logs();
    const std::lock_guard lock(refused.mutex);
    // A log path root/logs/name has root_dir as its grandparent. Paths are compared as values, so
    // root_dir must be spelled as it was when the log was refused.
    std::erase_if(refused.said, [&root_dir](const std::filesystem::path& path) {
        return path.parent_path() == root_dir || path.parent_path().parent_path() == root_dir;
    });
}

}  // namespace tarvo
