#pragma once
// Fixed texts of the change item sync target. Tests compare them exactly.

namespace KORVAN::VSO::SyncMessages {

// The text of event 977 when a request names a client identity that is not the session's own
// and the user may not act for other workspaces.
inline constexpr const char kNotOwnClient[] =
    "The client identity of the request is not that of this session";
// The text of the failure event of a maintenance request sent while the target's own sync is
// open: its transaction would wait for the sync's.
inline constexpr const char kBesideOwnSync[] =
    "The request needs a transaction of its own while this workspace's sync is open";
// The text of event 1136 when the repository has no store for shelved file data.
inline constexpr const char kNoShelveStore[] = "The shelved file data store is not available";
// The text of the begin's failure event (968) when the file that keeps a sync's reports until
// its finalise cannot be made.
inline constexpr const char kNoJournal[] = "The file for the reports of the sync cannot be made";

}  // namespace KORVAN::VSO::SyncMessages
