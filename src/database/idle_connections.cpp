#include "database/idle_connections.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

// What a connection's file was when it was opened: a file at the path that differs in any of
// these is another file (replaced, restored), or one this user may no longer write.
struct FileLook {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;

    bool operator==(const FileLook&) const = default;
};

std::optional<FileLook> look_at(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_nlink == 0) return std::nullopt;
    return FileLook{info.st_dev, info.st_ino, info.st_mode, info.st_uid, info.st_gid};
}

struct Opened {
    std::string path;
    FileLook file;
    sqlite3_int64 changes = 0;  // the rows it had changed when it was taken
};

struct Pool {
    std::mutex mutex;
    // Held databases, with the number of holds.
    std::map<std::string, std::size_t> held;
    // Connections at rest, by database.
    std::map<std::string, std::vector<std::pair<sqlite3*, FileLook>>> idle;
    // Connections of held databases in use by an operation now.
    std::map<sqlite3*, Opened> in_use;
    // By database, the connection whose operation wrote last. Its pages are the database as it
    // is: another one finds that the file changed and reads again every page it needs, on a
    // far share a round trip each before a write can begin.
    std::map<std::string, sqlite3*> last_writer;
};

Pool& pool() {
    static Pool* instance = new Pool;  // never destroyed: connections may close after statics
    return *instance;
}

// The connection lent to this thread's reads, and whether an opening has it now.
struct Lent {
    sqlite3* db = nullptr;
    std::string path;
    bool in_use = false;
};
thread_local Lent lent;

// Whether this thread's next openings are for writing (WritesTogether).
thread_local bool opening_to_write = false;

}  // namespace

void keep_idle_connections(const std::filesystem::path& database_path) {
    Pool& kept = pool();
    std::lock_guard lock(kept.mutex);
    ++kept.held[database_path.string()];
}

void drop_idle_connections(const std::filesystem::path& database_path) {
    std::vector<std::pair<sqlite3*, FileLook>> closing;
    {
        Pool& kept = pool();
        std::lock_guard lock(kept.mutex);
        const std::string path = database_path.string();
        auto held = kept.held.find(path);
        if (held == kept.held.end() || --held->second > 0) return;
        kept.held.erase(held);
        kept.last_writer.erase(path);
        if (auto idle = kept.idle.find(path); idle != kept.idle.end()) {
            closing = std::move(idle->second);
            kept.idle.erase(idle);
        }
        // Connections in use now are closed when given back.
        std::erase_if(kept.in_use, [&](const auto& entry) { return entry.second.path == path; });
    }
    for (const auto& [db, file] : closing) sqlite3_close_v2(db);
}

bool connection_lent_to_thread() { return lent.db != nullptr; }

void lend_connection_to_thread(sqlite3* db, const std::string& path) { lent = Lent{db, path, false}; }

void end_lending_to_thread() { lent = Lent{}; }

OpeningToWrite::OpeningToWrite() : before_(opening_to_write) { opening_to_write = true; }

OpeningToWrite::~OpeningToWrite() { opening_to_write = before_; }

sqlite3* take_idle_connection(const std::string& path) {
    if (lent.db != nullptr && !lent.in_use && lent.path == path) {
        lent.in_use = true;
        return lent.db;
    }
    Pool& kept = pool();
    std::unique_lock lock(kept.mutex);
    auto idle = kept.idle.find(path);
    if (idle == kept.idle.end() || idle->second.empty()) return nullptr;
    // The last one given back; for writing, the last writer's when it is at rest.
    auto taken = std::prev(idle->second.end());
    if (opening_to_write) {
        if (auto writer = kept.last_writer.find(path); writer != kept.last_writer.end()) {
            auto at_rest = std::find_if(idle->second.begin(), idle->second.end(),
                                        [&](const auto& entry) { return entry.first == writer->second; });
            if (at_rest != idle->second.end()) taken = at_rest;
        }
    }
    auto [db, file] = *taken;
    idle->second.erase(taken);
    lock.unlock();
    // Looked at without the lock: on a far share the look is a round trip.
    const std::optional<FileLook> now = look_at(path);
    lock.lock();
    if (!now || *now != file || !kept.held.contains(path)) {
        if (auto writer = kept.last_writer.find(path); writer != kept.last_writer.end() && writer->second == db) {
            kept.last_writer.erase(writer);
        }
        lock.unlock();
        sqlite3_close_v2(db);
        return nullptr;
    }
    kept.in_use.emplace(db, Opened{path, file, sqlite3_total_changes64(db)});
    return db;
}

bool is_kept_connection(sqlite3* db) {
    if (db == lent.db) return true;
    Pool& kept = pool();
    std::lock_guard lock(kept.mutex);
    return kept.in_use.contains(db);
}

void offer_connection_for_keeping(sqlite3* db, const std::string& path) {
    // A connection opened while the disk or the file refused writing was opened read-only,
    // and stays so once writing is allowed again: it serves this operation only.
    if (sqlite3_db_readonly(db, "main") == 1) return;
    Pool& kept = pool();
    {
        std::lock_guard lock(kept.mutex);
        if (!kept.held.contains(path)) return;
    }
    const std::optional<FileLook> file = look_at(path);
    if (!file) return;
    std::lock_guard lock(kept.mutex);
    if (kept.held.contains(path)) kept.in_use.insert_or_assign(db, Opened{path, *file, sqlite3_total_changes64(db)});
}

bool give_back_connection(sqlite3* db, bool at_rest) {
    if (db == lent.db) {
        lent.in_use = false;
        return true;
    }
    Pool& kept = pool();
    std::lock_guard lock(kept.mutex);
    auto opened = kept.in_use.find(db);
    if (opened == kept.in_use.end()) return false;
    Opened connection = std::move(opened->second);
    kept.in_use.erase(opened);
    const bool wrote = sqlite3_total_changes64(db) != connection.changes;
    auto writer = kept.last_writer.find(connection.path);
    const bool was_writer = writer != kept.last_writer.end() && writer->second == db;
    const auto keep = [&] {
        if (!at_rest || !kept.held.contains(connection.path)) return false;
        auto& idle = kept.idle[connection.path];
        if (idle.size() >= kIdleConnectionsPerDatabase) return false;
        idle.emplace_back(db, connection.file);
        return true;
    };
    const bool kept_it = keep();
    // A connection closed now is nobody's last writer (its address may come again).
    if (kept_it && wrote) {
        kept.last_writer.insert_or_assign(connection.path, db);
    } else if (!kept_it && was_writer) {
        kept.last_writer.erase(writer);
    } else if (wrote && writer != kept.last_writer.end()) {
        kept.last_writer.erase(writer);
    }
    return kept_it;
}

}  // namespace tarvo
