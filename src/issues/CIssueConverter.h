#pragma once
// CIssueConverter: moves the issue schema of an old repository into the server database, and
// copies issue types between databases.
//
// Repository databases of the first schema generation kept the whole issue schema themselves
// (issue_type, issue_field, issue_state, issue_action, issue_form, issue_form_ctrl and maybe
// xrc_table). Now the schema lives once in the server database; a repository keeps its issues,
// their history, permissions and views, and one issue_type_repos record of its own counters per
// type. Migration brings each old type into the server (reusing a server type that matches it
// exactly, else copying it under a unique name), renumbers every schema id the repository
// stores, and drops the old schema tables (the old xrc_table stays).
//
// All work happens in the caller's two transactions (repository and server), so a failure
// leaves both databases as they were once the caller discards them. Tables are opened on the
// given databases under their own names, not through the application's table objects.

#include <cstdint>
#include <string>

#include "issues/CIssueConverterData.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VDB {
class CDatabase;
class CTransaction;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {
class CAppBase;
}

namespace KORVAN::VSO {

class CIssueConverter {
 public:
  virtual ~CIssueConverter() = default;

  // The whole migration of one repository; false when a type could not be copied. Events go to
  // `events`.
  static bool MigrateIssues(VDB::CDatabase& repository, VDB::CTransaction& repositoryTransaction,
                            VDB::CTransaction& serverTransaction, VSM::CAppBase& events);
  // Whether the server has a type that corresponds exactly to the old one (name; fields by name
  // and Values; states and actions by name; equal counts). The maps then hold the
  // correspondence; on false they may hold part of it, which a copy overwrites.
  static bool MatchIssueType(const VDB::TIssueTypeRecord& oldType, CIssueConverterData& data,
                             VDB::CDatabase& source, VDB::CTransaction& sourceTransaction,
                             VDB::CTransaction& serverTransaction);
  // Copies a type with its fields, states, actions, forms, controls and dialog resource into
  // the server under a name no server type has ("<name>_2", "<name>_3", ...); the new id, or 0
  // on failure (W0199 when the source lacks the type).
  static std::uint32_t CopyIssueType(const std::string& name, const std::string& issueRefFormat,
                                     std::uint32_t sourceTypeId, VDB::CDatabase& source,
                                     VDB::CTransaction& sourceTransaction,
                                     VDB::CTransaction& serverTransaction,
                                     CIssueConverterData& data, VSM::CAppBase& events);
  // Rewrites the ids a server type's records hold through the maps (an empty map changes
  // nothing; logical user codes are kept). True on FAILURE (the type does not exist, W0200),
  // false after the remapping.
  static bool RemapIssueTypeReferences(std::uint32_t typeId, const CIssueConverterData& data,
                                       const IdMap* userMap, VDB::CTransaction& serverTransaction,
                                       VSM::CAppBase& events);
  // Renumbers the repository's issues, history, permissions, views and report parameters and
  // adds its issue_type_repos records.
  static void ConvertRepositoryIssues(VDB::CDatabase& repository,
                                      VDB::CTransaction& repositoryTransaction,
                                      const CIssueConverterData& data);
  static void DropOldIssueTables(VDB::CDatabase& repository,
                                 VDB::CTransaction& repositoryTransaction);

  // Report parameters: every "issuetype-<n>" with n through the type map, then every
  // "issuefield-<n>" through the field map. A prefix without a number after it, or a number the
  // map lacks, is left as it is.
  static std::string RewriteReportParams(const std::string& params,
                                         const CIssueConverterData& data);
};

}  // namespace KORVAN::VSO
