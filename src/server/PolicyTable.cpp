/*
 * Holds the policy catalogue as a constant table and finds a row in it by policy id. A row gives a
 * policy's kind, its texts, its display group and its default. A lookup walks the rows from the
 * first and stops at the match or at the end marker. The caller gets a pointer into the table
 * itself, which stays valid for the whole run of the program and must not be freed. Lookups only
 * read the constant rows, so they need no lock between threads.
 */
#include "server/PolicyTable.h"

namespace KORVAN::VSM {

namespace {
// Names for the DefaultFlag column, so that a default stands out between the group number and the
// default text. Rows of kind kPolicyValue carry kOff here and keep their default in the last
// column.
constexpr bool kOn = true;
constexpr bool kOff = false;
}  // namespace

// Columns follow the member order of TPolicyTableRow. A flag row has its default in DefaultFlag
// and an empty DefaultText; a value row has it as text even when it is a number, such as "10" for
// id 27. Names are not unique: ids 10, 11 and 12 share one, so only the id identifies a policy. A
// new policy takes id 57, goes in just before the marker and needs kPolicyEndMarker raised to 58;
// with the constant left alone, the extra row does not fit the array and compilation fails.
const TPolicyTableRow PolicyTable[kPolicyEndMarker + 1] = {
    {0, kPolicyFlag, "Multiple Checkout", "Allows a file to be checked out by several users.", 0,
     kOn, ""},
    {1, kPolicyFlag, "Automatic Merge",
     "Synchronising and submitting merge automatically; a conflict is recorded only when the "
     "merge cannot take place.",
     0, kOn, ""},
    {2, kPolicyValue, "Connection IP range",
     "Limits the address range from which a connection may come.", 3, kOff, ""},
    {3, kPolicyValue, "Stored Log Backups", "The number of database log backups kept.", 8, kOff,
     ""},
    {4, kPolicyFlag, "User Administration", "Allows users and groups to be administered.", 1, kOff,
     ""},
    {5, kPolicyFlag, "Policy Administration", "Allows policy sets to be administered.", 1, kOff,
     ""},
    {6, kPolicyFlag, "Repository Administration", "Allows repositories to be administered.", 1,
     kOff, ""},
    {7, kPolicyFlag, "Event Administration", "Allows the event log to be administered.", 1, kOff,
     ""},
    {8, kPolicyFlag, "Issue Administration", "Allows issue types to be administered.", 6, kOff, ""},
    {9, kPolicyFlag, "Issue Use", "Allows issues to be used.", 6, kOff, ""},
    {10, kPolicyFlag, "View Archived Changesets", "Allows archived changesets to be viewed.", 8,
     kOn, ""},
    {11, kPolicyFlag, "View Archived Changesets", "Allows archived changesets to be viewed.", 8,
     kOn, ""},
    {12, kPolicyFlag, "View Archived Changesets", "Allows archived changesets to be viewed.", 0,
     kOn, ""},
    {13, kPolicyFlag, "Developer User", "Allows the user to submit changesets.", 0, kOn, ""},
    {14, kPolicyFlag, "File Type Administration", "Allows file types to be administered.", 2, kOff,
     ""},
    {15, kPolicyFlag, "Changeset Administration", "Allows changesets to be administered.", 2, kOff,
     ""},
    {16, kPolicyFlag, "View Local Changesets", "Allows local changesets to be viewed.", 0, kOn, ""},
    {17, kPolicyFlag, "Backup Administration", "Allows the databases to be locked for backup.", 1,
     kOff, ""},
    {18, kPolicyFlag, "Auto-Enroll Windows Domain Users",
     "Creates accounts for domain users when they first log on.", 3, kOn, ""},
    {19, kPolicyFlag, "Auto-Enroll Certificate Users",
     "Creates accounts for certificate users when they first log on.", 3, kOn, ""},
    {20, kPolicyFlag, "Audit User Logins", "Writes an audit message for every login.", 3, kOff, ""},
    {21, kPolicyValue, "Address Deny Mask",
     "Address ranges from which connections are denied, such as 192.0.0.0/8;10.1.0.0/16.", 3, kOff,
     ""},
    {22, kPolicyValue, "Address Allow Mask",
     "Address ranges from which connections are allowed, such as 192.0.0.0/8;10.1.0.0/16.", 3, kOff,
     ""},
    {23, kPolicyFlag, "Connection Administration", "Allows connections to be administered.", 1,
     kOff, ""},
    {24, kPolicyFlag, "Script Administration", "Allows scripts to be administered.", 2, kOff, ""},
    {25, kPolicyValue, "SCC Status Paths",
     "The paths for which the source-control status file is generated.", 4, kOff,
     "*.dsw,*.dsp,*.sln,*.vcproj,*.vspscc,*.vssscc,*.csproj,*.vbproj,*.vbp,*.mak"},
    {26, kPolicyValue, "Ignore File Paths", "Wildcards of files not to add.", 4, kOff,
     "*CVS/*;*.cvsignore;*.vsscc;*.scc"},
    {27, kPolicyValue, "Retained Snapshots", "The number of retained database snapshots.", 8, kOff,
     "10"},
    {28, kPolicyValue, "Maximum Password Attempts",
     "The password attempts before an account is locked.", 3, kOff, "3"},
    {29, kPolicyFlag, "Nonlockable Account", "The account is never locked.", 0, kOff, ""},
    {30, kPolicyValue, "Password Expiry Days", "The days until passwords expire (0: never).", 3,
     kOff, "56"},
    {31, kPolicyFlag, "", "", 0, kOff, ""},  // reserved
    {32, kPolicyFlag, "Automatic Log Truncation", "Truncates database logs automatically.", 8, kOn,
     ""},
    {33, kPolicyFlag, "Track Changes On Server", "Tracks workspace changes on the server.", 4, kOn,
     ""},
    {34, kPolicyFlag, "Stream Locking", "Allows streams to be locked.", 0, kOn, ""},
    {35, kPolicyFlag, "Custom Action Administration", "Allows custom actions to be administered.",
     2, kOff, ""},
    {36, kPolicyFlag, "Custom Action User", "Allows custom actions to be run.", 0, kOff, ""},
    {37, kPolicyFlag, "Issue Field Value Administration",
     "Allows issue field values to be administered.", 6, kOn, ""},
    {38, kPolicyFlag, "Lock Files On Delete", "Locks files when they are deleted.", 0, kOn, ""},
    {39, kPolicyFlag, "File Lock Administration", "Allows file locks to be administered.", 2, kOff,
     ""},
    {40, kPolicyFlag, "SSL/TLS Connections only", "Permits only SSL/TLS connections.", 3, kOff, ""},
    {41, kPolicyValue, "Proxy Referral Configuration", "Tells clients which proxy serves them.", 5,
     kOff, "#Example: 10.0.1.0/24:proxy.example.com:2010;"},
    {42, kPolicyFlag, "Merge Rule Administration", "Allows merge rules to be administered.", 5,
     kOff, ""},
    {43, kPolicyFlag, "Enable Python Scripting",
     "Must be set in the default policy set for the Python triggers to run.", 3, kOff, ""},
    {44, kPolicyFlag, "Projects User", "Opens the Projects view.", 2, kOff, ""},
    {45, kPolicyFlag, "Enable Merge Rules", "Switched off, disables all merge rules.", 5, kOn, ""},
    {46, kPolicyFlag, "Reports Administration", "Allows reports to be administered.", 5, kOn, ""},
    {47, kPolicyFlag, "Task Administrator", "Allows tasks to be administered.", 7, kOff, ""},
    {48, kPolicyFlag, "Projects Administrator", "Allows projects to be administered.", 2, kOff, ""},
    {49, kPolicyFlag, "Task User", "Allows tasks to be used.", 7, kOff, ""},
    {50, kPolicyFlag, "Show Repository View", "Shows the repository view.", 0, kOff, ""},
    {51, kPolicyFlag, "Plugin Administration", "Allows plug-ins to be administered.", 1, kOn, ""},
    {52, kPolicyFlag, "Task Creator", "Lets the user create tasks.", 7, kOn, ""},
    {53, kPolicyFlag, "Task Reports", "Allows task reports to be used.", 7, kOn, ""},
    {54, kPolicyFlag, "Reviews Enabled", "Enables the background changeset approval thread.", 6,
     kOff, ""},
    {55, kPolicyValue, "Stream Delete Time",
     "When deleted stream data is removed from the database.", 2, kOff, "4 1"},
    {56, kPolicyFlag, "Server Rollback",
     "Lets a user roll a changeset back directly on the server.", 4, kOn, ""},
    {kPolicyEndMarker, kPolicyFlag, nullptr, nullptr, 0, kOff, nullptr},
};

// Compares ids instead of using the id as an index, so an id far beyond the table, such as 1000,
// is never used to address memory. Id 56 is found after passing 56 other rows. Callers must test
// for null before reading the row.
const TPolicyTableRow* FindPolicy(std::uint32_t id) {
  // Taken by reference because the address of row is returned; a copy would be gone when the
  // function ends.
  for (const TPolicyTableRow& row : PolicyTable) {
    // Tested before the id comparison: FindPolicy(57) would otherwise match the marker and read
    // the first character of its null Name.
    if (row.Id == kPolicyEndMarker) break;
    // The empty name belongs to the reserved id 31, which matches its row but still gives null.
    // Ids are unique, so the first match settles the search.
    if (row.Id == id) return row.Name[0] == '\0' ? nullptr : &row;
  }
  // Reached through the break at the marker, for id 57 and everything above it.
  return nullptr;
}

}  // namespace KORVAN::VSM
