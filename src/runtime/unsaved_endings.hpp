// The endings of jobs that their project's database could not take when they ended: its disk
// was full, read-only, failing or gone, or another connection held its write lock. Part of the program's state (AppState holds the one
// store): such an ending is true for the running program at once (the
// snapshot shows it, and the clip or project is free again), and it is written into the
// database on the next command that writes into that project, on its next open, or at exit,
// whichever first finds the disk writable again.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

class UnsavedEndings {
public:
    // Where an ending dropped for good, or left unwritten at the exit, is told (the log).
    using Warn = std::function<void(const std::string&)>;
    explicit UnsavedEndings(Warn warn = {}) : warn_(std::move(warn)) {}

    enum class Subject { Export, FullRecording, ProjectStatus, RecordingSession };

    struct Ending {
        Subject subject = Subject::Export;
        // The export's, build's or session's id; empty for the project's status.
        std::string id;
        // The export's clip.
        std::string clip_id;
        std::string status;
        std::optional<std::string> message;
        // Writes the ending into the database at this path. It keeps (captures) the job's hold on
        // its project: a project with an ending still to write stays this program's, so that no
        // other program opens it meanwhile and this one never writes behind its back.
        std::function<Status(const std::filesystem::path&)> write;
    };

    // Writes `ending` now. When the disk refuses it (a Storage error) or the database is busy,
    // the ending is kept to be written later and the refusal is returned; any other error is
    // returned and nothing kept.
    Status write_or_keep(const std::filesystem::path& database, Ending ending);

    // Writes the endings kept for `database`, oldest first; the first refusal stops it and is
    // returned, and what is still unwritten stays kept.
    Status write_kept(const std::filesystem::path& database);

    // Forgets the kept ending of `subject` (any id) for `database`: another write has said it.
    void forget(const std::filesystem::path& database, Subject subject);

    bool empty() const;

    // The databases that have endings kept for them.
    std::vector<std::filesystem::path> databases() const;

    // write_kept for every database; refusals are logged, not returned.
    void write_all_kept();

    // The kept ending of `subject` and `id` (any id when `id` is empty) for `database`.
    std::optional<Ending> kept(const std::filesystem::path& database, Subject subject, std::string_view id = {}) const;
    // The kept ending of the newest export of `clip_id`.
    std::optional<Ending> kept_export_of_clip(const std::filesystem::path& database, std::string_view clip_id) const;

private:
    struct Kept {
        std::string database;
        Ending ending;
    };

    void warn(const std::string& text) const {
        if (warn_) warn_(text);
    }

    Warn warn_;
    // Serialises the writers, so that endings reach the database in the order they came.
    std::mutex writing_;
    mutable std::mutex mutex_;
    std::vector<Kept> kept_;
};

// write_or_keep on `endings`, or only the write where there is no store (a job run on its own).
Status write_ending(UnsavedEndings* endings, const std::filesystem::path& database, UnsavedEndings::Ending ending);

}  // namespace tarvo
