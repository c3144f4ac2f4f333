// CRepository: what a trigger script can ask of the server.
//
// The script's module holds two native functions, "PerformDatabaseChecks" and
// "PerformReposChecks". Neither takes arguments; both answer a tuple (error count, report
// text) and never raise into the script. They act on the thread's current repository, which
// every trigger call sets for its duration (CCurrentRepositoryScope); called outside a trigger
// they answer (0, "").
//
// The bridge's issue object asks the repository for an issue's field values and reference
// (GetIssueFieldValue, GetIssueRef).

#include "repository/CReposIntegTests.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vcm/PythonBridge.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSM {

namespace {

thread_local CRepository* t_currentRepository = nullptr;

// Slot of the "issue_field" table among the server tables (CApplication::GetServerTables).
constexpr std::size_t kIssueFieldTableSlot = 8;

constexpr char kUnhandledException[] = "Unhandled exception - %s";

VCM::PyHandle CountAndText(const std::pair<std::int32_t, std::string>& outcome) {
  VCM::IPythonInstance* instance = VCM::GetPythonInstance();
  if (instance == nullptr) return nullptr;  // not reached: a script runs only with a bridge
  return instance->BuildValue("(is)", static_cast<int>(outcome.first), outcome.second.c_str());
}

}  // namespace

// The native functions of the trigger script's module.
VCM::PyHandle RepositoryScriptPerformDatabaseChecks(VCM::PyHandle /*self*/, VCM::PyHandle) {
  CRepository* repository = CRepository::GetCurrentRepository();
  return CountAndText(repository != nullptr ? repository->PerformDatabaseChecks()
                                            : std::pair<std::int32_t, std::string>{0, {}});
}

VCM::PyHandle RepositoryScriptPerformReposChecks(VCM::PyHandle /*self*/, VCM::PyHandle) {
  CRepository* repository = CRepository::GetCurrentRepository();
  return CountAndText(repository != nullptr ? repository->PerformReposChecks()
                                            : std::pair<std::int32_t, std::string>{0, {}});
}

const VCM::PyNativeFunctionEntry* CRepository::ScriptFunctions() {
  static const VCM::PyNativeFunctionEntry table[] = {
      {"PerformDatabaseChecks", &RepositoryScriptPerformDatabaseChecks},
      {"PerformReposChecks", &RepositoryScriptPerformReposChecks},
      {"", nullptr},
  };
  return table;
}

CRepository* CRepository::GetCurrentRepository() { return t_currentRepository; }

CRepository::CCurrentRepositoryScope::CCurrentRepositoryScope(CRepository& repository)
    : m_previous(t_currentRepository) {
  t_currentRepository = &repository;
}

CRepository::CCurrentRepositoryScope::~CCurrentRepositoryScope() {
  t_currentRepository = m_previous;
}

std::pair<std::int32_t, std::string> CRepository::PerformDatabaseChecks() {
  const std::uint32_t scripts = m_application.GetScriptsUserId();
  try {
    ReportEventForUser(scripts, Event::I0016);
    // The engine's own check; the SQL back ends have none and answer (0, "") with no
    // completion event.
    if (m_database == nullptr || !m_database->HasIntegrityCheck()) return {0, {}};
    std::string report;
    const std::int32_t errors = m_database->CheckIntegrity(report);
    if (errors != 0)
      ReportEventForUser(0, Event::W0309, std::to_string(errors));
    else
      ReportEventForUser(scripts, Event::I0017);
    return {errors, report};
  } catch (const EBaseException& error) {
    std::string text;
    VCM::Printf(text, kUnhandledException, error.GetMessageText().c_str());
    return {1, text};
  }
}

std::pair<std::int32_t, std::string> CRepository::PerformReposChecks() {
  const std::uint32_t scripts = m_application.GetScriptsUserId();
  try {
    ReportEventForUser(scripts, Event::I0018);
    VDB::CReposIntegTests checks(*m_database, m_application.GetDatabase());
    checks.OutputMode = VDB::CReposIntegTests::kOutputCollect;
    checks.Run();
    const std::int32_t errors = checks.ErrorCount;
    if (errors != 0)
      ReportEventForUser(scripts, Event::W0310, std::to_string(errors));
    else
      ReportEventForUser(scripts, Event::I0019);
    return {errors, checks.GetReportText()};
  } catch (const EBaseException& error) {
    std::string text;
    VCM::Printf(text, kUnhandledException, error.GetMessageText().c_str());
    return {1, text};
  }
}

// ---- the issue object's questions -----------------------------------------------------------

std::string CRepository::GetIssueFieldValue(std::uint32_t issueId, const std::string& fieldName) {
  std::string value;
  try {
    VDB::CIterator issues(m_issueTable.get(), VDB::CIssueTable::kIndexID);
    VDB::TIssueRecord issue;
    issue.ID = issueId;
    if (!issues.GetEqual(issue)) return value;
    issues.Close();
    VDB::CIterator fields(m_application.GetServerTables()[kIssueFieldTableSlot],
                          VDB::CIssueFieldTable::kIndexType);
    VDB::TIssueFieldRecord field;
    field.Type = issue.Type;
    for (bool found = fields.GetEqual(field, false, true); found && field.Type == issue.Type;
         found = fields.GetNext(field)) {
      if (VCM::CompareNoCase(field.Name, fieldName) == 0) {
        issue.FieldValues.GetString(static_cast<std::uint16_t>(field.ID), value);
        break;
      }
    }
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0344, error.GetMessageText());
  }
  return value;
}

std::string CRepository::GetIssueRef(std::uint32_t issueId) {
  try {
    VDB::CIterator issues(m_issueTable.get(), VDB::CIssueTable::kIndexID);
    VDB::TIssueRecord issue;
    issue.ID = issueId;
    if (issues.GetEqual(issue)) return issue.Ref;
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0345, error.GetMessageText());
  }
  return {};
}

}  // namespace KORVAN::VSM
