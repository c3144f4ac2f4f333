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
// keeping the number of archives policy 3 ("Stored Log Backups") names: kDefaultArchivedLogs
// while it names none (an empty value, or one that is no number), every archive for 0.
//
// The truncation takes the database for itself, as a backup does. A pass takes it at the first
// moment, within kTruncationIdleWaitMs, when the database runs no transaction
// (TruncateLogWhenIdle): under steady load such moments come between transactions, and no new
// transaction waits for one that runs. A database that gives no such moment (a transaction held
// open all along) is left for a later pass, unless kBusyPassesBeforeWaiting passes in a row found
// it so; then, as at the stop, the truncation waits: new transactions wait while the running ones
// end (up to 60000 ms, then it gives up until the next pass). No lock of the application is held
// meanwhile, so logons and the other repositories go on.

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/CApplication.h"
#include "server/CHousekeepingThread.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VSM {

namespace {

// The passes in a row that find no moment without a transaction in a due log's database,
// before one waits for its transactions to end.
constexpr int kBusyPassesBeforeWaiting = 10;

}  // namespace

std::int32_t CApplication::ArchivedLogsToKeep(const std::string& value) {
  std::int32_t keep = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, keep);
  if (error != std::errc() || stop != end || keep < 0) return kDefaultArchivedLogs;
  return keep;
}

void CApplication::StartHousekeeping() {
  if (m_housekeeping) return;
  m_housekeeping = std::make_unique<CHousekeepingThread>(m_clock, [this] { RunHousekeeping(); });
  if (!IsReadOnly() && (!m_sqlServer.empty() || !m_mySqlServer.empty()))
    m_holdWatch = std::make_unique<CHousekeepingThread>(
        m_clock, [this] { WatchServerHold(); }, kServerHoldWatchMs, kServerHoldWatchMs);
}

void CApplication::StopHousekeeping() {
  m_holdWatch.reset();
  m_housekeeping.reset();
}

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
      const std::int32_t keep = ArchivedLogsToKeep(
          GetPolicyValue(Policy::kStoredLogBackups, everyone, owner.RepositoryId, 0));
      bool truncated = false;
      if (waitForTransactions || m_busyDueLogs[owner.Database] + 1 >= kBusyPassesBeforeWaiting) {
        truncated = owner.Database->TruncateLog(keep);
      } else if (const std::optional<bool> done =
                     owner.Database->TruncateLogWhenIdle(keep, m_truncationIdleWaitMs.load())) {
        truncated = *done;
      } else {
        ++m_busyDueLogs[owner.Database];
        continue;
      }
      m_busyDueLogs.erase(owner.Database);
      if (!truncated) {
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
