#pragma once
// Fixed texts of the server objects. Tests compare them exactly.

namespace KORVAN::VSO::Messages {

// Lines of a stored workspace change's failure text, one per failed check. The path is in
// Windows form ('\' separators) because the text is stored and shown as data; the wording is
// kept as it stands, also where it names another operation than the one that failed.
inline constexpr const char kCannotAddDenied[] = "Error: Cannot add %s: insufficient permissions";
inline constexpr const char kCannotEditDenied[] = "Error: Cannot edit %s: insufficient permissions";
inline constexpr const char kCannotRenameDenied[] =
    "Error: Cannot rename %s: insufficient permissions";
inline constexpr const char kCannotDeleteDenied[] =
    "Error: Cannot delete %s: insufficient permissions";
inline constexpr const char kCannotAddNoParent[] =
    "Error: Cannot add %s: parent folder doesn't exist";
inline constexpr const char kCannotEditNoParent[] = "Error: Cannot edit %s: no such parent folder";
inline constexpr const char kCannotAddFolderMissing[] =
    "Error: Cannot add %s: folder does not exist";
inline constexpr const char kCannotAddFolderExists[] =
    "Error: Cannot add %s: folder already exists";
inline constexpr const char kCannotEditLocked[] =
    "Error: Cannot edit/delete %s: file is locked by '%s' (%s)";
inline constexpr const char kCannotEditOutOfDate[] = "Error: Cannot edit/delete %s: out of date";
inline constexpr const char kCannotEditMissing[] = "Error: Cannot edit/delete %s: does not exist";
inline constexpr const char kCannotAddNotEmpty[] = "Error: Cannot add %s: folder not empty";
// The last line of a stored change that could not be submitted; %s its change reference.
inline constexpr const char kUnableToSubmit[] = "** Unable to submit %s **";

// The failure text of a repository view request whose target this server does not have; %d the
// request code.
inline constexpr const char kRequestNotAvailable[] = "Request %d is not available in this server";
// The text of the event that refuses a submit request out of order; %d the request code.
inline constexpr const char kSubmitRequestOutOfOrder[] =
    "Request %d is out of order in this submit";
// Why a trigger script was not stored: its source grew past what a script target assembles
// (CScriptEnum::kMaxSourceBytes).
inline constexpr char kScriptTooLong[] = "The script is longer than the 4 MB the server accepts";
// Why a rebuild of the project item statistics was refused.
inline constexpr const char kStatisticsRebuildRefused[] =
    "The user does not have the Repository Admin policy enabled.";

// Why an attachment upload was discarded (the text of W0304 or W0305); %u the seconds it may wait
// between its requests.
inline constexpr const char kUploadIdle[] =
    "The upload waited more than %u seconds for its next request and was discarded.";

// Why a merge path or a merge-path change record was refused although the user holds the
// policy: a stream or change it names is out of the user's sight, or its destination is not his
// to write into (the text of the request's failure event).
inline constexpr const char kMergeStreamsNotPermitted[] =
    "The user may not see the streams or the change it names, or write into its destination.";

}  // namespace KORVAN::VSO::Messages
