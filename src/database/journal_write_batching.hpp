// Rollback journals written in a few calls. A commit writes its journal as a header, then
// three writes for every page it changes (the page's number, its bytes, a checksum), then
// syncs it. On a network share every write is a round trip of its own: a commit of seven
// pages wrote its journal in twenty-two calls, one after another.
//
// The VFS installed here, over the system's own, gathers the writes that follow a journal's
// header in memory and hands them to the file as one write before anything can depend on
// them: before the journal is synced, read, measured, cut or closed. A write at the very
// start of a journal (its header, and the header zeroed or counted as a transaction ends)
// goes to the file at once, so a journal's state after a commit is where it was before.
// Nothing else changes: every sync is made as before, after the same bytes were written.
// (This relies on SQLite's syncs being on, as they always are here: with them off, pages
// could reach the database file while their journal records still wait in memory.)
//
// It also keeps a connection's journal open between its transactions when asked to
// (keep_journal_open): on a share, opening the journal for each transaction and closing it
// after (finding its folder, opening, the owner set, the folder synced at the first sync,
// the close) was a third of a commit's round trips. A journal that a connection here keeps
// open is then emptied instead of removed by any other (one SQLite left in its own mode, which
// removes the journal after each commit), so that it stays the file in the folder.
#pragma once

struct sqlite3;

namespace tarvo {

// Makes that VFS SQLite's default. Idempotent and safe from any thread; called before the
// first database is opened.
void use_journal_write_batching();

// Keeps `db`'s rollback journal open between its transactions, for journal_mode TRUNCATE or
// PERSIST. False when `db`'s file is not opened through this VFS.
bool keep_journal_open(sqlite3* db);

}  // namespace tarvo
