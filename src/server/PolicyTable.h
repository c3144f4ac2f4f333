#pragma once
// PolicyTable: the constant catalogue of the server's policies. Row n holds policy id n; an end
// marker row with id kPolicyEndMarker closes the table. Id 31 is reserved: its row has no name
// and resolves like an id the table does not hold.
//
// A flag policy is true or false and is stored in a policy set as one byte; a value policy is
// a text stored as UTF-8 with a terminating zero. A policy no set defines takes the row's
// default.

#include <cstdint>
#include <string>

namespace KORVAN::VSM {

enum PolicyKind : std::uint32_t { kPolicyFlag = 0, kPolicyValue = 1 };

struct TPolicyTableRow {
  std::uint32_t Id;
  std::uint32_t Kind;
  const char* Name;
  const char* Description;
  std::uint32_t Group;  // display group 0 to 8
  bool DefaultFlag;
  const char* DefaultText;
};

inline constexpr std::uint32_t kPolicyEndMarker = 57;

// The policy ids the server itself consults.
namespace Policy {
inline constexpr std::uint32_t kMultipleCheckout = 0;
inline constexpr std::uint32_t kAutomaticMerge = 1;
inline constexpr std::uint32_t kStoredLogBackups = 3;
inline constexpr std::uint32_t kUserAdministration = 4;
inline constexpr std::uint32_t kPolicyAdministration = 5;
inline constexpr std::uint32_t kRepositoryAdministration = 6;
inline constexpr std::uint32_t kEventAdministration = 7;
inline constexpr std::uint32_t kIssueAdministration = 8;
inline constexpr std::uint32_t kIssueUse = 9;
inline constexpr std::uint32_t kViewArchived = 12;
inline constexpr std::uint32_t kDeveloperUser = 13;
inline constexpr std::uint32_t kFileTypeAdministration = 14;
inline constexpr std::uint32_t kChangesetAdministration = 15;
inline constexpr std::uint32_t kViewLocalChangesets = 16;
inline constexpr std::uint32_t kBackupAdministration = 17;
inline constexpr std::uint32_t kEnrolCertificateUsers = 19;
inline constexpr std::uint32_t kAuditLogons = 20;
inline constexpr std::uint32_t kAddressDenyMask = 21;
inline constexpr std::uint32_t kAddressAllowMask = 22;
inline constexpr std::uint32_t kConnectionAdministration = 23;
inline constexpr std::uint32_t kScriptAdministration = 24;
inline constexpr std::uint32_t kStatusPaths = 25;
inline constexpr std::uint32_t kIgnoreFilePaths = 26;
inline constexpr std::uint32_t kMaxPasswordAttempts = 28;
inline constexpr std::uint32_t kNonlockableAccount = 29;
inline constexpr std::uint32_t kPasswordExpiryDays = 30;
inline constexpr std::uint32_t kAutomaticLogTruncation = 32;
inline constexpr std::uint32_t kTrackChangesOnServer = 33;
inline constexpr std::uint32_t kStreamLocking = 34;
inline constexpr std::uint32_t kCustomActionAdministration = 35;
inline constexpr std::uint32_t kCustomActionUser = 36;
inline constexpr std::uint32_t kFileLockAdministration = 39;
inline constexpr std::uint32_t kSecureConnectionsOnly = 40;
inline constexpr std::uint32_t kProxyReferralConfiguration = 41;
inline constexpr std::uint32_t kMergeRuleAdministration = 42;
inline constexpr std::uint32_t kEnablePythonScripting = 43;
inline constexpr std::uint32_t kProjectsUser = 44;
inline constexpr std::uint32_t kEnableMergeRules = 45;
inline constexpr std::uint32_t kTaskAdministrator = 47;
inline constexpr std::uint32_t kProjectsAdministrator = 48;
inline constexpr std::uint32_t kTaskUser = 49;
inline constexpr std::uint32_t kPluginAdministration = 51;
inline constexpr std::uint32_t kTaskCreator = 52;
inline constexpr std::uint32_t kTaskReports = 53;
inline constexpr std::uint32_t kReviewsEnabled = 54;
inline constexpr std::uint32_t kServerRollback = 56;
}  // namespace Policy

// Rows 0 to kPolicyEndMarker, the last being the end marker.
extern const TPolicyTableRow PolicyTable[kPolicyEndMarker + 1];

// The row of a policy id, searched up to the end marker; null for an id the table does not
// hold (the reserved id included).
const TPolicyTableRow* FindPolicy(std::uint32_t id);

}  // namespace KORVAN::VSM
