// CApplication: the server's housekeeping, a pass a minute on a thread of its own
// (CHousekeepingThread), and the truncation of database logs that it and the stop run.
//
// Each pass also gives the server database and every open repository's database their
// periodic work (VDB::CDatabase::Housekeeping), which only the server calls: the SQL back ends
// age their record caches hourly, rotate their handles (SQLite, every five minutes) or cached
// statements (ODBC, every minute), refresh the query planner's statistics once a day (SQLite)
// and switch a record cache that an incomplete checkpoint switched off on again (SQLite). That
// work takes the database's own locks and may run a transaction: it runs outside the
// application lock, beside the requests, on the list ListOpenDatabases takes under it.
//
// A native database's log grows with every commit, and recovery reads it from where it last
// started; truncation archives it ("<log base>_<serial>.tlf") and starts a new one. It is due
// past the engine's size bound, or at night for a log idle for a day (IsLogTruncationDue). Each
// pass, and the stop before the databases close, truncates every due log of the server
// database and of the open repositories where policy 32 ("Automatic Log Truncation") holds,
// keeping the number of archives policy 3 ("Stored Log Backups") names (every archive when it
// names none).
//
// The truncation takes the database for itself, as a backup does: new transactions wait while
// the running ones end (up to 60000 ms, then it gives up until the next pass). So a pass takes
// a due log whose database runs no transaction, and leaves one that is busy for a later pass,
// unless it found it busy kBusyPassesBeforeWaiting times in a row; the stop waits at once. No
// lock of the application is held meanwhile, so logons and the other repositories go on.

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/CApplication.h"
#include "server/CHousekeepingThread.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VSM {

namespace {

// The passes in a row that leave a due log whose database is busy, before one waits for it.
constexpr int kBusyPassesBeforeWaiting = 10;

// The archived logs a truncation keeps: the number policy 3 holds; 0 (every archive) for an
// empty value or one that is no number.
std::int32_t ArchivedLogsToKeep(const std::string& value) {
  std::int32_t keep = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, keep);
  return error == std::errc() && stop == end && keep > 0 ? keep : 0;
}

}  // namespace

void CApplication::StartHousekeeping() {
  if (m_housekeeping) return;
  m_housekeeping = std::make_unique<CHousekeepingThread>(m_clock, [this] { RunHousekeeping(); });
}

void CApplication::StopHousekeeping() { m_housekeeping.reset(); }

void CApplication::RunHousekeeping() {
  TruncateDueLogs(false);
  for (const TOpenDatabase& open : ListOpenDatabases()) {
    try {
      open.Database->Housekeeping();
    } catch (const EBaseException& error) {
      // The next pass tries again; the other databases go on now.
      ReportEvent(0, open.RepositoryId, 0, Event::E0162, error.GetMessageText());
    }
  }
}

void CApplication::TruncateDueLogs(bool waitForTransactions) {
  // One truncation pass at a time (the thread's, the stop's): they share the busy counts.
  const std::lock_guard<std::mutex> passes(m_truncationLock);
  const std::vector<TOpenDatabase> owners = ListOpenDatabases();
  const VDB::TUserRecord everyone;
  for (const TOpenDatabase& owner : owners) {
    try {
      // A database held for a backup is not truncated; its log waits for the next pass.
      if (!owner.Database->IsLogTruncationDue() || owner.Database->IsBackupActive()) {
        m_busyDueLogs.erase(owner.Database);
        continue;
      }
      if (!ResolvePolicyFlag(Policy::kAutomaticLogTruncation, everyone, owner.RepositoryId, 0))
        continue;
      if (!waitForTransactions && owner.Database->HasActiveTransactions() &&
          ++m_busyDueLogs[owner.Database] < kBusyPassesBeforeWaiting)
        continue;
      m_busyDueLogs.erase(owner.Database);
      const std::int32_t keep = ArchivedLogsToKeep(
          GetPolicyValue(Policy::kStoredLogBackups, everyone, owner.RepositoryId, 0));
      if (!owner.Database->TruncateLog(keep)) {
        ReportEvent(0, owner.RepositoryId, 0, Event::W0160, owner.Database->GetPath());
      } else if (owner.RepositoryId == 0) {
        ReportEvent(0, 0, 0, Event::I0024);
      } else {
        ReportEvent(0, owner.RepositoryId, 0, Event::I0025, owner.RepositoryName);
      }
    } catch (const EBaseException& error) {
      ReportEvent(0, owner.RepositoryId, 0, Event::E0223, error.GetMessageText());
    }
  }
}

}  // namespace KORVAN::VSM
