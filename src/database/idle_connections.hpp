// Database connections kept open between operations while a project is held. On a network
// share every opening of project.db costs a dozen round trips (the file, its folders, its
// journal, its locks), so an operation that opened its own connection each time made a far
// share unusable. While held, a connection given back at rest (no transaction open, no
// statement alive) is kept, up to kIdleConnectionsPerDatabase, and the next operation takes
// it; an operation never shares a connection with another one at the same time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct sqlite3;

namespace tarvo {

inline constexpr std::size_t kIdleConnectionsPerDatabase = 4;

// Counted: each keep is undone by one drop; the last drop closes the kept connections (those
// in use then close when given back).
void keep_idle_connections(const std::filesystem::path& database_path);
void drop_idle_connections(const std::filesystem::path& database_path);

// While one lives, this thread's openings are for writing: a kept connection is taken from those
// at rest as the one that wrote last, whose pages are the database as it is (see
// take_idle_connection).
class OpeningToWrite {
public:
    OpeningToWrite();
    ~OpeningToWrite();
    OpeningToWrite(const OpeningToWrite&) = delete;
    OpeningToWrite& operator=(const OpeningToWrite&) = delete;

private:
    bool before_;
};

// For the connection layer. A kept connection to `path` when the database is held, one is
// kept and the file at the path is still the one it was opened on (not replaced, moved or
// given other permissions since); null otherwise.
sqlite3* take_idle_connection(const std::string& path);
// Whether `db` came from take_idle_connection (and is in use now).
bool is_kept_connection(sqlite3* db);
// A connection just opened and set up: kept when given back while `path` is held.
void offer_connection_for_keeping(sqlite3* db, const std::string& path);
// Called as a connection closes: true when it was taken to be kept (not to be closed).
bool give_back_connection(sqlite3* db, bool at_rest);

// For ReadsTogether (database/connection.hpp): while lent, `db` is what this thread's next
// opening of `path` gets (when it is not in use by an earlier opening), and giving it back
// leaves it open for the next. Ended before `db` itself is given back.
bool connection_lent_to_thread();
void lend_connection_to_thread(sqlite3* db, const std::string& path);
void end_lending_to_thread();

}  // namespace tarvo
