// CApplication: the work of the server script's native functions, and the functions
// themselves.

#include "server/ServerScriptFunctions.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vcm/DateTime.h"
#include "vcm/PythonBridge.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM {

namespace {

constexpr std::uint32_t kClearTimeoutMs = 60000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr char kUnhandledException[] = "Unhandled exception - %s";
constexpr char kNoUser[] = "<no user>";
constexpr char kNoRepository[] = "<no repository>";
constexpr std::size_t kHeaderCharacters = 255;
constexpr std::size_t kTextLineCharacters = 56;
constexpr char kTextIndent[] = "    ";
constexpr char kLineEnd[] = "\r\n";

std::string UnhandledException(const EBaseException& error) {
  std::string text;
  return VCM::Printf(text, kUnhandledException, error.GetMessageText().c_str());
}

// Seconds since 1970 of a stored time; an event without a time counts as 0.
std::int64_t SecondsOf(const wxDateTime& time) {
  if (VCM::IsNullDateTime(time)) return 0;
  return time.GetValue().GetValue() / 1000;
}

// The text cut into pieces of at most `limit` characters (code points; a byte that is not
// UTF-8 counts as one).
std::vector<std::string> CutIntoPieces(const std::string& text, std::size_t limit) {
  std::vector<std::string> pieces;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* const start = p;
    for (std::size_t n = 0; n < limit && p < end; ++n) {
      if (!VCM::DecodeUtf8(p, end)) ++p;  // left where it was
    }
    pieces.emplace_back(start, p);
  }
  return pieces;
}

}  // namespace

// ---- the work ------------------------------------------------------------------------------

std::pair<std::int32_t, std::string> CApplication::PerformDatabaseChecks() {
  std::pair<std::int32_t, std::string> result{0, {}};
  if (m_database == nullptr) return result;
  try {
    result.first = m_database->CheckIntegrity(result.second);
  } catch (const EBaseException& error) {
    result = {1, UnhandledException(error)};
  }
  return result;
}

std::string CApplication::GetRecentWarnings() {
  if (m_database == nullptr) return {};
  std::string text;
  try {
    VDB::CIterator events(m_eventTable.get(), VDB::CEventTable::kIndexID);
    VDB::CIterator users(m_userTable.get(), VDB::CUserTable::kIndexID);
    VDB::TEventRecord event;
    event.ID = m_lastReportedEventId + 1;
    events.SetKeyFilter(event, 1, VDB::KeyFilterMode::Upward);
    bool found = events.GetFirst(event);
    // Events older than the server are not its recent warnings.
    std::uint32_t lastRead = 0;
    if (m_recentWarningsSince != 0) {
      while (found && SecondsOf(event.Timestamp) < m_recentWarningsSince) {
        lastRead = event.ID;
        found = events.GetNext(event);
      }
      m_recentWarningsSince = 0;
    }
    for (; found; found = events.GetNext(event)) {
      lastRead = event.ID;
      // A row outside the catalogue (a damaged record) has no text to show.
      if (event.MsgID >= kEventCatalogueRowCount) continue;
      const TEventRow row(event.MsgID);
      if (GetEventCatalogueRow(row).Severity == kSeverityInformation) continue;
      std::string user = kNoUser;
      if (event.User != 0) {
        VDB::TUserRecord record;
        record.ID = event.User;
        user = users.GetEqual(record) ? record.UserName : std::string();
      }
      IRepository* repository = event.Repos != 0 ? FindRepositoryById(event.Repos) : nullptr;
      const std::string repositoryName =
          repository != nullptr ? repository->GetName() : kNoRepository;
      const std::string header =
          VCM::FormatDateTime(event.Timestamp) + " " + user + " " + repositoryName;
      text += CutIntoPieces(header, kHeaderCharacters).front();
      text += kLineEnd;
      const std::string message =
          FormatEventText(row, event.Param1, event.Param2, event.Param3, event.Param4);
      for (const std::string& piece : CutIntoPieces(message, kTextLineCharacters))
        text += kTextIndent + piece + kLineEnd;
    }
    // Never back, and never past what was read: a call that read nothing keeps the position,
    // so an event logged after it is listed by the next call.
    if (lastRead > m_lastReportedEventId) m_lastReportedEventId = lastRead;
  } catch (const EBaseException& error) {
    text = UnhandledException(error);
  }
  return text;
}

std::pair<std::int32_t, std::string> CApplication::ClearEventLog(std::int32_t days) {
  ReportEvent(m_scriptsUserId, 0, 0, Event::I0020);
  std::int32_t deleted = 0;
  std::string error;
  try {
    // Without a server database (not started) there is nothing to clear.
    if (m_database != nullptr) {
      VDB::CTransaction transaction(*m_database, kClearTimeoutMs);
      VDB::CIterator events(m_eventTable.get(), VDB::CEventTable::kIndexID, &transaction);
      const std::int64_t cutOff = SecondsOf(m_clock.Now()) - std::int64_t{days} * kSecondsPerDay;
      // In id order, which is the order of the times: the first event newer than the cut-off
      // ends the deletion.
      VDB::TEventRecord event;
      while (events.GetFirst(event, true) && SecondsOf(event.Timestamp) <= cutOff) {
        events.Delete(event);
        ++deleted;
      }
      events.Close();
      transaction.Commit();
    }
  } catch (const EBaseException& failure) {
    deleted = 0;
    error = UnhandledException(failure);
  }
  ReportEvent(m_scriptsUserId, 0, 0, error.empty() ? Event::I0021 : Event::W0311);
  return {deleted, error};
}

// ---- the native functions ------------------------------------------------------------------

namespace {

VCM::PyHandle BuildCountAndText(const std::pair<std::int32_t, std::string>& result) {
  VCM::IPythonInstance* instance = VCM::GetPythonInstance();
  return instance->BuildValue("(i,s)", static_cast<int>(result.first), result.second.c_str());
}

VCM::PyHandle PerformDatabaseChecksFunction(VCM::PyHandle /*self*/, VCM::PyHandle /*args*/) {
  CApplication* application = GetApplication();
  return BuildCountAndText(application != nullptr ? application->PerformDatabaseChecks()
                                                  : std::pair<std::int32_t, std::string>());
}

VCM::PyHandle GetRecentWarningsFunction(VCM::PyHandle /*self*/, VCM::PyHandle /*args*/) {
  CApplication* application = GetApplication();
  const std::string text = application != nullptr ? application->GetRecentWarnings() : "";
  return VCM::GetPythonInstance()->BuildValue("s", text.c_str());
}

VCM::PyHandle ClearEventLogFunction(VCM::PyHandle /*self*/, VCM::PyHandle args) {
  VCM::IPythonInstance* instance = VCM::GetPythonInstance();
  int days = 0;
  if (!instance->ParseArgs(args, "i", &days)) {
    // No number given: 0 days. The interpreter's error is reported and cleared, so that the
    // result is not taken for a failure.
    days = 0;
    instance->PrintError();
  }
  CApplication* application = GetApplication();
  return BuildCountAndText(application != nullptr ? application->ClearEventLog(days)
                                                  : std::pair<std::int32_t, std::string>());
}

}  // namespace

const VCM::PyNativeFunctionEntry kServerScriptFunctions[] = {
    {"PerformDatabaseChecks", &PerformDatabaseChecksFunction},
    {"GetRecentWarnings", &GetRecentWarningsFunction},
    {"ClearEventLog", &ClearEventLogFunction},
    {"", nullptr},
};

}  // namespace KORVAN::VSM
