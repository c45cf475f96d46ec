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
#pragma once

namespace tarvo {

// Makes that VFS SQLite's default. Idempotent and safe from any thread; called before the
// first database is opened.
void use_journal_write_batching();

}  // namespace tarvo
