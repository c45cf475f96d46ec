// Another program's connection to a project's database (a database browser, a backup tool, a
// second program on a shared project) that takes the write lock with BEGIN IMMEDIATE and keeps
// it until it is released. With BEGIN EXCLUSIVE (a browser's "Compact database", a big
// transaction whose cache spilled) it stops readers too; a long read (a browser showing a
// table, a backup copying the file) holds a read lock, which stops commits.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo::testing {

class ForeignWriteLock {
public:
    enum class Kind { Immediate, Exclusive, LongRead };

    explicit ForeignWriteLock(const std::filesystem::path& database, Kind kind = Kind::Immediate) {
        if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("could not open the database");
        }
        sqlite3_busy_timeout(db_, 10000);
        const char* begin = kind == Kind::Exclusive  ? "BEGIN EXCLUSIVE"
                            : kind == Kind::LongRead ? "BEGIN; SELECT COUNT(*) FROM sqlite_master"
                                                     : "BEGIN IMMEDIATE";
        if (sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("could not take the write lock: " + message);
        }
    }
    ~ForeignWriteLock() {
        release();
        sqlite3_close(db_);
    }
    ForeignWriteLock(const ForeignWriteLock&) = delete;
    ForeignWriteLock& operator=(const ForeignWriteLock&) = delete;

    void release() {
        if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = true;
};

}  // namespace tarvo::testing
