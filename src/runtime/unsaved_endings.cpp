/*
 * Keeps the endings that a project's database refused for now, and writes them later.
 * write_or_keep tries one write and keeps it on a storage or busy refusal. write_kept replays one
 * database's kept endings in the order they were kept. The kept and kept_export_of_clip lookups
 * search newest first. writing_ is held across each write, so writes reach a database in the order
 * they came. mutex_ guards only the list and is always taken after writing_.
 */
#include "runtime/unsaved_endings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tarvo {

namespace {

// One job's ending is known by subject and id alone, so a newer ending of that job replaces the
// older one whatever its status.
bool same(const UnsavedEndings::Ending& a, const UnsavedEndings::Ending& b) {
    return a.subject == b.subject && a.id == b.id;
}

// A disk that refuses, or a database another connection holds: the same write succeeds later.
bool kept_for_later(const AppError& error) { return error.is_storage() || is_busy_database(error); }

}  // namespace

Status UnsavedEndings::write_or_keep(const std::filesystem::path& database, Ending ending) {
    const std::lock_guard writing(writing_);
    Status written = ending.write(database);
    const std::lock_guard lock(mutex_);
    // What this ending says supersedes an earlier one of the same job, written or not.
    std::erase_if(kept_, [&](const Kept& k) { return k.database == database.string() && same(k.ending, ending); });
    // The erase comes first, so a write that succeeds also clears an older kept ending of the same
    // job, which a later write_kept would otherwise write over it.
    if (written.ok() || !kept_for_later(written.error())) return written;
    kept_.push_back(Kept{database.string(), std::move(ending)});
    return written;
}

Status UnsavedEndings::write_kept(const std::filesystem::path& database) {
    const std::lock_guard writing(writing_);
    // A copy, so each write runs without mutex_; writing_ stays held, so no write_or_keep can slip
    // in between.
    std::vector<Ending> waiting;
    {
        const std::lock_guard lock(mutex_);
        for (const Kept& k : kept_) {
            if (k.database == database.string()) waiting.push_back(k.ending);
        }
    }
    for (const Ending& ending : waiting) {
        Status written = ending.write(database);
        // Stops at the first storage or busy refusal: that ending and every later one stay kept,
        // in their order.
        if (!written.ok() && kept_for_later(written.error())) return written;
        if (!written.ok()) {
            // Not the disk: trying again would fail the same way, and keeping it would hold up
            // every later write into the project.
            warn(fmt::format("dropped an ending that could not be written error={} id={}", written.error().display(),
                             ending.id));
        }
        // Removed one by one, whether written or dropped, so a stop midway leaves only the
        // unwritten ones.
        const std::lock_guard lock(mutex_);
        std::erase_if(kept_, [&](const Kept& k) { return k.database == database.string() && same(k.ending, ending); });
    }
    return ok_status();
}

bool UnsavedEndings::empty() const {
    const std::lock_guard lock(mutex_);
    return kept_.empty();
}

std::vector<std::filesystem::path> UnsavedEndings::databases() const {
    std::set<std::string> names;
    {
        const std::lock_guard lock(mutex_);
        for (const Kept& k : kept_) names.insert(k.database);
    }
    return {names.begin(), names.end()};
}

void UnsavedEndings::write_all_kept() {
    std::set<std::string> databases;
    {
        const std::lock_guard lock(mutex_);
        for (const Kept& k : kept_) databases.insert(k.database);
    }
    // Each database in turn, so one that still refuses does not keep another's endings unwritten.
    for (const std::string& database : databases) {
        Status written = write_kept(database);
        if (!written.ok()) {
            warn(fmt::format("endings of jobs are still unwritten error={}", written.error().display()));
        }
    }
}

void UnsavedEndings::forget(const std::filesystem::path& database, Subject subject) {
    const std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& k) { return k.database == database.string() && k.ending.subject == subject; });
}

Status write_ending(UnsavedEndings* endings, const std::filesystem::path& database, UnsavedEndings::Ending ending) {
    // With no store there is nothing to keep: a refusal is simply returned.
    if (endings == nullptr) return ending.write(database);
    return endings->write_or_keep(database, std::move(ending));
}

std::optional<UnsavedEndings::Ending> UnsavedEndings::kept(const std::filesystem::path& database, Subject subject,
                                                           std::string_view id) const {
    const std::lock_guard lock(mutex_);
    // Newest first, so the latest kept ending wins. An empty id matches any id.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->database == database.string() && it->ending.subject == subject && (id.empty() || it->ending.id == id)) {
            return it->ending;
        }
    }
    return std::nullopt;
}

std::optional<UnsavedEndings::Ending> UnsavedEndings::kept_export_of_clip(const std::filesystem::path& database,
                                                                          std::string_view clip_id) const {
    const std::lock_guard lock(mutex_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->database == database.string() && it->ending.subject == Subject::Export &&
            it->ending.clip_id == clip_id) {
            return it->ending;
        }
    }
    return std::nullopt;
}

}  // namespace tarvo
