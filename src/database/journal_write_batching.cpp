#include "database/journal_write_batching.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <string>

namespace tarvo {

namespace {

// More than a commit of the program ever journals; a larger transaction writes in pieces.
constexpr std::size_t kMostGathered = 1u << 20;
// The most the system's VFS takes in one write: it keeps only the low 17 bits of a write's
// length (a page is at most 64 KiB), so a longer one would be cut short and fail as a full disk.
constexpr std::size_t kMostHandedOn = 0x1ffff;

// Asks a database file to keep its journal open (keep_journal_open): an operation of this VFS's own.
constexpr int kKeepJournalOpen = 0x74610001;

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs batching_vfs;

// A journal open through this VFS: the system's file follows this header in the same block.
struct Journal {
    sqlite3_file base;
    sqlite3_file* file;
    std::string* gathered;            // the bytes written but not yet handed on
    sqlite3_int64 gathered_from;      // where they begin in the file
    std::string* name;                // as opened, for the open journals' count
};

// The journals open in this process, by name, with how many times each is open. A journal a
// connection keeps open between its transactions must not be removed under it: its next
// transaction would be journaled into a file no longer in the folder, which a crash leaves
// without the journal that undoes it.
std::mutex open_journals_mutex;
std::map<std::string, int>& open_journals() {
    static std::map<std::string, int> journals;
    return journals;
}

void count_journal(const std::string& name, int change) {
    const std::lock_guard lock(open_journals_mutex);
    auto& journals = open_journals();
    if ((journals[name] += change) <= 0) journals.erase(name);
}

bool journal_is_open(const std::string& name) {
    const std::lock_guard lock(open_journals_mutex);
    return open_journals().contains(name);
}

Journal* journal_of(sqlite3_file* file) { return reinterpret_cast<Journal*>(file); }

// A database file: the system's own, which may be asked to keep its journal open. SQLite closes
// a connection's journal as the connection lets go of the database, unless the file says that
// an open file cannot be removed; then a journal emptied or zeroed by its commit stays open for
// the next transaction. Said only when asked (keep_journal_open), and made true for this
// process: a journal open here is emptied instead of removed (batching_delete).
struct Database {
    sqlite3_file base;
    sqlite3_file* file;
    bool keeps_journal;
};

// The system's file follows a wrapper (Journal or Database) in the same block, aligned.
constexpr std::size_t kWrapperSize =
    (std::max(sizeof(Journal), sizeof(Database)) + alignof(sqlite3_int64) - 1) & ~(alignof(sqlite3_int64) - 1);

// Hands the gathered bytes to the file in writes of at most kMostHandedOn. A failed write
// drops them, as the writes themselves would have failed: what SQLite reads back is what the
// file holds.
int hand_on(Journal* journal) {
    if (journal->gathered == nullptr || journal->gathered->empty()) return SQLITE_OK;
    const std::string& gathered = *journal->gathered;
    int rc = SQLITE_OK;
    for (std::size_t at = 0; at < gathered.size() && rc == SQLITE_OK; at += kMostHandedOn) {
        const std::size_t piece = std::min(kMostHandedOn, gathered.size() - at);
        rc = journal->file->pMethods->xWrite(journal->file, gathered.data() + at, static_cast<int>(piece),
                                             journal->gathered_from + static_cast<sqlite3_int64>(at));
    }
    journal->gathered->clear();
    return rc;
}

int journal_close(sqlite3_file* file) {
    Journal* journal = journal_of(file);
    const int handed = hand_on(journal);
    const int closed = journal->file->pMethods != nullptr ? journal->file->pMethods->xClose(journal->file) : SQLITE_OK;
    delete journal->gathered;
    journal->gathered = nullptr;
    if (journal->name != nullptr) count_journal(*journal->name, -1);
    delete journal->name;
    journal->name = nullptr;
    return handed != SQLITE_OK ? handed : closed;
}

int journal_read(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    Journal* journal = journal_of(file);
    if (const int rc = hand_on(journal); rc != SQLITE_OK) return rc;
    return journal->file->pMethods->xRead(journal->file, into, amount, offset);
}

int journal_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    Journal* journal = journal_of(file);
    std::string& gathered = *journal->gathered;
    const auto size = static_cast<std::size_t>(amount);
    // The header goes at once: zeroed or counted, it is what says whether a transaction is
    // still to be rolled back.
    if (offset == 0 || size > kMostGathered) {
        if (const int rc = hand_on(journal); rc != SQLITE_OK) return rc;
        return journal->file->pMethods->xWrite(journal->file, data, amount, offset);
    }
    if (!gathered.empty()) {
        const sqlite3_int64 end = journal->gathered_from + static_cast<sqlite3_int64>(gathered.size());
        if (offset >= journal->gathered_from && offset <= end &&
            static_cast<std::size_t>(offset - journal->gathered_from) + size <= kMostGathered) {
            const auto at = static_cast<std::size_t>(offset - journal->gathered_from);
            if (at + size > gathered.size()) gathered.resize(at + size);
            std::memcpy(gathered.data() + at, data, size);
            return SQLITE_OK;
        }
        if (const int rc = hand_on(journal); rc != SQLITE_OK) return rc;
    }
    gathered.assign(static_cast<const char*>(data), size);
    journal->gathered_from = offset;
    return SQLITE_OK;
}

int journal_truncate(sqlite3_file* file, sqlite3_int64 size) {
    Journal* journal = journal_of(file);
    if (const int rc = hand_on(journal); rc != SQLITE_OK) return rc;
    return journal->file->pMethods->xTruncate(journal->file, size);
}

int journal_sync(sqlite3_file* file, int flags) {
    Journal* journal = journal_of(file);
    if (const int rc = hand_on(journal); rc != SQLITE_OK) return rc;
    return journal->file->pMethods->xSync(journal->file, flags);
}

int journal_file_size(sqlite3_file* file, sqlite3_int64* size) {
    Journal* journal = journal_of(file);
    if (const int rc = hand_on(journal); rc != SQLITE_OK) return rc;
    return journal->file->pMethods->xFileSize(journal->file, size);
}

int journal_lock(sqlite3_file* file, int level) {
    sqlite3_file* real = journal_of(file)->file;
    return real->pMethods->xLock(real, level);
}

int journal_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = journal_of(file)->file;
    return real->pMethods->xUnlock(real, level);
}

int journal_check_reserved_lock(sqlite3_file* file, int* reserved) {
    sqlite3_file* real = journal_of(file)->file;
    return real->pMethods->xCheckReservedLock(real, reserved);
}

int journal_file_control(sqlite3_file* file, int op, void* arg) {
    sqlite3_file* real = journal_of(file)->file;
    return real->pMethods->xFileControl(real, op, arg);
}

int journal_sector_size(sqlite3_file* file) {
    sqlite3_file* real = journal_of(file)->file;
    return real->pMethods->xSectorSize(real);
}

int journal_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = journal_of(file)->file;
    return real->pMethods->xDeviceCharacteristics(real);
}

const sqlite3_io_methods kJournalMethods = {
    1,  // no shared memory or memory mapping: a journal uses neither
    journal_close,
    journal_read,
    journal_write,
    journal_truncate,
    journal_sync,
    journal_file_size,
    journal_lock,
    journal_unlock,
    journal_check_reserved_lock,
    journal_file_control,
    journal_sector_size,
    journal_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

Database* database_of(sqlite3_file* file) { return reinterpret_cast<Database*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return database_of(file)->file; }

int database_close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int database_read(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    return real_of(file)->pMethods->xRead(real_of(file), into, amount, offset);
}
int database_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
}
int database_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int database_sync(sqlite3_file* file, int flags) { return real_of(file)->pMethods->xSync(real_of(file), flags); }
int database_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int database_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int database_unlock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }
int database_check_reserved_lock(sqlite3_file* file, int* reserved) {
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), reserved);
}
int database_file_control(sqlite3_file* file, int op, void* arg) {
    if (op == kKeepJournalOpen) {
        database_of(file)->keeps_journal = true;
        return SQLITE_OK;
    }
    return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int database_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int database_device_characteristics(sqlite3_file* file) {
    const int real = real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
    return database_of(file)->keeps_journal ? real | SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN : real;
}
int database_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** at) {
    return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, at);
}
int database_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void database_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int database_shm_unmap(sqlite3_file* file, int remove) {
    return real_of(file)->pMethods->xShmUnmap(real_of(file), remove);
}
int database_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** at) {
    return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, at);
}
int database_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* at) {
    return real_of(file)->pMethods->xUnfetch(real_of(file), offset, at);
}

// One table for each version the system's file may have: a method it lacks is not offered.
sqlite3_io_methods database_methods(int version) {
    return {version,
            database_close,
            database_read,
            database_write,
            database_truncate,
            database_sync,
            database_file_size,
            database_lock,
            database_unlock,
            database_check_reserved_lock,
            database_file_control,
            database_sector_size,
            database_device_characteristics,
            version >= 2 ? database_shm_map : nullptr,
            version >= 2 ? database_shm_lock : nullptr,
            version >= 2 ? database_shm_barrier : nullptr,
            version >= 2 ? database_shm_unmap : nullptr,
            version >= 3 ? database_fetch : nullptr,
            version >= 3 ? database_unfetch : nullptr};
}
const sqlite3_io_methods kDatabaseMethods[] = {database_methods(1), database_methods(2), database_methods(3)};

int open_database(const char* name, sqlite3_file* file, int flags, int* out_flags) {
    Database* database = database_of(file);
    database->base.pMethods = nullptr;
    database->file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWrapperSize);
    database->file->pMethods = nullptr;
    database->keeps_journal = false;
    const int rc = system_vfs->xOpen(system_vfs, name, database->file, flags, out_flags);
    if (database->file->pMethods == nullptr) return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    const int version = std::clamp(database->file->pMethods->iVersion, 1, 3);
    database->base.pMethods = &kDatabaseMethods[version - 1];
    return rc;
}

// A journal another connection here keeps open is emptied, not removed (see Database): what
// SQLite reads as no journal, as a removed one is.
int batching_delete(sqlite3_vfs*, const char* name, int sync_folder) {
    if (name == nullptr || !journal_is_open(name)) return system_vfs->xDelete(system_vfs, name, sync_folder);
    const int fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    const bool emptied = ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return emptied ? SQLITE_OK : SQLITE_IOERR_DELETE;
}

int batching_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return open_database(name, file, flags, out_flags);
    // Every other file is the system's own, in the same block.
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) == 0) return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
    Journal* journal = journal_of(file);
    journal->base.pMethods = nullptr;
    journal->file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWrapperSize);
    journal->file->pMethods = nullptr;
    journal->gathered = nullptr;
    journal->gathered_from = 0;
    journal->name = nullptr;
    const int rc = system_vfs->xOpen(system_vfs, name, journal->file, flags, out_flags);
    if (journal->file->pMethods == nullptr) return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    journal->gathered = new (std::nothrow) std::string();
    journal->name = name != nullptr ? new (std::nothrow) std::string(name) : nullptr;
    if (journal->gathered == nullptr || (name != nullptr && journal->name == nullptr)) {
        journal->file->pMethods->xClose(journal->file);
        delete journal->gathered;
        delete journal->name;
        journal->gathered = nullptr;
        journal->name = nullptr;
        return SQLITE_NOMEM;
    }
    if (journal->name != nullptr) count_journal(*journal->name, 1);
    // Closed through these methods even when the opening failed after all.
    journal->base.pMethods = &kJournalMethods;
    return rc;
}

}  // namespace

bool keep_journal_open(sqlite3* db) {
    return sqlite3_file_control(db, "main", kKeepJournalOpen, nullptr) == SQLITE_OK;
}

void use_journal_write_batching() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (sqlite3_initialize() != SQLITE_OK) return;
        system_vfs = sqlite3_vfs_find(nullptr);
        if (system_vfs == nullptr) return;
        batching_vfs = *system_vfs;
        batching_vfs.pNext = nullptr;
        batching_vfs.zName = "tarvo-journal-batching";
        batching_vfs.szOsFile = static_cast<int>(kWrapperSize) + system_vfs->szOsFile;
        batching_vfs.xOpen = batching_open;
        batching_vfs.xDelete = batching_delete;
        (void)sqlite3_vfs_register(&batching_vfs, 1);
    });
}

}  // namespace tarvo
