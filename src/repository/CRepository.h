#pragma once
// CRepository: one open repository. It owns the repository database, one object for each of
// the 42 record tables of the repository schema, the six revision stores, the caches (file
// types, streams, the configuration record), the trigger script and the review worker.
//
// States and transitions (the three calls every creator makes, in this order):
//   made (record copied, no database, no tables)
//     --OpenDatabase (RepositoryDatabase.cpp)--> database open, "folder_permissions" open
//     --Initialise (RepositoryInitialise.cpp)--> open: every table and store open, upgraded,
//                                                file-type cache filled, stored trigger script
//                                                loaded (server mode), worker started
//   Any state --destruction--> unregistered from the application, worker stopped, peers,
//   database and script deleted.
// A failed OpenDatabase or Initialise leaves the object safe to destroy.
//
// Creation: OpenDatabase never creates a database (a missing database file refuses the open);
// only CreateDatabase, which the application's repository creation calls, creates the SQLite
// file of a new repository.
// Open modes: kServer (the application's repositories) upgrades old databases, loads the stored
// trigger script and starts the review worker when reviews are enabled. kExport (the exporter)
// writes no upgrade, runs no script and starts no worker: a database that needs an upgrade step
// to change it is refused instead.
//
// Invariants:
//   1. A table object exists only while m_database does, and is bound to it.
//   2. The repository lock guards the three caches and their generations and nothing else.
//      It is never held while the database is read: a load reads the table first and then
//      publishes what it read under the lock, unless the cache's generation moved meanwhile (a
//      change or clear came during the read, so the read may be older than the cache must be).
//      Tables, stores and the database are shared without it (each back end guards its own
//      peers).
//   3. m_streamCache empty means "not loaded"; m_configCache.ID == 0 means "not loaded".
//   4. Records a transaction writes reach the caches only when it commits: until then they stay
//      in that transaction's layer (UpdateCachedStream and SetConfigRecord with a transaction),
//      seen only by the thread that works in it under a CTransactionScope.
//
// Lock order of the server (the one place it is written down; the headers that declare the
// locks say what each guards). A thread that holds a lock may take only locks further down the
// list, never one above it. Locks not listed guard small state of their own (the trace, the
// event throttle, the password lockout, the plug-in queue, the listener's sessions and counts,
// the address lists, the connection registry, which only tries connection locks, the database
// registry's peer counts) and are held over no call that takes another lock.
//   1. A connection's lock, held by the request it serves for the request's whole work.
//   2. The application's start lock (all of OnStart) and its log-truncation lock (one
//      housekeeping pass at a time); neither is taken while the other is held.
//   3. The application lock (CApplication).
//   4. The openings lock (CRepositoryOpenings): taken under the application lock, never the
//      application lock under it; no repository is opened, recovered or created under either.
//   5. The database registry lock (VDB::GetRegistryLock).
//   6. A database's own lock: SQLite's database lock (which also guards its transaction lock's
//      state), ODBC's pool lock. The native engine's locks (page cache, then page pool, then
//      data file; the page cache and the binary file's bitset lock before a log's lock, the
//      binary file's block lock after it, as CLogFile.h says) stand here too; the engine takes
//      them inside its own calls only.
//   7. The record-cache lock of an SQL database (VDB::CDatabaseAbstractCached).
//   8. Leaves, each held with no other lock taken under it: a repository's lock (its caches), its
//      script lock (the exchange of the script pointer), and the application's publish lock
//      (the exchange of the server script and the backup user).
// Consequences: no database read or write, and no commit, runs under a repository lock (a cache
// load reads first and publishes under the lock); a commit runs its functor and publishes its
// layers only after it has let go of 5 to 7, so a functor may take a leaf whose holder never
// waits for the database. A database read under the application lock (the policy sets) is in
// order, provided nothing that holds 5 to 7 waits for the application lock.
//
// Files: CRepository.cpp (construction, destruction, accessors, events), RepositoryDatabase.cpp
// (database choice and opening), RepositoryInitialise.cpp (tables, stores, upgrade steps),
// RepositoryCaches.cpp (stream, configuration and file-type caches, path exclusion),
// RepositoryRevisions.cpp (revision, change-item and attachment data), RepositoryDefaults.cpp
// (the default content of a new repository), RepositoryRename.cpp (rename, workspace change
// folder clean-up), RepositoryStatistics.cpp (project item statistics), RepositoryTriggers.cpp
// (the trigger script and its entry points), RepositoryScriptFunctions.cpp (what the script can
// call); CReviewConverter (the review layout of old databases); CReviewWorkerThread (the review
// worker).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CHeapBuffer.h"
#include "repository/CRevisionTextCache.h"
#include "server/EventRow.h"
#include "server/IRepository.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CMap.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/EBaseException.h"
#include "vcm/IPythonInstance.h"
#include "vcm/ThreadAnnotations.h"
#include "vdb/CBinaryTable.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VCM {
class CFilePath;
class CPythonScript;
}  // namespace KORVAN::VCM

namespace KORVAN::VFH {
class CReadStream;
class CWriteStream;
}  // namespace KORVAN::VFH

namespace KORVAN::VSM {

class CApplication;
class CConnection;
class IReviewSubmitter;

class CRepository : public IRepository {
 public:
  enum class EOpenMode {
    kServer,  // the application's: upgrades, worker when reviews are enabled
    kExport,  // the exporter's: no database created, no upgrade written, no worker
  };

  // The review worker thread. The repository owns it and stops it before its tables go.
  class CWorkerThread {
   public:
    virtual ~CWorkerThread() = default;
    // Sets the stop flag under the worker's lock, signals its event and waits for the thread
    // to end.
    virtual void Stop() = 0;
    // Asks for one more pass (a review was accepted).
    virtual void Wake() = 0;
  };

  // The six revision stores, in the order they are opened and closed.
  enum ERevisionStore : std::int32_t {
    kStoreRevision,        // "revision": full texts
    kStoreRevDelta,        // "revdelta": reverse deltas
    kStoreFwdDelta,        // "fwddelta": forward deltas
    kStoreIssueFileData,   // "issfiledata": issue attachments
    kStoreTaskFileData,    // "taskfiledata": task attachments
    kStoreShelveFileData,  // "shelvefiledata": uploaded change items
    kStoreCount,
  };
  // The store names in ERevisionStore order.
  static const std::array<const char*, kStoreCount>& RevisionStoreNames();

  // The upgrade level this server brings a repository database to (configuration property
  // 17), and the first database version (property 16) it refuses.
  static constexpr std::uint32_t kCurrentUpgradeLevel = 102;
  static constexpr std::uint32_t kRefusedDatabaseVersion = 3;

  // Copies the record; no database is opened. Cannot fail except by memory exhaustion.
  CRepository(CApplication& application, const VDB::TRepositoryRecord& record,
              EOpenMode mode = EOpenMode::kServer);
  CRepository(const CRepository&) = delete;
  CRepository& operator=(const CRepository&) = delete;
  // Unregisters from the application, stops the worker, deletes the peers in member order
  // (the two stream views last), the database and the script.
  ~CRepository() override;

  // ---- IRepository ----
  // The id is given once the creation's record is stored, while the repository's worker may
  // already run: both go through m_nameLock.
  std::uint32_t GetId() const override;
  void SetId(std::uint32_t id) override;
  // The repository name (the part of the record's Name before its first "|").
  std::string GetName() const override;
  // True once an initialisation has committed (in the export mode: has read everything it
  // reads) and until the database is opened again: a repository in the middle of its
  // initialisation, or whose initialisation failed, is not open, though its tables may be.
  // Any thread may ask while another initialises it.
  bool IsOpen() const override;
  // Chooses the back end and opens the database and "folder_permissions"; false after a
  // reported failure (RepositoryDatabase.cpp). In the server modes a database busy or locked
  // by another holder (VDB::ETimoutError) is thrown, unreported, for the caller to try again;
  // so it is by Initialise.
  bool OpenDatabase() override;
  // Like OpenDatabase, for a new repository: a missing SQLite database file is created (not in
  // the export mode, which never creates one).
  bool CreateDatabase() override;
  // Opens every table and revision store, upgrades, fills the file-type cache and starts the
  // worker; false after a reported failure (RepositoryInitialise.cpp).
  bool Initialise(VDB::CTransaction* serverTransaction) override;
  // Writes the default content of a new repository.
  void CreateDefaults(const TRepositoryDefaults& defaults) override;
  VDB::CDatabase* GetDatabase() const override { return m_database.get(); }
  // Reloads the file-type cache without a transaction.
  void ReloadFileTypes() override;

  // The connection string of the repository database (with `create`: as for a new one);
  // empty when the database does not exist and may not be created, or when its name is not a
  // safe file name. The export mode's is read-only.
  std::string ChooseConnectionString(bool create) const;
  // The same before the open mode's flags.
  std::string ChooseDatabase(bool create) const;
  // With SQL settings, the connection string of the repository's tables under the prefix
  // repositories were made with before every "_" of the name was doubled ("r_", the name as it
  // stands, "_"); empty without SQL settings or when that is the chosen prefix.
  std::string EarlierConnectionString() const;
  // Opens the database of `chosen`; when `earlier` is not empty and `chosen`'s prefix holds
  // not even the table a repository opens first while `earlier`'s does, that of `earlier`.
  // Nothing is written to decide.
  static std::unique_ptr<VDB::CDatabase> OpenWhereTablesAre(const std::string& chosen,
                                                            const std::string& earlier);

  // ---- identity ----
  CApplication& GetApplication() const { return m_application; }
  EOpenMode GetOpenMode() const { return m_openMode; }
  // A copy: a rename changes the record's name while requests read it.
  VDB::TRepositoryRecord GetRecord() const;
  std::string GetRepositoryName() const { return GetName(); }
  // The part of Name after its first "|"; empty when Name holds none.
  std::string GetDatabaseName() const;
  // The database name when it is non-empty, else the repository name: what files and table
  // prefixes are named after.
  std::string GetEffectiveDatabaseName() const;

  // Reports an event of this repository: user 0, this repository's id, client 0.
  void ReportEvent(TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                   std::string_view p3 = {}, std::string_view p4 = {});

  // ---- tables (null until the database is open; open after Initialise) ----
  VDB::CChangeTable* GetChangeTable() const { return m_changeTable.get(); }
  VDB::CChangeItemTable* GetChangeItemTable() const { return m_changeItemTable.get(); }
  VDB::CChangeItemFileIDView* GetChangeItemFileIDView() const {
    return m_changeItemFileIDView.get();
  }
  VDB::CFolderTable* GetFolderTable() const { return m_folderTable.get(); }
  VDB::CFolderRevTable* GetFolderRevTable() const { return m_folderRevTable.get(); }
  VDB::CFolderPermissionsTable* GetFolderPermissionsTable() const {
    return m_folderPermissionsTable.get();
  }
  VDB::CFileTable* GetFileTable() const { return m_fileTable.get(); }
  VDB::CFileRevTable* GetFileRevTable() const { return m_fileRevTable.get(); }
  VDB::CFilePermissionsTable* GetFilePermissionsTable() const {
    return m_filePermissionsTable.get();
  }
  VDB::CReposConfigTable* GetConfigTable() const { return m_configTable.get(); }
  VDB::CStreamTable* GetStreamTable() const { return m_streamTable.get(); }
  VDB::CStreamViewTable* GetStreamViewTable() const { return m_streamViewTable.get(); }
  VDB::CStreamDataTable* GetStreamDataTable() const { return m_streamDataTable.get(); }
  VDB::CStreamDataHistoryTable* GetStreamDataHistoryTable() const {
    return m_streamDataHistoryTable.get();
  }
  VDB::CStreamDataHistViewTable* GetStreamDataHistViewTable() const {
    return m_streamDataHistViewTable.get();
  }
  VDB::CStreamXRefTable* GetStreamXRefTable() const { return m_streamXRefTable.get(); }
  VDB::CTaskPluginXRefTable* GetTaskPluginXRefTable() const { return m_taskPluginXRefTable.get(); }
  VDB::CIssueTable* GetIssueTable() const { return m_issueTable.get(); }
  VDB::CIssueHistoryTable* GetIssueHistoryTable() const { return m_issueHistoryTable.get(); }
  VDB::CIssueViewTable* GetIssueViewTable() const { return m_issueViewTable.get(); }
  VDB::CIssueFileTable* GetIssueFileTable() const { return m_issueFileTable.get(); }
  // The second issue file table, opened under the name "task_files".
  VDB::CIssueFileTable* GetTaskFileTable() const { return m_taskFileTable.get(); }
  VDB::CIssuePermissionTable* GetIssuePermissionTable() const {
    return m_issuePermissionTable.get();
  }
  VDB::CIssueTypeReposTable* GetIssueTypeReposTable() const { return m_issueTypeReposTable.get(); }
  VDB::CIssueChildTable* GetIssueChildTable() const { return m_issueChildTable.get(); }
  VDB::CMIMETable* GetMIMETable() const { return m_mimeTable.get(); }
  VDB::CScriptTable* GetScriptTable() const { return m_scriptTable.get(); }
  VDB::CReportTable* GetReportTable() const { return m_reportTable.get(); }
  VDB::CReportPermissionsTable* GetReportPermissionsTable() const {
    return m_reportPermissionsTable.get();
  }
  VDB::CMergePathTable* GetMergePathTable() const { return m_mergePathTable.get(); }
  VDB::CMergePathChangeTable* GetMergePathChangeTable() const {
    return m_mergePathChangeTable.get();
  }
  VDB::CIssueViewPermissionsTable* GetIssueViewPermissionsTable() const {
    return m_issueViewPermissionsTable.get();
  }
  VDB::CChangeXRefTable* GetChangeXRefTable() const { return m_changeXRefTable.get(); }
  VDB::CIssueXRefTable* GetIssueXRefTable() const { return m_issueXRefTable.get(); }
  VDB::CWSChangeTable* GetWSChangeTable() const { return m_wsChangeTable.get(); }
  VDB::CWSChangeItemTable* GetWSChangeItemTable() const { return m_wsChangeItemTable.get(); }
  VDB::CWSChangeItemActionTable* GetWSChangeItemActionTable() const {
    return m_wsChangeItemActionTable.get();
  }
  VDB::CClientIdentityTable* GetClientIdentityTable() const { return m_clientIdentityTable.get(); }
  VDB::CStreamComponentTable* GetStreamComponentTable() const {
    return m_streamComponentTable.get();
  }
  VDB::CAnnotateLCSTable* GetAnnotateLCSTable() const { return m_annotateLCSTable.get(); }
  VDB::CStreamDataStatsTable* GetStreamDataStatsTable() const {
    return m_streamDataStatsTable.get();
  }
  VDB::CStreamDataStatsChildView* GetStreamDataStatsChildView() const {
    return m_streamDataStatsChildView.get();
  }
  // The 42 table objects in member order (null entries before the database is open).
  std::array<VDB::CTable*, 42> GetTables() const;

  // ---- revision stores (null until the database is open; closed when their open failed) ----
  VDB::CBinaryTable* GetRevisionStore(ERevisionStore store) const {
    return m_revisionStores[store].get();
  }
  VDB::CBinaryTable* GetRevisionTable() const { return GetRevisionStore(kStoreRevision); }
  VDB::CBinaryTable* GetRevDeltaTable() const { return GetRevisionStore(kStoreRevDelta); }
  VDB::CBinaryTable* GetFwdDeltaTable() const { return GetRevisionStore(kStoreFwdDelta); }
  VDB::CBinaryTable* GetIssueFileDataTable() const { return GetRevisionStore(kStoreIssueFileData); }
  VDB::CBinaryTable* GetTaskFileDataTable() const { return GetRevisionStore(kStoreTaskFileData); }
  VDB::CBinaryTable* GetShelveFileDataTable() const {
    return GetRevisionStore(kStoreShelveFileData);
  }

  // While one lives, the stream and configuration lookups of the thread that made it in this
  // repository (FindStream, GetConfigRecord) answer first from what `transaction` stored with
  // UpdateCachedStream and SetConfigRecord: the work inside a transaction sees its own records,
  // which nobody else sees before the commit. Scopes nest; the innermost one of a repository
  // counts. Made on the stack, on the thread that uses the transaction.
  class CTransactionScope {
   public:
    CTransactionScope(CRepository& repository, VDB::CTransaction& transaction);
    ~CTransactionScope();
    CTransactionScope(const CTransactionScope&) = delete;
    CTransactionScope& operator=(const CTransactionScope&) = delete;

   private:
    friend class CRepository;
    CRepository& m_repository;
    VDB::CTransaction& m_transaction;
    CTransactionScope* m_outer;
  };

  // ---- stream cache (RepositoryCaches.cpp) ----
  // Loads the cache from "stream" when it is empty (primary index, no transaction). 1 when the
  // cache then holds an entry, else 0: the start value of a GetNextCachedStream cursor.
  //   for (std::uint32_t c = LoadStreamCache(); c != 0;) GetNextCachedStream(c, record);
  std::uint32_t LoadStreamCache();
  // Copies entry cursor-1 (ascending ID) and advances the cursor, to 0 after the last entry.
  // An empty cache is loaded first and the cursor set to the load's result (a walk that meets
  // a cleared cache restarts at entry 1, or stops). A cursor outside 1..count throws
  // EMapIndexOutOfRange.
  void GetNextCachedStream(std::uint32_t& cursor, VDB::TStreamRecord& record);
  // Loads the cache when empty; true and a copy when the id is cached, else false and the
  // record untouched.
  bool FindStream(std::uint32_t streamId, VDB::TStreamRecord& record);
  // Stores the record under its ID when the cache is loaded; an empty cache stays empty. For a
  // record that is durable already.
  void UpdateCachedStream(const VDB::TStreamRecord& record);
  // The record was written in `transaction`: it goes into the transaction's layer, and the
  // cache takes it when the transaction commits (a rollback drops it with the work).
  void UpdateCachedStream(const VDB::TStreamRecord& record, VDB::CTransaction& transaction);
  // Empties the cache; the next read reloads it.
  void ClearStreamCache();

  // ---- configuration cache (RepositoryCaches.cpp) ----
  // Loads the first "config" record when the cache is not loaded; copies the cached record.
  void GetConfigRecord(VDB::TReposConfigRecord& record);
  // Replaces the cached record (the caller has written it to the table, durably).
  void SetConfigRecord(const VDB::TReposConfigRecord& record);
  // The record was written in `transaction`: kept in its layer until the commit, as with
  // UpdateCachedStream.
  void SetConfigRecord(const VDB::TReposConfigRecord& record, VDB::CTransaction& transaction);
  // Marks the cached record as not loaded; the next GetConfigRecord reads the table.
  void ClearConfigCache();

  // Where a load of the stream or configuration cache is: about to read the table, or done
  // reading and about to publish.
  enum class ECacheLoadStep { kReading, kRead };
  // Called on the loading thread at each step of every such load. Tests only: set before any
  // other thread uses the repository.
  void SetCacheLoadHookForTesting(std::function<void(ECacheLoadStep)> hook) {
    m_cacheLoadHook = std::move(hook);
  }

  // Option bits for new file revisions: 0x100 when the "revision" store keeps its data as
  // shared fragments (and the application does not ask for compatible binaries), else 0.
  std::uint32_t GetRevisionStoreOptions() const;
  // Adds the path to the "Ignore File Paths" policy of the stream's own policy set (created
  // as "<stream> Policies" when missing). 0 on success, 1 after a reported failure.
  std::uint8_t ExcludePathInStream(const VDB::TStreamRecord& stream, const VCM::CFilePath& path);

  // ---- file-type cache ----
  // Replaces the cache by the server's "MIME" records (in the server transaction, or none) and
  // the repository's (in the repository transaction, or none); a repository record replaces a
  // server record of the same Type. Read without the repository lock; of loads that overlap,
  // the one begun last is kept.
  void LoadMIMECache(VDB::CTransaction* transaction, VDB::CTransaction* serverTransaction);

  // ---- revision data (RepositoryRevisions.cpp) ----
  // A returned stream belongs to the caller; null when the data cannot be delivered (the
  // reason has been reported). Reads run in the given transaction, or none.
  // The stored data of one revision, unchanged: "revision" (full text), "revdelta" (isDelta)
  // or "fwddelta" (isDelta and isForward).
  std::unique_ptr<VFH::CReadStream> OpenRevisionDataStream(VDB::CTransaction* transaction,
                                                           const VDB::TFileRevRecord& revision,
                                                           bool isDelta, bool isForward);
  // The same choice of store, for writing.
  std::unique_ptr<VFH::CWriteStream> CreateRevisionWriteStream(VDB::CTransaction* transaction,
                                                               const VDB::TFileRevRecord& revision,
                                                               bool isDelta, bool isForward);
  // The content of revision `revision` of a file as seen from a stream, read through the
  // iterator on the file revision table (and its transaction); `hash`, when given, receives
  // the stored hash of the revision.
  std::unique_ptr<VFH::CReadStream> OpenRevisionStream(const VDB::TFileRecord& file,
                                                       const VDB::TStreamRecord& stream,
                                                       std::uint32_t revision,
                                                       VDB::CIterator& fileRevIterator,
                                                       VCM::CSHA1Hash::Digest* hash = nullptr);
  // OpenRevisionStream without the check before the text is handed out, for a reader that
  // hashes the bytes as they pass and compares the digest with record.RevHash itself, so that
  // the text is read once. `record` receives the revision the text stands for.
  std::unique_ptr<VFH::CReadStream> OpenUncheckedRevisionStream(const VDB::TFileRecord& file,
                                                                const VDB::TStreamRecord& stream,
                                                                std::uint32_t revision,
                                                                VDB::CIterator& fileRevIterator,
                                                                VDB::TFileRevRecord& record);
  // What ReadRevision works in, kept by the caller from read to read: a pass over a history
  // then allocates only when a text is longer than any before it. After a read, Text holds the
  // larger of its block and Older's: Older grows only to the largest text made from a delta.
  struct TRevisionBuffers {
    Platform::CHeapBuffer Text;   // the revision's bytes, after ReadRevision
    Platform::CHeapBuffer Older;  // the next older text of a delta chain, while it is made
    Platform::CHeapBuffer Delta;  // the stored bytes of one delta or full text
    // When set, the texts a chain is rebuilt through are kept here for the newer revisions'
    // reads, and those reads take them from here.
    std::unique_ptr<CRevisionTextCache> Chains;
  };
  // OpenRevisionStream's content, raw, read once into buffers.Text and checked there, with the
  // same reports; false when it cannot be delivered (buffers.Text is empty then). `known` is a
  // file revision record the caller has read already (with the change item that made it): the
  // record the read starts from is taken from it when its key is the one looked for, and is
  // looked up otherwise.
  bool ReadRevision(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                    std::uint32_t revision, VDB::CIterator& fileRevIterator,
                    TRevisionBuffers& buffers, VCM::CSHA1Hash::Digest* hash = nullptr,
                    const VDB::TFileRevRecord* known = nullptr);
  // The content of the revision the record describes.
  std::unique_ptr<VFH::CReadStream> RebuildRevision(const VDB::TFileRecord& file,
                                                    const VDB::TStreamRecord& stream,
                                                    const VDB::TFileRevRecord& record,
                                                    std::uint32_t requestedRevision,
                                                    VDB::CIterator& fileRevIterator,
                                                    VCM::CSHA1Hash::Digest* hash = nullptr);
  std::unique_ptr<VFH::CReadStream> OpenChangeItemStream(VDB::CTransaction* transaction,
                                                         const VDB::TWSChangeItemRecord& item);
  std::unique_ptr<VFH::CWriteStream> CreateChangeItemWriteStream(
      VDB::CTransaction* transaction, const VDB::TWSChangeItemRecord& item);
  std::unique_ptr<VFH::CReadStream> OpenAttachmentStream(std::uint32_t attachmentId, bool isTask);
  std::unique_ptr<VFH::CWriteStream> CreateAttachmentWriteStream(VDB::CTransaction* transaction,
                                                                 std::uint32_t attachmentId,
                                                                 bool isTask);
  bool DeleteAttachmentData(VDB::CTransaction* transaction, std::uint32_t attachmentId,
                            bool isTask);
  // The file-type record of a Type; never none (a default record stands in for unknown types).
  VDB::TMIMERecord GetMIMERecord(const std::string& type);

  // ---- operations built with their subsystems ----
  // Script-callable issue lookups.
  std::string GetIssueFieldValue(std::uint32_t issueId, const std::string& fieldName);
  std::string GetIssueRef(std::uint32_t issueId);
  // Repository rename and workspace change folder clean-up (RepositoryRename.cpp).
  // Renames the repository in the server's "repos" record ("<new>|<database name>"); its
  // database keeps its name. True on success. A name that is not a valid repository name is
  // refused; on every failure the repository stays registered under its old name.
  bool RenameRepository(const std::string& newName);
  // Deletes the folder records that the items of type 2 of the workspace change name, and
  // clears those items' File, in the given transaction.
  void DeleteWorkspaceChangeFolders(std::uint32_t workspaceChangeId,
                                    VDB::CTransaction& transaction);
  // Project item statistics (RepositoryStatistics.cpp).
  // Adjusts counter `counter` (1 to 24) by `amount` on the live rows of the version and then
  // of the project (each when non-zero), making a missing row; a failure is reported (event
  // 1236) and the transaction left to the caller.
  void UpdateStreamDataStats(VDB::CTransaction& transaction, std::uint32_t counter,
                             std::uint32_t projectId, std::uint32_t versionId, std::int32_t amount);
  // Drops "streamdata_stats2" and recomputes it from the project item history in the
  // transaction. False after a reported failure (event 1235): the caller must abort the
  // transaction, and open the statistics table again after that (it is left closed).
  bool RebuildStreamDataStats(VDB::CTransaction& transaction);

  // The change flags (property 3) of a project item history record as this server computes
  // them from the record's fields; an old Type 6 (marked by flag 0x100) becomes 0 in the record.
  static std::uint32_t RecomputeItemHistoryFlags(VDB::TStreamDataHistoryRecord& record);

  // Whether a review worker runs.
  bool HasWorker() const { return m_worker != nullptr; }
  CWorkerThread* GetWorker() const { return m_worker.get(); }
  // Wakes the review worker, when there is one, for a pass: after a review was accepted.
  void WakeWorker();
  // What the review worker submits accepted reviews through; set before Initialise. Not owned:
  // it outlives the repository. Without one, accepted reviews wait.
  void SetReviewSubmitter(IReviewSubmitter* submitter) { m_reviewSubmitter = submitter; }

  // ---- trigger script (RepositoryTriggers.cpp) ----
  // The trigger functions a script may define, in the order of their flags.
  enum ETrigger : std::uint8_t {
    kOnPreSubmitChange,
    kOnPostSubmitChange,
    kOnEveryMinute,  // the three timer functions are noted, never called
    kOnEveryQuarterHour,
    kOnEveryHour,
    kOnReviewAssigned,
    kOnReviewAccepted,
    kOnReviewRejected,
    kOnReviewFailure,
    kOnIssueAction,
    kOnIssueActionEx,
    kTriggerCount,
  };
  static const std::array<const char*, kTriggerCount>& TriggerNames();
  // Loads the source as the repository's trigger script. The new script is built aside and
  // replaces the current one only when it loads: false, with the reason in `error`, leaves the
  // current script (or none) in place.
  bool LoadScript(const std::string& source, std::string& error);
  // Loads the stored script id 0, if any; one that does not load is reported (E0076) and
  // leaves a script that runs nothing but refuses the submits its pre-submit function would
  // have judged (RunPreSubmitTrigger), unless scripting is switched off for the process. Called
  // by Initialise in the server mode when the scripting policy holds.
  void LoadStoredScript();
  // Whether the loaded script defines the function.
  bool DefinesTrigger(ETrigger trigger) const;

  // The entry points. Each runs the script's function when it is defined and, except the
  // pre-submit one, queues a plug-in notification either way; failures are reported as events
  // of the "scripts" user and never reach the caller. True lets the submit go on; otherwise
  // `reason` says why it may not.
  bool RunPreSubmitTrigger(const std::string& stream, const std::string& changeId,
                           const std::string& userName, const std::string& hostName,
                           const std::string& description, std::string& reason);
  void RunPostSubmitTrigger(const std::string& stream, const std::string& changeId,
                            const std::string& userName, const std::string& hostName,
                            const std::string& description);
  void RunReviewAssignedTrigger(std::uint32_t wsChangeId, const VDB::TIssueRecord& reviewIssue);
  // Within the transaction: clears lock bits 0x08 and 0x10 of the review's items first.
  void RunReviewAcceptedTrigger(VDB::CTransaction& transaction, const VDB::TWSChangeRecord& change);
  // Virtual so that tests can count the calls.
  virtual void RunReviewRejectedTrigger(VDB::CTransaction& transaction,
                                        const VDB::TWSChangeRecord& change);
  void RunReviewFailureTrigger(const VDB::TWSChangeRecord& change, const std::string& failure);
  virtual void RunIssueActionTrigger(const VDB::TIssueRecord& issue,
                                     const VDB::TIssueTypeRecord& type,
                                     const VDB::TIssueActionRecord& action,
                                     const std::string& description, std::uint32_t actingUserId);
  // Reports an event with the given user, this repository's id and client 0.
  void ReportEventForUser(std::uint32_t userId, TEventRow row, std::string_view p1 = {},
                          std::string_view p2 = {}, std::string_view p3 = {},
                          std::string_view p4 = {});

  // ---- script-callable functions (RepositoryScriptFunctions.cpp) ----
  // The native functions the trigger script's module is given, ended by an empty entry.
  static const VCM::PyNativeFunctionEntry* ScriptFunctions();
  // The repository whose script runs on the calling thread; null outside a trigger call.
  static CRepository* GetCurrentRepository();
  // Makes the repository the calling thread's current one for its scope.
  class CCurrentRepositoryScope {
   public:
    explicit CCurrentRepositoryScope(CRepository& repository);
    ~CCurrentRepositoryScope();
    CCurrentRepositoryScope(const CCurrentRepositoryScope&) = delete;
    CCurrentRepositoryScope& operator=(const CCurrentRepositoryScope&) = delete;

   private:
    CRepository* m_previous;
  };
  // What the two script functions do: the error count and the report text of the database's
  // own check and of the repository checks; an exception gives 1 and its message.
  std::pair<std::int32_t, std::string> PerformDatabaseChecks();
  std::pair<std::int32_t, std::string> PerformReposChecks();

 protected:
  // Makes and starts the review worker (the caller decided that reviews are enabled and the
  // open mode allows a worker) and stores it in m_worker; false after a reported failure.
  virtual bool StartWorker();

  std::unique_ptr<CWorkerThread> m_worker;

 private:
  // The review worker's own in-process connection (never a client's) and its submitter.
  std::unique_ptr<CConnection> m_reviewConnection;
  IReviewSubmitter* m_reviewSubmitter = nullptr;

  // ---- opening (RepositoryDatabase.cpp) ----
  bool OpenDatabaseAs(bool create);
  // Makes the 42 table objects and the six stores for m_database.
  void CreateTableObjects();
  void DeleteTableObjects();

  // ---- revision data (RepositoryRevisions.cpp) ----
  // The record of revision `revision` of a file as the stream sees it (the base stream's head
  // for revision 1 of a file the stream never changed; the head for a type with "H"), and in
  // `revision` the revision the stream's request stands for; false after a report. A `known`
  // record with the key looked for stands for the lookup.
  bool FindRevisionRecord(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                          std::uint32_t& revision, VDB::CIterator& fileRevIterator,
                          VDB::TFileRevRecord& record,
                          const VDB::TFileRevRecord* known = nullptr);
  // Where an integration revision's content comes from.
  struct TIntegrationOrigin {
    VDB::TFileRecord File;
    VDB::TStreamRecord Stream;
    std::uint32_t Revision = 0;
  };
  // The origin named by the record's first integration entry; false when it cannot be found
  // (a missing stream is reported) or when the integrations followed so far are too many to be
  // anything but a cycle (reported; the caller has counted itself among them).
  bool FindIntegrationOrigin(const VDB::TFileRecord& file, const VDB::TFileRevRecord& record,
                             VDB::CTransaction* transaction, TIntegrationOrigin& origin);
  // RebuildRevision's content read into buffers.Text; false after a report.
  bool RebuildRevisionText(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                           const VDB::TFileRevRecord& record, std::uint32_t requestedRevision,
                           VDB::CIterator& fileRevIterator, TRevisionBuffers& buffers,
                           VCM::CSHA1Hash::Digest* hash);

  // ---- initialisation (RepositoryInitialise.cpp) ----
  void OpenFirstTableGroup(VDB::CTransaction& transaction);
  void SetCacheModes();
  void OpenRevisionStores(VDB::CTransaction& transaction);
  // Whether the table's database holds the table (the table object need not be open).
  static bool TableExists(VDB::CTable& table, VDB::CTransaction& transaction);
  // Asks the application whether reviews are enabled here and starts the worker when so.
  bool StartWorkerIfEnabled();

  // Upgrade steps, each in the repository transaction. With `apply` a step makes its changes;
  // without it the step writes nothing. Either way the result tells whether there were
  // changes to make.
  bool UpgradeFolderPermissions(VDB::CTransaction& transaction, bool apply);
  bool UpgradeItemHistoryFlags(VDB::CTransaction& transaction, bool apply);
  bool CreateStreamXRefs(VDB::CTransaction& transaction, bool apply);
  bool RecountMergePathPending(VDB::CTransaction& transaction, bool apply);
  bool MigrateClientTable(VDB::CTransaction& transaction, bool apply);
  bool DropOldLockTables(VDB::CTransaction& transaction, bool apply);
  bool MoveMIMETypesToServer(VDB::CTransaction& transaction, VDB::CTransaction& serverTransaction,
                             const VDB::TReposConfigRecord& config, bool apply);
  bool BreakSharedFolderLinks(VDB::CTransaction& transaction, bool apply);
  // The statistics rebuild and the issue and review conversions of old databases: true when
  // done or not needed, false after the reported failure. The export mode refuses a database
  // they would change (ERepositoryNeedsUpgrade).
  bool RebuildStatisticsOfOldDatabase(VDB::CTransaction& transaction);
  bool ConvertIssuesOfOldDatabase(VDB::CTransaction& transaction,
                                  VDB::CTransaction* serverTransaction);
  bool ConvertReviewsOfOldDatabase(VDB::CTransaction& transaction);

  // ---- default content (RepositoryDefaults.cpp) ----
  // The stream folders and the first stream with its root folder; false after a reported
  // failure (the caller then leaves the transaction uncommitted).
  bool CreateFirstStream(const TRepositoryDefaults& defaults, VDB::CTransaction& transaction);
  // Whether OpenDatabase and Initialise leave the failure to their caller (a busy or locked
  // database in the server modes) instead of reporting it.
  bool IsLeftToCaller(const EBaseException& error) const;

  CApplication& m_application;
  const EOpenMode m_openMode;

  std::unique_ptr<VDB::CDatabase> m_database;
  // Set (release) once the initialisation committed, after every member it fills; IsOpen
  // reads it (acquire) before anything else.
  std::atomic<bool> m_initialised{false};

  // The 42 table objects, in the order of the repository schema.
  std::unique_ptr<VDB::CChangeTable> m_changeTable;
  std::unique_ptr<VDB::CChangeItemTable> m_changeItemTable;
  std::unique_ptr<VDB::CChangeItemFileIDView> m_changeItemFileIDView;
  std::unique_ptr<VDB::CFolderTable> m_folderTable;
  std::unique_ptr<VDB::CFolderRevTable> m_folderRevTable;
  std::unique_ptr<VDB::CFolderPermissionsTable> m_folderPermissionsTable;
  std::unique_ptr<VDB::CFileTable> m_fileTable;
  std::unique_ptr<VDB::CFileRevTable> m_fileRevTable;
  std::unique_ptr<VDB::CFilePermissionsTable> m_filePermissionsTable;
  std::unique_ptr<VDB::CReposConfigTable> m_configTable;
  std::unique_ptr<VDB::CStreamTable> m_streamTable;
  std::unique_ptr<VDB::CStreamViewTable> m_streamViewTable;
  std::unique_ptr<VDB::CStreamDataTable> m_streamDataTable;
  std::unique_ptr<VDB::CStreamDataHistoryTable> m_streamDataHistoryTable;
  std::unique_ptr<VDB::CStreamDataHistViewTable> m_streamDataHistViewTable;
  std::unique_ptr<VDB::CStreamXRefTable> m_streamXRefTable;
  std::unique_ptr<VDB::CTaskPluginXRefTable> m_taskPluginXRefTable;
  std::unique_ptr<VDB::CIssueTable> m_issueTable;
  std::unique_ptr<VDB::CIssueHistoryTable> m_issueHistoryTable;
  std::unique_ptr<VDB::CIssueViewTable> m_issueViewTable;
  std::unique_ptr<VDB::CIssueFileTable> m_issueFileTable;
  std::unique_ptr<VDB::CIssueFileTable> m_taskFileTable;
  std::unique_ptr<VDB::CIssuePermissionTable> m_issuePermissionTable;
  std::unique_ptr<VDB::CIssueTypeReposTable> m_issueTypeReposTable;
  std::unique_ptr<VDB::CIssueChildTable> m_issueChildTable;
  std::unique_ptr<VDB::CMIMETable> m_mimeTable;
  std::unique_ptr<VDB::CScriptTable> m_scriptTable;
  std::unique_ptr<VDB::CReportTable> m_reportTable;
  std::unique_ptr<VDB::CReportPermissionsTable> m_reportPermissionsTable;
  std::unique_ptr<VDB::CMergePathTable> m_mergePathTable;
  std::unique_ptr<VDB::CMergePathChangeTable> m_mergePathChangeTable;
  std::unique_ptr<VDB::CIssueViewPermissionsTable> m_issueViewPermissionsTable;
  std::unique_ptr<VDB::CChangeXRefTable> m_changeXRefTable;
  std::unique_ptr<VDB::CIssueXRefTable> m_issueXRefTable;
  std::unique_ptr<VDB::CWSChangeTable> m_wsChangeTable;
  std::unique_ptr<VDB::CWSChangeItemTable> m_wsChangeItemTable;
  std::unique_ptr<VDB::CWSChangeItemActionTable> m_wsChangeItemActionTable;
  std::unique_ptr<VDB::CClientIdentityTable> m_clientIdentityTable;
  std::unique_ptr<VDB::CStreamComponentTable> m_streamComponentTable;
  std::unique_ptr<VDB::CAnnotateLCSTable> m_annotateLCSTable;
  std::unique_ptr<VDB::CStreamDataStatsTable> m_streamDataStatsTable;
  std::unique_ptr<VDB::CStreamDataStatsChildView> m_streamDataStatsChildView;

  std::array<std::unique_ptr<VDB::CBinaryTable>, kStoreCount> m_revisionStores;

  VDB::TRepositoryRecord m_record;
  // The rename once the repository is out of the registry and the new name reserved.
  bool RenameReserved(const std::string& newName);
  // A rename changes the names while requests of the repository read them (events, triggers),
  // and a creation gives the id while the worker may run: the names and m_record are read and
  // changed under m_nameLock, a leaf, and handed out as copies.
  mutable std::mutex m_nameLock;
  std::string m_repositoryName;
  std::string m_databaseName;

  // ---- the caches (RepositoryCaches.cpp) ----
  using TStreamMap = CMap<std::uint32_t, VDB::TStreamRecord>;
  // A transaction's stream and configuration records before its commit.
  class CPendingCaches;
  // The layer of `transaction` in this repository, made when missing.
  CPendingCaches& PendingCachesOf(VDB::CTransaction& transaction);
  // The layer of the innermost CTransactionScope of this repository on this thread; null when
  // none, or when its transaction has stored nothing.
  const CPendingCaches* ScopedPendingCaches() const;
  // A committed transaction's records: the caches they touch are emptied and read again.
  void PublishPending(const CPendingCaches& pending) noexcept;
  // Reads the stream table without the lock and hands `use` what it read; then publishes it
  // into the cache when the cache is still empty and its generation has not moved.
  void ReadStreamTable(const std::function<void(const TStreamMap&)>& use);
  void RunCacheLoadHook(ECacheLoadStep step) const;

  mutable VCM::CCriticalSection m_lock;
  CMap<std::string, VDB::TMIMERecord> m_mimeCache KORVAN_GUARDED_BY(m_lock);
  TStreamMap m_streamCache KORVAN_GUARDED_BY(m_lock);
  VDB::TReposConfigRecord m_configCache KORVAN_GUARDED_BY(m_lock);
  // Counted up by every change of the cache, so that a load whose read began before the change
  // does not publish.
  std::uint64_t m_streamGeneration KORVAN_GUARDED_BY(m_lock) = 0;
  std::uint64_t m_configGeneration KORVAN_GUARDED_BY(m_lock) = 0;
  // The MIME cache: counted up as each load begins; a load publishes when it is the latest.
  std::uint64_t m_mimeGeneration KORVAN_GUARDED_BY(m_lock) = 0;
  std::function<void(ECacheLoadStep)> m_cacheLoadHook;

  // The trigger script with one flag per trigger function it defines (ETrigger order). A
  // trigger call holds its own reference, so a script replaced meanwhile lives until the call
  // ends; the lock guards only the exchange of the pointer.
  struct TTriggerScript;
  std::shared_ptr<TTriggerScript> GetTriggerScript() const;
  // Runs the defined function with the repository current on the thread; its text result.
  std::string CallTrigger(TTriggerScript& script, ETrigger trigger, const char* format,
                          const std::vector<std::string>& values);
  // Queues a plug-in notification of the kind with the repository name (property 1), the
  // given texts and the time.
  void QueueNotification(std::uint16_t kind,
                         const std::vector<std::pair<std::uint16_t, std::string>>& texts,
                         bool noWake);
  // The per-user step of the review-assigned trigger; `path` holds the groups being expanded.
  void FireReviewAssignedForUser(TTriggerScript* script, const VDB::TWSChangeRecord& change,
                                 const VDB::TUserRecord& user, const VDB::TIssueRecord& reviewIssue,
                                 std::vector<std::uint32_t>& path);
  // Steps shared by the accepted, rejected and failure triggers.
  void FireReviewOutcome(VDB::CTransaction* transaction, const VDB::TWSChangeRecord& change,
                         ETrigger trigger, std::uint16_t kind, const std::string& fourth);
  mutable VCM::CCriticalSection m_scriptLock;
  std::shared_ptr<TTriggerScript> m_script KORVAN_GUARDED_BY(m_scriptLock);
};

// Installs the application's repository factory: it makes CRepository objects in the server
// mode, whose review workers submit through `reviewSubmitter` (none: accepted reviews wait).
void InstallRepositoryFactory(CApplication& application,
                              IReviewSubmitter* reviewSubmitter = nullptr);

}  // namespace KORVAN::VSM
