// CApplication: event reporting.

#include <cstdio>
#include <memory>
#include <string>

#include "platform/SystemLog.h"
#include "server/CApplication.h"
#include "server/ServerTrace.h"
#include "vcm/CTrace.h"
#include "vcm/TextUtils.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VSM {

namespace {

Platform::SystemLogSeverity SystemLogSeverityOf(const TEventCatalogueRow& row) {
  if (row.Severity == kSeverityInformation) return Platform::SystemLogSeverity::kInformation;
  if (row.Severity == kSeverityWarning) return Platform::SystemLogSeverity::kWarning;
  return Platform::SystemLogSeverity::kError;
}

}  // namespace

void CApplication::SetEventLogSink(EventLogSink sink) { m_eventLogSink = std::move(sink); }

// The user, repository and client would go into the event record handed to a plug-in worker;
// this system has none.
void CApplication::ReportEvent(std::uint32_t /*userId*/, std::uint32_t /*repositoryId*/,
                               std::uint32_t /*clientId*/, TEventRow row, std::string_view p1,
                               std::string_view p2, std::string_view p3, std::string_view p4) {
  const TEventCatalogueRow& entry = GetEventCatalogueRow(row);
  // A text with a line break (a user name, say) must not forge a line of the console.
  std::string line;
  VCM::Printf(line, "CApplication::ReportEvent(id='%s',p1='%s',p2='%s',p3='%s',p4='%s')\n",
              entry.Code, VCM::EscapeControlCharacters(p1), VCM::EscapeControlCharacters(p2),
              VCM::EscapeControlCharacters(p3), VCM::EscapeControlCharacters(p4));
  kServerTrace.Printf("%s", line.c_str());

  const std::string text = SubstituteEventText(row, p1, p2, p3, p4);
  // A console shows the event in words; so does standard error when the text would reach no
  // log at all. Otherwise standard error keeps the line of codes and the log has the words.
  const bool logged = m_eventLogSink || IsSystemLogReachable();
  if (m_eventEcho) {
    const std::string echo =
        IsConsoleMode() || !logged ? MakeConsoleEventLine(row, p1, p2, p3, p4) : line;
    std::fputs(echo.c_str(), stderr);
  }
  if (m_eventLogSink)
    m_eventLogSink(entry, text);
  else
    WriteSystemLogEntry(SystemLogSeverityOf(entry), MakeSystemLogMessage(entry, text));

  // Plug-ins and the server script hear of events only while the server database is open and
  // no backup holds it.
  if (m_database == nullptr || !m_database->IsOpen() || GetBackupUser().ID != 0) return;
  const std::shared_ptr<IServerScript> script = GetServerScript();
  if (script && script->HasFunction("OnEvent"))
    script->ExecuteFunction("OnEvent", "(ss)", {entry.Code, text});
}

}  // namespace KORVAN::VSM
