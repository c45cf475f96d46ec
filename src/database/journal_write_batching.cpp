#include "database/journal_write_batching.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs batching_vfs;

// A journal open through this VFS: the system's file follows this header in the same block.
struct Journal {
    sqlite3_file base;
    sqlite3_file* file;
    std::string* gathered;            // the bytes written but not yet handed on
    sqlite3_int64 gathered_from;      // where they begin in the file
};

Journal* journal_of(sqlite3_file* file) { return reinterpret_cast<Journal*>(file); }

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

int batching_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    // Every other file is the system's own, in the same block.
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) == 0) return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
    Journal* journal = journal_of(file);
    journal->base.pMethods = nullptr;
    journal->file = reinterpret_cast<sqlite3_file*>(journal + 1);
    journal->file->pMethods = nullptr;
    journal->gathered = nullptr;
    journal->gathered_from = 0;
    const int rc = system_vfs->xOpen(system_vfs, name, journal->file, flags, out_flags);
    if (journal->file->pMethods == nullptr) return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    journal->gathered = new (std::nothrow) std::string();
    if (journal->gathered == nullptr) {
        journal->file->pMethods->xClose(journal->file);
        return SQLITE_NOMEM;
    }
    // Closed through these methods even when the opening failed after all.
    journal->base.pMethods = &kJournalMethods;
    return rc;
}

}  // namespace

void use_journal_write_batching() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (sqlite3_initialize() != SQLITE_OK) return;
        system_vfs = sqlite3_vfs_find(nullptr);
        if (system_vfs == nullptr) return;
        batching_vfs = *system_vfs;
        batching_vfs.pNext = nullptr;
        batching_vfs.zName = "tarvo-journal-batching";
        static_assert(sizeof(Journal) % alignof(sqlite3_int64) == 0, "the system's file follows, aligned");
        batching_vfs.szOsFile = static_cast<int>(sizeof(Journal)) + system_vfs->szOsFile;
        batching_vfs.xOpen = batching_open;
        (void)sqlite3_vfs_register(&batching_vfs, 1);
    });
}

}  // namespace tarvo
