#pragma once
// The settings that make a commit durable, run on every handle the back end opens, main file and
// blob file alike, right after sqlite3_open_v2 and before anything else touches the file.
//
// The blob file keeps SQLite's rollback journal ("delete" mode) so that its format stays what
// every reader expects. In that mode a transaction commits by deleting its journal; at the
// default synchronous level the deletion is not made durable, so a power loss just after a
// commit can bring the journal back, and the next open rolls the committed transaction back
// while the main file keeps the rows that name its fragments. synchronous=EXTRA syncs the
// folder after the journal is deleted, before COMMIT returns.
//
// The main file runs in write-ahead-log mode, whose commits need no folder operation, but it is
// switched to that mode through a rollback-journal transaction when the file is created: the
// same setting, applied before the switch, keeps that first commit too. The folder sync after a
// created journal or log is first synced also makes the creation of the database file itself
// durable (they share the folder).

#include <sqlite3.h>

namespace KORVAN::VDB {

// Applies the durability settings to a newly opened handle: SQLITE_OK or SQLite's result code.
// The settings touch no file, so they can neither wait nor meet a lock.
int ApplyDurabilityPragmas(sqlite3* handle);

// Benchmarks and the power-loss test only: false makes ApplyDurabilityPragmas do nothing, so that
// the store can be measured, or shown to lose commits, without the settings. Process-wide.
void SetDurabilityPragmasEnabled(bool enabled);

}  // namespace KORVAN::VDB
