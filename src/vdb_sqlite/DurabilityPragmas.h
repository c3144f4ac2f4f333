#pragma once
// The settings that make a commit durable, run on every handle the back end opens, main file and
// blob file alike, right after sqlite3_open_v2 and before anything else touches the file.
//
// Both files run in write-ahead-log mode, whose commits sync the log and need no folder
// operation. But each is switched to that mode through a rollback-journal transaction: the main
// file when it is created, the blob file also when it was written by an earlier version in the
// rollback-journal mode. Such a transaction commits by deleting its journal; at the default
// synchronous level the deletion is not made durable, so a power loss just after it can bring
// the journal back, and the next open rolls back a transaction that had committed (and the
// commits of an earlier version in the rollback-journal mode were all of that kind).
// synchronous=EXTRA syncs the folder after the journal is deleted, before COMMIT
// returns. The folder sync after a created journal or log is first synced also makes the
// creation of the database file itself durable (they share the folder).

#include <sqlite3.h>

namespace KORVAN::VDB {

// Applies the durability settings to a newly opened handle: SQLITE_OK or SQLite's result code.
// The settings touch no file, so they can neither wait nor meet a lock.
int ApplyDurabilityPragmas(sqlite3* handle);

// Benchmarks and the power-loss test only: false makes ApplyDurabilityPragmas do nothing, so that
// the store can be measured, or shown to lose commits, without the settings. Process-wide.
void SetDurabilityPragmasEnabled(bool enabled);

}  // namespace KORVAN::VDB
