// The per-project log files ("logs/recording.log", "logs/export.log") and the URL
// redaction that keeps signed stream addresses and their tokens out of every log and
// error text.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo {

// Appends the entry "\n[{time}] {title}\n{redacted text}\n" to the file at `path`,
// creating the file (not its folder). The entry goes out in one write(2) on a descriptor
// opened with O_APPEND, so entries of concurrent writers never interleave. The title is
// not redacted. Failures are `Io` errors.
Status append_log(const std::filesystem::path& path, std::string_view title, std::string_view text);

// The same entry in the project's log `log_name` ("recording.log", ...) in the "logs" folder
// of the project folder `root_dir`, opened without following links (append_in_project_folder).
// A log that may not be written there (a link, no regular file) is left alone and the entry
// dropped: the program log says so once per opening of the project, with the path, and the
// operation that logs goes on (success).
Status append_project_log(const std::filesystem::path& root_dir, std::string_view log_name, std::string_view title,
                          std::string_view text);

// Appends `entry` as it is to the project's log `log_name`, with the rules of
// append_project_log.
Status append_project_log_entry(const std::filesystem::path& root_dir, std::string_view log_name,
                                std::string_view entry);

// One log of a project: "logs/{name}" in the project folder `root_dir`.
struct ProjectLog {
    std::filesystem::path root_dir;
    std::string name;

    std::filesystem::path path() const { return root_dir / "logs" / name; }
};

// A project is being opened: a log of it refused again is said again.
void forget_refused_project_logs(const std::filesystem::path& root_dir);

// Splits `text` at Unicode white space, redacts each word (redact_url_word) and joins the
// words with single spaces: the result is always one line.
std::string redact_urls(std::string_view text);

// In a word holding "http://" or "https://" anywhere (any letter case), everything from
// the first "?" after that address to the end of the word becomes "?<redacted>". Other
// words come back unchanged.
std::string redact_url_word(std::string_view word);

}  // namespace tarvo
