#pragma once
// CApplication: the single server application object of the process. It owns what is
// server-wide: the folders, the SQL Server or MySQL settings, the server database with its
// sixteen table objects, the registered repositories, the cached policy sets and the server
// script. The program creates it once (CreateApplication) and reaches it everywhere through
// GetApplication.
//
// States and transitions:
//   not started (no database, empty maps) --OnStart, empty base path--> not started (true)
//   not started --OnStart: folders, the data folder's lock, InitDatabase, the repos table's
//     records registered unopened, policies--> started (database, 16 tables)
//   started --OnStop: repositories, tables, database, script deleted, lock released-->
//     not started
//   A second OnStart initialises the server database again and replaces the table objects.
//
// Locks: the application lock (recursive) guards the repository maps, the closed-repository
// list, the names of the repositories being created, the plug-in tasks and the policy caches;
// the start lock is held for the whole of OnStart. Event reporting takes neither. No repository
// is opened or created (no database, no recovery, no template import) under the application
// lock: the openings run on threads of their own, and the requests for a repository being
// opened wait on the openings lock (CRepositoryOpenings), taken after the application lock and
// never before it; a creation reserves its name under the lock and makes its repository outside
// it. The publish lock guards the server script and the backup user, only while they are
// copied or swapped; nothing is taken under it.
//
// The connection registry lock guards the connection map and the connected-client table. It
// is never held while waiting for a connection's lock (try, release, back off 50 ms, retry), so
// a thread holding a connection may take it; the application lock is not taken under it.
//
// Files: CApplication.cpp (construction, start, stop), ApplicationEvents.cpp (event reporting),
// ApplicationDatabase.cpp (server database initialisation), ApplicationPolicies.cpp (policy
// resolution), ApplicationRepositories.cpp (repository registry), ApplicationConnections.cpp
// (connection registry, connect hooks, pending custom actions).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/CAppBase.h"
#include "server/CPasswordLockout.h"
#include "server/EventCatalogue.h"
#include "server/IKVNPluginProvider.h"
#include "server/IRepository.h"
#include "server/IServerScript.h"
#include "server/ObjectKind.h"
#include "vcm/CArray.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CIPRangeList.h"
#include "vcm/CMap.h"
#include "vcm/CPropertyList.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::Platform {
class CPidFile;
class IClock;
}  // namespace KORVAN::Platform

namespace KORVAN::VDB {
class CDatabase;
class CTable;
class CTransaction;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {

class CMsgTarget;
class CConnection;
class CRepositoryOpenings;
class CHousekeepingThread;

class CApplication : public CAppBase, public IKVNPluginProvider {
 public:
  // Imports one database XML dump into the database of a connection string; false (or an
  // EBaseException) when it fails.
  using TemplateImporter =
      std::function<bool(const std::string& dumpPath, const std::string& connectionString)>;
  // Rebuilds the dialog resources of every issue type in the transaction; false on failure.
  using IssueFormRebuilder = std::function<bool(VDB::CTransaction& transaction)>;
  // Makes the repository object for a repository record (no database opened yet).
  using RepositoryFactory =
      std::function<std::unique_ptr<IRepository>(const VDB::TRepositoryRecord& record)>;
  // Receives each reported event for the system log.
  using EventLogSink = std::function<void(const TEventCatalogueRow& row, const std::string& text)>;

  // A plug-in task registered by a plug-in host: state 1 while registered, 2 once stop asked
  // it to end; the host sets value 3 when it has ended.
  struct TPluginTask {
    std::string Text1;
    std::string Text2;
    std::string Text3;
    std::uint32_t State = 0;
    std::uint32_t Value = 0;
  };

  // The clock serves every wait of the application (stop's task wait, the SQL Server open
  // retries) and the event times.
  explicit CApplication(Platform::IClock& clock);
  ~CApplication() override;

  // ---- start and stop (CApplication.cpp) ----
  bool OnStart() override;
  // Ends the housekeeping, truncates the database logs that are due (TruncateDueLogs), then
  // deletes the repositories and closes the server database.
  bool OnStop() override;
  bool IsStarted() const { return m_database != nullptr; }

  // ---- housekeeping (ApplicationHousekeeping.cpp) ----
  // Starts the housekeeping thread (CHousekeepingThread: a pass a minute on the application's
  // clock); the program does once it serves clients. StopHousekeeping ends it, after the pass
  // that runs; OnStop and the destructor do.
  void StartHousekeeping();
  void StopHousekeeping();
  // The running housekeeping thread; null when none runs.
  CHousekeepingThread* GetHousekeeping() const { return m_housekeeping.get(); }
  // One pass: TruncateDueLogs, leaving busy databases for a later pass; then the periodic work
  // of the server database and of every open repository's database (VDB::CDatabase::
  // Housekeeping: the SQL back ends age their record caches, close handles or statements left
  // unused, refresh the query planner's statistics), each reporting E0162 with the message when
  // it fails. Holds no lock of the application while a database works.
  void RunHousekeeping();
  // The archived logs a truncation keeps when policy 3 ("Stored Log Backups") names no number.
  static constexpr std::int32_t kDefaultArchivedLogs = 3;
  // The archived logs a truncation keeps for policy 3's value: the number it names, 0 keeping
  // every archive; kDefaultArchivedLogs for an empty value or one that is no number.
  static std::int32_t ArchivedLogsToKeep(const std::string& value);
  // How long a housekeeping pass waits, per due log, for a moment when its database runs no
  // transaction (on the database's clock; tests shorten it).
  static constexpr std::int64_t kTruncationIdleWaitMs = 5000;
  void SetTruncationIdleWaitMs(std::int64_t milliseconds) { m_truncationIdleWaitMs = milliseconds; }
  // Truncates (archives and starts anew, VDB::CDatabase::TruncateLog) the log of the server
  // database and of every open repository's database that is due, where policy 32 ("Automatic
  // Log Truncation") holds, keeping ArchivedLogsToKeep archives. Without `waitForTransactions`
  // a truncation takes its database at the first moment (within a few seconds) when it runs no
  // transaction, and a database that gives none is left for a later call, unless ten calls in
  // a row found it so; the truncation then (and with `waitForTransactions`) keeps new
  // transactions of its database waiting while the running ones end. Reports I0024 (server) or
  // I0025 (repository) for each log truncated, W0160 with the database's path when its
  // transactions did not end in time, E0223 with the message when the truncation failed. Holds
  // no lock of the application while a log is truncated.
  void TruncateDueLogs(bool waitForTransactions);

  // ---- SQL settings ----
  // Stores the settings; a password in the stored scrambled form is kept in clear form. An
  // empty server name switches SQL Server (MySQL) off.
  void SetSQLServerSettings(std::string_view server, std::string_view instance,
                            std::string_view schema, std::string_view database,
                            std::string_view user, std::string_view password) override;
  void SetMySQLSettings(std::string_view server, std::string_view database, std::string_view user,
                        std::string_view password) override;
  // False (outputs untouched) when no SQL Server is set.
  bool GetSQLServerSettings(std::string& server, std::string& instance, std::string& schema,
                            std::string& database, std::string& user, std::string& password) const;

  // ---- events (ApplicationEvents.cpp) ----
  void ReportEvent(std::uint32_t userId, std::uint32_t repositoryId, std::uint32_t clientId,
                   TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                   std::string_view p3 = {}, std::string_view p4 = {}) override;
  // The user who holds the databases locked for backup (ID 0: none). While one does, events
  // reach neither plug-ins nor the server script. Any thread may read it: a copy.
  void SetBackupUser(const VDB::TUserRecord& user);
  VDB::TUserRecord GetBackupUser() const;
  // Replaces the system-log output (tests); an empty function restores the system log.
  void SetEventLogSink(EventLogSink sink);
  // Whether each event is also written on standard error (on by default; a program whose
  // standard error is its own turns it off): in the console (debug or local mode), and when the
  // system log cannot be reached, as the event's words (MakeConsoleEventLine); otherwise as the
  // line of codes "CApplication::ReportEvent(id='E0137',p1='',...)" that the trace gets too.
  void SetEventEcho(bool echo) { m_eventEcho = echo; }

  // ---- server database (ApplicationDatabase.cpp) ----
  bool InitDatabase();
  std::string BuildSQLServerConnectionString(std::string_view prefixName) const;
  std::string BuildMySQLConnectionString(std::string_view prefixName) const;
  // The prefix name of a repository's tables in an SQL database: "r_" and the name (made safe
  // first when `sanitise` is set, as the SQL Server builder will make it), every "_" of the name
  // doubled. The builders end a prefix with a single "_", so no repository's prefix begins
  // another's and no prefix and table name ("X" and "workspace_change") spell the table of
  // another repository ("X_workspace" and "change"). A name without "_" keeps its prefix.
  static std::string RepositoryPrefixName(std::string_view name, bool sanitise);
  // Whether a MySQL server is set.
  bool HasMySQLServer() const { return !m_mySqlServer.empty(); }
  // What the server does when the database server of its SQL databases cannot be reached any
  // more, and when it can again (VDB::ReportReachability): event E0661 with the text, once
  // each; once it answers again the server's hold on its database (HoldForServer) is taken
  // again, a refusal reported as event E0620. Listened to from the start of an SQL server
  // database until StopDatabaseWatch.
  void OnDatabaseReachability(bool reachable, const std::string& text);
  // The watch of the server's hold on its database (VDB::CDatabase::WatchServerHold), a look
  // every kServerHoldWatchMs on a thread of its own while the server serves (StartHousekeeping;
  // on an SQL database server only). A hold found lost is taken again (event E0661 saying so)
  // or, when another server holds it now, this server stops serving: event E0620, exit status
  // 1 and a stop of the service (while the start is still under way, at the first look after
  // it). A database server that cannot be asked is asked again at the next look.
  void WatchServerHold();
  static constexpr std::int64_t kServerHoldWatchMs = 1000;
  // How long a start waits after taking the hold before it serves: longer than one look of a
  // server that lost it (its session killed, or gone with a restart of the database server) and
  // has yet to find that out and stop.
  static constexpr std::uint32_t kServerHoldGraceMs = 2 * kServerHoldWatchMs;
  // Stops listening; a report under way is let finish first.
  void StopDatabaseWatch();
  void WarnDefaultPasswords();
  void WarnIfDefaultPassword(const std::string& userName, const std::string& password);
  bool IncrementFileTypeVersion(std::uint32_t userId, VDB::CTransaction* transaction);
  void UpgradeFolderPermissions(VDB::CTransaction& transaction);

  VDB::CDatabase* GetDatabase() const { return m_database.get(); }
  VDB::CRepositoryTable* GetRepositoryTable() const { return m_repositoryTable.get(); }
  VDB::CUserTable* GetUserTable() const { return m_userTable.get(); }
  VDB::CEventTable* GetEventTable() const { return m_eventTable.get(); }
  VDB::CPolicySetTable* GetPolicySetTable() const { return m_policySetTable.get(); }
  VDB::CServerConfigTable* GetServerConfigTable() const { return m_serverConfigTable.get(); }
  VDB::CMIMETable* GetMIMETable() const { return m_mimeTable.get(); }
  VDB::CCustomActionTable* GetCustomActionTable() const { return m_customActionTable.get(); }
  VDB::CIssueStateTable* GetIssueStateTable() const { return m_issueStateTable.get(); }
  VDB::CIssueActionTable* GetIssueActionTable() const { return m_issueActionTable.get(); }
  VDB::CIssueTypeTable* GetIssueTypeTable() const { return m_issueTypeTable.get(); }
  VDB::CFolderPermissionsTable* GetFolderPermissionsTable() const {
    return m_folderPermissionsTable.get();
  }
  // The sixteen server table objects in their fixed order (null before the first start).
  std::array<VDB::CTable*, 16> GetServerTables() const;
  std::uint32_t GetScriptsUserId() const { return m_scriptsUserId; }
  const std::string& GetTemplatesFolder() const { return m_templatesFolder; }
  const std::string& GetReportsFolder() const { return m_reportsFolder; }
  const std::string& GetPluginsFolder() const { return m_pluginsFolder; }
  bool IsPythonEnabled() const { return m_pythonEnabled; }

  // The seams to the subsystems built on this one.
  void SetTemplateImporter(TemplateImporter importer) { m_templateImporter = std::move(importer); }
  void SetIssueFormRebuilder(IssueFormRebuilder rebuilder) {
    m_issueFormRebuilder = std::move(rebuilder);
  }
  void SetRepositoryFactory(RepositoryFactory factory) { m_repositoryFactory = std::move(factory); }
  // The server script in force, or null. A caller runs the copy it got: a script replaced
  // meanwhile lives until the last call on it has returned.
  std::shared_ptr<IServerScript> GetServerScript() const;
  // Puts the script (null: none) in force at once.
  void SetServerScript(std::shared_ptr<IServerScript> script);
  // A script built from the source by the scripting bridge, not yet in force; null, with the
  // reason in `error`, when the source does not load.
  static std::shared_ptr<IServerScript> BuildServerScript(const std::string& source,
                                                          std::string& error);
  // Builds the script and puts it in force. False, with the reason in `error`, keeps the
  // script that was in force.
  bool LoadServerScript(const std::string& source, std::string& error);
  // A store of the server script takes its number while it holds the script record, and puts
  // the script in force with it once its transaction committed: a store that committed earlier
  // never replaces the script of one that committed later.
  std::uint64_t TakeServerScriptStoreNumber();
  void PublishStoredServerScript(std::shared_ptr<IServerScript> script, std::uint64_t number);

  // ---- policies (ApplicationPolicies.cpp) ----
  bool HasPolicy(std::uint32_t policy, const VDB::TUserRecord& user, std::uint32_t repositoryId,
                 std::uint32_t streamId);
  bool ResolvePolicyFlag(std::uint32_t policy, const VDB::TUserRecord& user,
                         std::uint32_t repositoryId, std::uint32_t streamId);
  std::string GetPolicyValue(std::uint32_t policy, const VDB::TUserRecord& user,
                             std::uint32_t repositoryId, std::uint32_t streamId);
  bool HasAnyAdministrationPolicy(const VDB::TUserRecord& user, std::uint32_t repositoryId);
  // Whether the user is one of the server's administrators, who may take the connections kept
  // back for them: the server's default administrator "admin", and whoever holds Policy
  // Administration through a server-level policy set of the user's own or of a group's. The
  // default policy set, which grants that right to every user, makes nobody an administrator.
  bool IsServerAdministrator(const VDB::TUserRecord& user);
  void InvalidatePolicySets();
  // The proxy that serves a client address; false when none.
  bool GetProxyReferral(const VCM::CIPRangeList::Address& address, std::string& host,
                        std::uint16_t& port);

  // ---- repositories (ApplicationRepositories.cpp) ----
  void AddRepository(IRepository* repository);
  void RemoveRepository(std::uint32_t repositoryId);
  // The repository once it is open: one registered unopened is opened on a thread of its own
  // (CRepositoryOpenings) while this request waits for it; null when it cannot be opened (it
  // is on the closed list then), when its database stayed busy (it stays registered; a later
  // request tries again), or when a stop began. The caller holds no lock of the application.
  IRepository* EnsureRepositoryOpen(IRepository* repository);
  // The lookups, then EnsureRepositoryOpen outside the application lock.
  IRepository* FindRepositoryByName(const std::string& name);
  IRepository* FindRepositoryById(std::uint32_t id);
  // For a request that waits for an opening without holding its thread: true when the named
  // repository is registered and not open and its opening runs aside now
  // (CRepositoryOpenings::OpenAside; `wakeUp` is called once it ended); false when there is
  // nothing to wait for that way (FindRepositoryByName answers). Once woken, the request looks
  // the repository up with FindOpenRepositoryByName: it waited for one opening, and begins none.
  bool OpenRepositoryAside(const std::string& name, std::function<void()> wakeUp);
  IRepository* FindOpenRepositoryByName(const std::string& name);
  // The stop waits this long (on the application's clock) for repositories being opened, a
  // native one replaying its log after a crash perhaps; it leaves those still being opened to
  // their threads and the process's end, as a kill would.
  static constexpr std::int64_t kStopOpeningWaitMs = 20000;
  // A repository whose database is busy or locked by another holder is tried this many times
  // per opening, this long apart.
  static constexpr std::int32_t kOpenAttempts = 3;
  static constexpr std::uint32_t kOpenRetryPauseMs = 1000;
  void BeginStop() override;
  // Whether the last stop left a repository's opening running: the program then ends without
  // destroying the application (its databases close as at a kill; the next start recovers).
  bool HasRunningOpenings();
  // The requests waiting for repositories' openings now (CRepositoryOpenings::CountWaits).
  std::size_t CountOpeningWaits();
  void ReloadRepositoryFileTypes();
  // Creates, stores and registers a new repository (ApplicationRepositories.cpp says how);
  // false after the one event that tells why: the refusal's own (a name or first stream that is
  // no name, a name similar to another's, tables of a creation cut short that cannot be
  // dropped), else W0032. Holds no lock while the repository is made.
  bool CreateRepository(const std::string& name, const TRepositoryDefaults& defaults);
  // Deletes the repository's record and parks the repository (ApplicationRepositories.cpp
  // says how); false after the event that tells why. Holds no lock while the record is deleted.
  bool DeleteRepository(std::uint32_t repositoryId, const std::string& name);
  // Reserves the name of a repository being created or renamed: false after event W0501 when
  // a registered repository or another creation or rename has a similar name. Each takes the
  // application lock for a moment.
  bool ReserveRepositoryName(const std::string& name);
  void ReleaseRepositoryName(const std::string& name);
  void ReportDatabaseStatistics(CMsgTarget& target);
  void ResetDatabaseStatistics();
  // The repository names of the name map, in map order.
  CArray<std::string> GetRepositoryNames();
  std::int32_t GetClosedRepositoryCount();
  // Whether a name may name a new repository.
  static bool IsValidRepositoryName(std::string_view name);
  // Whether two repository names are too similar to name two repositories of one server: the
  // same once sanitised for file names and table prefixes and folded in case.
  static bool AreSimilarRepositoryNames(std::string_view a, std::string_view b);

  // ---- connections (ApplicationConnections.cpp) ----
  // Makes the target a connection keeps in one of its slots (event list, policy sets, issue
  // schema, ...); the objects live in the layers above this one. Null: not available.
  using ConnectionTargetFactory =
      std::function<std::unique_ptr<CMsgTarget>(CConnection& connection, ObjectKind kind)>;
  void SetConnectionTargetFactory(ConnectionTargetFactory factory) {
    m_connectionTargetFactory = std::move(factory);
  }
  std::unique_ptr<CMsgTarget> MakeConnectionTarget(CConnection& connection, ObjectKind kind);

  // The gate of a completed logon, for the user record the logon found (read once: the gate
  // judges what the logon checked). A known user under policy 40 ("SSL/TLS Connections only")
  // must come over an encrypted channel (`secureChannel`, the channel's own state, never what
  // the client declares); then the server script's OnClientConnect, when it defines one, may
  // refuse with a text. False fills `reason`.
  bool OnClientConnect(const VDB::TUserRecord& user, const std::string& host,
                       const std::string& address, std::string& reason, bool secureChannel);

  // The end of a connection whose OnClientConnect succeeded: the plug-in worker's disconnection
  // notice, with the user, host and address of the connection notice.
  void OnClientDisconnect(const std::string& userName, const std::string& host,
                          const std::string& address);

  // Files a connection with a socket under its connection id and adds a reference.
  void RegisterConnection(CConnection& connection);
  // Removes the connection's entry; nothing for a connection that was never registered.
  void UnregisterConnection(CConnection& connection);
  // Finds the connection of an id and takes its lock and one reference, backing off 50 ms
  // while another thread holds it. False when no connection has the id (any more).
  bool AcquireConnection(std::uint32_t connectionId, CConnection*& connection);
  std::int32_t GetConnectionCount();

  // The connected-client table: one entry per user name and client host (both compared
  // ignoring case), counting the logged-on connections that share it. A completed logon adds
  // or counts up; the connection's end counts down and removes the entry at 0.
  struct TConnectedClient {
    std::string UserName;
    std::string Address;
    std::string Host;
    std::uint32_t LogonTime = 0;  // seconds since 1970 UTC of the entry's first logon
    std::uint16_t Count = 0;
  };
  void AddConnectedClient(const std::string& userName, const std::string& address,
                          const std::string& host);
  void RemoveConnectedClient(const std::string& userName, const std::string& host);
  std::vector<TConnectedClient> GetConnectedClients();

  // Pending custom actions: requests that wait for the answers of listening clients.
  std::uint16_t AddPendingCustomAction(CMsgTarget* target, std::uint16_t answersExpected,
                                       std::string text);
  void CompletePendingCustomAction(const std::string& result, std::uint16_t key, bool final,
                                   bool flag);
  void RemovePendingCustomActions(const CConnection& connection);
  // The answers an entry still expects; none when no entry has the key.
  std::optional<std::uint16_t> GetPendingCustomActionAnswers(std::uint16_t key);
  std::int32_t GetPendingCustomActionCount();
  void AddCustomActionListener();
  // Not below 0.
  void RemoveCustomActionListener();
  std::uint16_t GetCustomActionListenerCount();

  Platform::IClock& GetClock() const { return m_clock; }
  // The failed password checks and locks of the accounts: counted by the logons, cleared by a
  // successful one and by an administrator's change of the user.
  CPasswordLockout& GetPasswordLockout() { return m_passwordLockout; }

  // ---- plug-in tasks ----
  // The plug-in worker's notification queue: the worker takes the property lists in order under
  // Lock and acts while Pending is 1. The application only appends.
  struct TPluginWorker {
    VCM::CCriticalSection Lock;
    CArray<VCM::CPropertyList> Notifications;
    std::uint8_t Pending = 0;
  };
  // Appends a copy of the list to the worker's queue and sets its pending flag (1, or 0 with
  // noWake); without a worker the notification is dropped. Any thread may call it.
  void QueuePluginNotification(const VCM::CPropertyList& notification, bool noWake);
  // The worker notifications go to; null (the default) drops them. Not owned: it must outlive
  // its installation.
  void SetPluginWorker(TPluginWorker* worker) { m_pluginWorker = worker; }
  bool GetPluginTaskText(std::int32_t index, std::string& text);
  bool GetPluginTask(std::int32_t index, TPluginTask& task);
  // The plug-in logon secret as decimal text: 128 random bits drawn at construction; empty
  // when the system could not supply random bytes (no plug-in logon can succeed then).
  const std::string& GetPluginLogonText() const { return m_pluginLogonText; }

  // ---- the plug-in host's interface (ApplicationPlugins.cpp) ----
  // Every task operation takes the application lock: registration may move the task array.
  std::int32_t RegisterTask(const char* text1, const char* text2, const char* text3) override;
  std::uint32_t GetTaskState(std::int32_t index) override;
  void SetTaskState(std::int32_t index, std::uint32_t state) override;
  std::uint32_t GetTaskValue(std::int32_t index) override;
  void SetTaskValue(std::int32_t index, std::uint32_t value) override;
  void ReportInfo(const char* text) override;
  void ReportWarning(const char* text) override;
  void ReportError(const char* text) override;
  std::uint16_t GetPort() override { return static_cast<std::uint16_t>(GetTcpPort()); }
  std::uint32_t GetLogonNumber() override { return 0; }
  std::string GetLogonSecret() override { return m_pluginLogonText; }

  // ---- for the connection-level requests and the server script's functions ----
  // The repositories of the name map in name order, open or not.
  CArray<IRepository*> GetRepositories();
  // Opens every registered repository that is not open yet (one that cannot be opened goes to
  // the closed list, as on any lookup) and answers the open ones in name order.
  CArray<IRepository*> OpenRepositories();
  // Whether a plug-in worker takes the notifications.
  bool HasPluginWorker() const { return m_pluginWorker != nullptr; }
  // Makes this application the process's instance (GetApplication), the one the server
  // script's functions act on. CreateApplication does it for the program's own application.
  void MakeProcessInstance();

  // ---- the server script's functions (ServerScriptFunctions.cpp) ----
  // The integrity check of the server database: (error count, report with "\r\n" line ends);
  // (0, "") for an engine without a check, (1, "Unhandled exception - <message>") on failure.
  std::pair<std::int32_t, std::string> PerformDatabaseChecks();
  // The warnings and errors of the event table that no earlier call listed: on the first call
  // those logged since the application was constructed. Each as a header line "<local time>
  // <user> <repository>" and its text in indented lines of at most 56 characters; "\r\n" ends
  // every line. The position moves to the last event read and never back; a call that reads
  // no event keeps it.
  std::string GetRecentWarnings();
  // Deletes the events from the lowest id on while they are at least `days` days old (by the
  // application's clock): (events deleted, "") or (0, "Unhandled exception - <message>") with
  // nothing deleted.
  std::pair<std::int32_t, std::string> ClearEventLog(std::int32_t days);

 private:
  struct TPolicyLevel {
    std::uint32_t Repository;
    std::uint32_t Stream;
  };
  struct TProxyReferral {
    VCM::CIPRangeList Ranges;
    std::string Host;
    std::uint16_t Port = 0;
  };

  // Start helpers.
  // One of the server's own folders (data, log, snapshots): created with mode 0700, or made
  // private with event E0141 when found open to other accounts (E0141 with the reason when it
  // cannot be). False when there is no folder.
  bool CreateServerFolder(const std::string& path);
  // The files directly in those folders: each open to other accounts is made the server
  // account's alone; event E0141 per folder tells how many were, and how many cannot be.
  void MakeServerFilesPrivate();
  bool CreateRequiredFolder(const std::string& path, TEventRow row);
  void CreateOptionalFolder(const std::string& path, TEventRow row);
  void ReadAddressMask(std::uint32_t policy, VCM::CIPRangeList& list);
  // Holds the data folder's lock file (kDataFolderLockFile) until the stop, so that no second
  // server opens the same databases. False after event E0620 naming the folder.
  bool LockDataFolder();
  // Registers every record of the repos table unopened (a lookup opens it); records whose
  // name is already registered, or whose repository the factory does not make, are skipped.
  void RegisterStoredRepositories();
  // Loads the stored server script (script record 1), when there is one; a failure reports
  // event E0078 and the server runs without a script.
  void LoadStoredServerScript();
  // Queues a connection (0) or disconnection (1) notice for the plug-in worker.
  void QueueConnectionNotice(std::uint16_t kind, const std::string& userName,
                             const std::string& host, const std::string& address);

  // The entry names of a folder in name order (files, folders and hidden entries alike); none
  // when the folder is missing or the path empty.
  static std::vector<std::string> ListFolder(const std::string& folder);
  // Whether an entry is a template: its name holds ".xml" after its first character.
  static bool IsTemplateEntry(const std::string& entry);

  // Database helpers.
  bool ChooseConnectionString(std::string& connection, bool& existed);
  // The same before the read-only flag.
  bool ChooseDatabase(std::string& connection, bool& existed);
  bool ImportServerTemplates(bool sqlTarget);
  std::unique_ptr<VDB::CDatabase> OpenServerDatabase(const std::string& connection);
  void CreateTableObjects();
  void UpdateServerConfig(VDB::CTransaction& transaction, bool existed);
  void CreateDefaultRecords(VDB::CTransaction& transaction);
  void EnsureScriptsUser(VDB::CTransaction& transaction);
  // The "scripts" user's id as it stands (0 without one): the read-only start adds none.
  void FindScriptsUser(VDB::CTransaction& transaction);
  void DeleteTableObjects();

  // Policy helpers; the caller holds the application lock.
  void LoadPolicySets();
  bool FindUserPolicyFlag(std::uint32_t policy, const VDB::TUserRecord& user,
                          const TPolicyLevel& level, bool& value);
  bool FindDefaultPolicyFlag(std::uint32_t policy, const TPolicyLevel& level, bool& value);
  bool FindUserPolicyValue(std::uint32_t policy, const VDB::TUserRecord& user,
                           const TPolicyLevel& level, std::string& value);
  bool FindDefaultPolicyValue(std::uint32_t policy, const TPolicyLevel& level, std::string& value);
  void LoadProxyReferrals();

  // Repository helpers. The import runs under no lock; RemoveFromMaps and Park take the
  // application lock, the caller of ParkDisplaced holds it.
  std::string RepositoryDatabaseBase(const std::string& name) const;
  std::string RepositoryDatabaseFile(const std::string& name) const;
  void ImportRepositoryTemplates(const std::string& name);
  // Creation helpers; each takes the application lock itself, for a moment, or not at all.
  // What became of a creation: made; refused after an event that says why; or failed without
  // one.
  enum class ECreation { kCreated, kRefused, kFailed };
  // The creation once its name is reserved: the repository made under no lock, its record
  // stored, then registered.
  ECreation CreateReservedRepository(const std::string& name, const TRepositoryDefaults& defaults);
  // The name of a stored record similar to `name` (the record's whole Name when it is the
  // database a renamed repository keeps that is similar); empty when none is.
  std::string SimilarStoredRepository(const std::string& name, VDB::CTransaction* transaction);
  // True after event W0501 when a stored record has a name similar to `name`.
  bool FindSimilarStoredRepository(const std::string& name, VDB::CTransaction* transaction);
  // Adds the record in a transaction of its own, which gives it its id; false after event
  // W0501 when a similar name is stored.
  bool StoreRepositoryRecord(VDB::TRepositoryRecord& record);
  // Takes off the closed list the repository whose database is the file; null when none is.
  IRepository* TakeClosedRepository(const std::string& file);
  // Gives the repository its stored id and registers it.
  void PublishCreatedRepository(IRepository* repository, std::uint32_t id);
  // The files a creation may make for a repository of the name (none without a data path).
  std::vector<std::string> RepositoryFilesOf(const std::string& name) const;
  // Removes the files a failed creation made.
  void RemoveMadeFiles(const std::string& name, const std::vector<std::string>& madeFiles);
  // "<data path>r_<name>.creating": while a new repository's database is not whole yet, the
  // files its creation made, one path a line. With SQL settings "<data path><prefix>.creating"
  // (RepositoryTablePrefix), which lists nothing and stands for the tables of the prefix.
  std::string CreationMarkerFile(const std::string& name) const;
  // Removes the files a marker lists, the tables it stands for with SQL settings, and the
  // marker, when a creation of the name left one; false after event E0056 when the tables
  // could not be dropped (the marker stays). Database failures throw.
  bool RemoveCutShortCreation(const std::string& name);
  // With SQL settings: the connection string of repository `name`'s tables, and their prefix as
  // the back end takes it ("r_<name>_", case folded); both empty without SQL settings.
  std::string RepositorySQLConnectionString(const std::string& name) const;
  std::string RepositoryTablePrefix(const std::string& name) const;
  // The repository's database on the SQL server, opened apart from any repository; null when
  // it cannot be opened.
  std::unique_ptr<VDB::CDatabase> OpenRepositoryTables(const std::string& name);
  // Drops every table of the repository's prefix; true when none is left. Database failures
  // throw.
  bool DropCreatedTables(const std::string& name);
  // Undoes what a failed creation made: its tables (when it made them), then its files and its
  // marker; the marker stays when the tables could not be dropped.
  void UndoCreation(const std::string& name, bool madeTables,
                    const std::vector<std::string>& madeFiles);
  // Deletion helpers. The repository registered under the name, reserved with its name for
  // its deletion; null when none is or another deletion has it.
  IRepository* ReserveRepositoryForDeletion(const std::string& name);
  // Deletes the record of the name and id in a transaction of its own, under no lock; false
  // when there is none. `otherIds` counts the records of the name with another id it passed.
  bool DeleteRepositoryRecord(std::uint32_t repositoryId, const std::string& name,
                              std::int32_t& otherIds);
  // Parks the repository when its record was deleted, and ends its reservation.
  void EndRepositoryDeletion(IRepository* repository, const std::string& name, bool deleted);
  void RemoveFromMaps(IRepository* repository);
  // Takes a repository out of the maps and puts it on the closed list, unless it is there
  // already.
  void Park(IRepository* repository);
  // One opening of a registered repository, on its own thread (CRepositoryOpenings): its
  // database anew, then its initialisation; one that fails is parked, one whose database stays
  // busy stays registered.
  void OpenRegisteredRepository(IRepository& repository, const std::atomic<bool>& stop);
  // Takes a repository registered under the name or id of `repository` out of the maps and
  // parks it on the closed list, unless it is that repository.
  void ParkDisplaced(IRepository* repository);
  // A database the server keeps open: the server database, or an open repository's.
  struct TOpenDatabase {
    VDB::CDatabase* Database;
    std::uint32_t RepositoryId;  // 0: the server database
    std::string RepositoryName;  // empty for the server database
  };
  // The server database, then the open repositories' databases in name order, listed under the
  // application lock for work outside it: a repository lives until the stop (a deleted one is
  // parked with its database open) and an open one keeps its database, so the pointers stay
  // valid until the stop deletes the repositories, which the housekeeping and the requests
  // have ended by then.
  std::vector<TOpenDatabase> ListOpenDatabases();
  // The action on each of ListOpenDatabases, outside the application lock.
  void ForEachDatabase(const std::function<void(VDB::CDatabase&)>& action);

  Platform::IClock& m_clock;
  std::unique_ptr<Platform::CPidFile> m_dataFolderLock;
  VCM::CCriticalSection m_lock;
  VCM::CCriticalSection m_startLock;
  CPasswordLockout m_passwordLockout{m_clock};

  CMap<std::string, IRepository*> m_repositoriesByName;
  CMap<std::uint32_t, IRepository*> m_repositoriesById;
  CArray<IRepository*> m_closedRepositories;
  // The names of the repositories being created (CreateRepository), renamed
  // (CRepository::RenameRepository) or deleted (DeleteRepository), until each is registered or
  // parked, or its creation, rename or deletion failed.
  std::vector<std::string> m_namesBeingCreated;
  // The registered repositories being deleted, from their lookup until their deletion ended.
  std::vector<IRepository*> m_repositoriesBeingDeleted;

  std::string m_sqlServer;
  std::string m_sqlInstance;
  std::string m_sqlSchema;
  std::string m_sqlDatabase;
  std::string m_sqlUser;
  std::string m_sqlPassword;
  std::string m_mySqlServer;
  std::string m_mySqlDatabase;
  std::string m_mySqlUser;
  std::string m_mySqlPassword;

  std::unique_ptr<VDB::CDatabase> m_database;
  // Guards the reachability listener's use of m_database against its release at the stop.
  std::mutex m_watchLock;
  bool m_watching = false;
  std::unique_ptr<VDB::CRepositoryTable> m_repositoryTable;
  std::unique_ptr<VDB::CUserTable> m_userTable;
  std::unique_ptr<VDB::CEventTable> m_eventTable;
  std::unique_ptr<VDB::CPolicySetTable> m_policySetTable;
  std::unique_ptr<VDB::CScriptTable> m_scriptTable;
  std::unique_ptr<VDB::CIssueTypeTable> m_issueTypeTable;
  std::unique_ptr<VDB::CIssueStateTable> m_issueStateTable;
  std::unique_ptr<VDB::CIssueActionTable> m_issueActionTable;
  std::unique_ptr<VDB::CIssueFieldTable> m_issueFieldTable;
  std::unique_ptr<VDB::CIssueFormTable> m_issueFormTable;
  std::unique_ptr<VDB::CIssueFormCtrlTable> m_issueFormCtrlTable;
  std::unique_ptr<VDB::CXRCIssueTable> m_xrcIssueTable;
  std::unique_ptr<VDB::CMIMETable> m_mimeTable;
  std::unique_ptr<VDB::CServerConfigTable> m_serverConfigTable;
  std::unique_ptr<VDB::CCustomActionTable> m_customActionTable;
  std::unique_ptr<VDB::CFolderPermissionsTable> m_folderPermissionsTable;

  std::string m_templatesFolder;
  std::string m_reportsFolder;
  std::string m_pluginsFolder;
  bool m_pythonEnabled = true;
  std::uint32_t m_scriptsUserId = 0;
  // The values every logon and event reads while a request of any connection replaces them:
  // taken under the publish lock only to copy or swap them (nothing else is taken under it).
  mutable VCM::CCriticalSection m_publishLock;
  std::shared_ptr<IServerScript> m_serverScript KORVAN_GUARDED_BY(m_publishLock);
  std::uint64_t m_serverScriptStores KORVAN_GUARDED_BY(m_publishLock) = 0;
  std::uint64_t m_publishedScriptStore KORVAN_GUARDED_BY(m_publishLock) = 0;
  // ID 0 while no backup holds the databases.
  VDB::TUserRecord m_backupUser KORVAN_GUARDED_BY(m_publishLock);

  CArray<VDB::TPolicySetRecord> m_policySets;
  bool m_policySetsLoaded = false;
  CArray<TProxyReferral> m_proxyReferrals;
  bool m_referralsLoaded = false;

  CArray<TPluginTask> m_pluginTasks;
  std::string m_pluginLogonText;
  TPluginWorker* m_pluginWorker = nullptr;

  struct TPendingCustomAction {
    CMsgTarget* Target = nullptr;
    std::uint32_t ConnectionId = 0;  // of the target's connection; 0 when it has none
    std::uint16_t Key = 0;
    std::uint16_t AnswersExpected = 0;
    std::string Text;
  };
  VCM::CCriticalSection m_registryLock;
  CMap<std::uint32_t, CConnection*> m_connections;
  CArray<TPendingCustomAction> m_pendingCustomActions;
  std::vector<TConnectedClient> m_connectedClients;
  std::uint16_t m_nextCustomActionKey = 0;
  std::uint16_t m_customActionListeners = 0;
  ConnectionTargetFactory m_connectionTargetFactory;

  // GetRecentWarnings: the id of the last event read, and the construction time in seconds
  // until the first call has skipped the events before it (then 0).
  std::uint32_t m_lastReportedEventId = 0;
  std::int64_t m_recentWarningsSince = 0;

  TemplateImporter m_templateImporter;
  IssueFormRebuilder m_issueFormRebuilder;
  RepositoryFactory m_repositoryFactory;
  EventLogSink m_eventLogSink;
  bool m_eventEcho = true;

  // Destroyed after the housekeeping and before everything else: its opening threads end
  // while every member they use lives.
  std::unique_ptr<CRepositoryOpenings> m_openings;
  // TruncateDueLogs: one call at a time; how many calls in a row found a due log's database
  // busy.
  std::mutex m_truncationLock;
  std::map<const VDB::CDatabase*, int> m_busyDueLogs;
  std::atomic<std::int64_t> m_truncationIdleWaitMs{kTruncationIdleWaitMs};
  // Last, so that they go first: their passes use everything above.
  std::unique_ptr<CHousekeepingThread> m_housekeeping;
  std::unique_ptr<CHousekeepingThread> m_holdWatch;
};

// Creates the application object on the system clock and makes it the process's instance.
std::unique_ptr<CApplication> CreateApplication();
// The process's application object; null when none exists.
CApplication* GetApplication();

}  // namespace KORVAN::VSM
