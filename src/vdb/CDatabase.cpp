/*
 * Supplies the defaults for back ends that lack a feature, and the factory that turns a connection
 * string into an open database. The factory parses the text, looks up a creator by the settings,
 * makes the object and opens it, answering null at the first step that fails. The defaults agree
 * with each other: a back end that holds nothing reports its hold as intact.
 */
#include "vdb/CDatabase.h"

#include "vcm/Assert.h"
#include "vdb/DatabaseTypes.h"

namespace KORVAN::VDB {

// Registered as "CDatabase" with base wxObject and no creator. The back ends register their
// own records ("CDatabaseNative", "CDatabaseODBC", "CDatabaseSQLite" with base "CDatabase";
// "CDatabaseSQLServer", "CDatabaseMySQL" with base "CDatabaseODBC").
wxIMPLEMENT_ABSTRACT_CLASS(CDatabase, wxObject)

CDatabase::~CDatabase() = default;

bool CDatabase::IsAvailable() const { return true; }

std::optional<bool> CDatabase::IsReadCommittedSnapshotOn() { return std::nullopt; }

bool CDatabase::HoldForServer(std::string& /*reason*/) { return true; }

std::optional<bool> CDatabase::TruncateLogWhenIdle(std::int32_t /*archivedLogsToKeep*/,
                                                   std::int64_t /*idleWaitMs*/) {
  return false;
}

CDatabase::EServerHold CDatabase::WatchServerHold(std::string& /*reason*/) {
  return EServerHold::kHeld;
}

// Clearing the report keeps text from an earlier check from being taken for this one's result.
std::int32_t CDatabase::CheckIntegrity(std::string& report) {
  report.clear();
  return 0;
}

bool CDatabase::HoldsTables(CTransaction* /*transaction*/) { return false; }

CDatabase::RestoreScope CDatabase::GetRestoreScope() const { return RestoreScope::TableByTable; }

std::string CDatabase::RestoreStagingName(const std::string& name) { return "$" + name; }

// Reached only if a back end answers StagedTables from GetRestoreScope without overriding this, or
// if a caller ignores the scope.
void CDatabase::DropNamedTable(CTransaction* /*transaction*/, const std::string& /*name*/) {
  VCM_BUG("DropNamedTable on a back end that does not stage its restore");
}

void CDatabase::ReplaceWithStagedTables(CTransaction* /*transaction*/,
                                        const std::vector<std::string>& /*names*/) {
  VCM_BUG("ReplaceWithStagedTables on a back end that does not stage its restore");
}

std::unique_ptr<CDatabase> CDatabase::CreateFromConnectionString(const std::string& text) {
  CConnectionSettings settings;
  if (ParseConnectionString(text, settings) != ConnectionStringResult::Parsed) return nullptr;
  const DatabaseCreator creator = ResolveDatabaseType(settings);
  if (!creator) return nullptr;
  std::unique_ptr<CDatabase> database = creator();
  if (!database) return nullptr;
  // Must come before Open, so that the back end can already ask IsReadOnly while it opens its
  // files.
  database->m_readOnly = GetConnectionFlag(settings, "readonly");
  if (!database->Open(settings)) return nullptr;
  return database;
}

}  // namespace KORVAN::VDB
