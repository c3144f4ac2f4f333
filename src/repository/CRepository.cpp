// CRepository: construction, destruction, accessors and event reporting.

#include "repository/CRepository.h"

#include "repository/CReviewWorkerThread.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CPythonScript.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VSM {

// Holds a repository's identity, its table objects and its background review worker, and controls
// the order in which they come and go. Table objects are built on an existing database object and
// refer to it, so teardown runs backwards: worker, connection, tables, database, script. The id,
// record and names are read under one mutex, which event reporting also takes to obtain the id. A
// factory installed in the application produces repositories in server mode; opening them and
// starting the worker are separate steps.
const std::array<const char*, CRepository::kStoreCount>& CRepository::RevisionStoreNames() {
  // Initialised once, on first use, so the returned reference stays valid for later callers.
  // Raising kStoreCount without adding a name here still compiles and leaves a null pointer at the
  // end.
  static const std::array<const char*, kStoreCount> names = {
      "revision", "revdelta", "fwddelta", "issfiledata", "taskfiledata", "shelvefiledata"};
  return names;
}

CRepository::CRepository(CApplication& application, const VDB::TRepositoryRecord& record,
                         EOpenMode mode)
    : m_application(application), m_openMode(mode), m_record(record) {
  // Reads m_record, which the initialiser list has already filled. No lock is needed, because no
  // other thread can know the object yet.
  m_record.SplitName(m_repositoryName, m_databaseName);
}

CRepository::~CRepository() {
  // No new connection may find the repository while it goes.
  m_application.RemoveRepository(GetId());
  // The worker was built with references to this repository and to the review connection, so it
  // must stop before either goes. The pointer is null if StartWorker never ran or failed.
  if (m_worker) {
    m_worker->Stop();
    m_worker.reset();
  }
  m_reviewConnection.reset();
  // Peers in member order, the two stream views after the revision stores; then the table
  // objects, the database and the script.
  for (VDB::CTable* table : GetTables()) {
    // Entries are null when CreateTableObjects never ran. With all 42 present, this loop closes 40
    // and leaves the two stream views for later.
    if (table != nullptr && table != m_streamViewTable.get() &&
        table != m_streamDataHistViewTable.get())
      table->Close();
  }
  // The revision stores are not part of GetTables, so they need their own loop.
  for (auto& store : m_revisionStores)
    if (store) store->Close();
  if (m_streamViewTable) m_streamViewTable->Close();
  if (m_streamDataHistViewTable) m_streamDataHistViewTable->Close();
  // Table objects were constructed on *m_database and therefore have to be destroyed before it.
  DeleteTableObjects();
  m_database.reset();
  // The guard is a local, so it releases m_scriptLock at the end of this body, before the lock
  // member itself is destroyed.
  VCM::CCriticalSectionGuard guard(m_scriptLock);
  m_script.reset();
}

// The flag is tested first, so the pointers are looked at only once it reads true. Of the tables,
// only the change table is checked; it stands for the whole set.
bool CRepository::IsOpen() const {
  return m_initialised.load(std::memory_order_acquire) && m_database != nullptr &&
         m_changeTable != nullptr && m_changeTable->IsOpen();
}

std::uint32_t CRepository::GetId() const {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_record.ID;
}

// Changes the stored record only. The destructor passes the id current at that time to
// RemoveRepository.
void CRepository::SetId(std::uint32_t id) {
  std::lock_guard<std::mutex> guard(m_nameLock);
  m_record.ID = id;
}

// The copy is made while the lock is held, so the caller gets a consistent record that later SetId
// calls do not alter.
VDB::TRepositoryRecord CRepository::GetRecord() const {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_record;
}

std::string CRepository::GetName() const {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_repositoryName;
}

std::string CRepository::GetDatabaseName() const {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_databaseName;
}

// With repository name "main" and an empty database name the result is "main"; with database name
// "main_db" it is "main_db". Both members are read directly under one lock, since calling GetName
// here would lock the same non-recursive mutex twice.
std::string CRepository::GetEffectiveDatabaseName() const {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_databaseName.empty() ? m_repositoryName : m_databaseName;
}

// Must not be called with m_nameLock held, because GetId locks it.
void CRepository::ReportEvent(TEventRow row, std::string_view p1, std::string_view p2,
                              std::string_view p3, std::string_view p4) {
  m_application.ReportEvent(0, GetId(), 0, row, p1, p2, p3, p4);
}

// The pointers are non-owning and become invalid after DeleteTableObjects. A new table has to be
// added here as well as in the create and delete methods, or the destructor will not close it; the
// array size must grow with it.
std::array<VDB::CTable*, 42> CRepository::GetTables() const {
  return {m_changeTable.get(),
          m_changeItemTable.get(),
          m_changeItemFileIDView.get(),
          m_folderTable.get(),
          m_folderRevTable.get(),
          m_folderPermissionsTable.get(),
          m_fileTable.get(),
          m_fileRevTable.get(),
          m_filePermissionsTable.get(),
          m_configTable.get(),
          m_streamTable.get(),
          m_streamViewTable.get(),
          m_streamDataTable.get(),
          m_streamDataHistoryTable.get(),
          m_streamDataHistViewTable.get(),
          m_streamXRefTable.get(),
          m_taskPluginXRefTable.get(),
          m_issueTable.get(),
          m_issueHistoryTable.get(),
          m_issueViewTable.get(),
          m_issueFileTable.get(),
          m_taskFileTable.get(),
          m_issuePermissionTable.get(),
          m_issueTypeReposTable.get(),
          m_issueChildTable.get(),
          m_mimeTable.get(),
          m_scriptTable.get(),
          m_reportTable.get(),
          m_reportPermissionsTable.get(),
          m_mergePathTable.get(),
          m_mergePathChangeTable.get(),
          m_issueViewPermissionsTable.get(),
          m_changeXRefTable.get(),
          m_issueXRefTable.get(),
          m_wsChangeTable.get(),
          m_wsChangeItemTable.get(),
          m_wsChangeItemActionTable.get(),
          m_clientIdentityTable.get(),
          m_streamComponentTable.get(),
          m_annotateLCSTable.get(),
          m_streamDataStatsTable.get(),
          m_streamDataStatsChildView.get()};
}

// Needs m_database to be set, as it is dereferenced at once. Running it again replaces every
// object, so pointers taken earlier from GetTables would dangle.
void CRepository::CreateTableObjects() {
  VDB::CDatabase& db = *m_database;
  m_changeTable = std::make_unique<VDB::CChangeTable>(db);
  m_changeItemTable = std::make_unique<VDB::CChangeItemTable>(db);
  m_changeItemFileIDView = std::make_unique<VDB::CChangeItemFileIDView>(db);
  m_folderTable = std::make_unique<VDB::CFolderTable>(db);
  m_folderRevTable = std::make_unique<VDB::CFolderRevTable>(db);
  m_folderPermissionsTable = std::make_unique<VDB::CFolderPermissionsTable>(db);
  m_fileTable = std::make_unique<VDB::CFileTable>(db);
  m_fileRevTable = std::make_unique<VDB::CFileRevTable>(db);
  m_filePermissionsTable = std::make_unique<VDB::CFilePermissionsTable>(db);
  m_configTable = std::make_unique<VDB::CReposConfigTable>(db);
  m_streamTable = std::make_unique<VDB::CStreamTable>(db);
  m_streamViewTable = std::make_unique<VDB::CStreamViewTable>(db);
  m_streamDataTable = std::make_unique<VDB::CStreamDataTable>(db);
  m_streamDataHistoryTable = std::make_unique<VDB::CStreamDataHistoryTable>(db);
  m_streamDataHistViewTable = std::make_unique<VDB::CStreamDataHistViewTable>(db);
  m_streamXRefTable = std::make_unique<VDB::CStreamXRefTable>(db);
  m_taskPluginXRefTable = std::make_unique<VDB::CTaskPluginXRefTable>(db);
  m_issueTable = std::make_unique<VDB::CIssueTable>(db);
  m_issueHistoryTable = std::make_unique<VDB::CIssueHistoryTable>(db);
  m_issueViewTable = std::make_unique<VDB::CIssueViewTable>(db);
  m_issueFileTable = std::make_unique<VDB::CIssueFileTable>(db);
  // Shares its class with m_issueFileTable but is a separate object.
  m_taskFileTable = std::make_unique<VDB::CIssueFileTable>(db);
  m_issuePermissionTable = std::make_unique<VDB::CIssuePermissionTable>(db);
  m_issueTypeReposTable = std::make_unique<VDB::CIssueTypeReposTable>(db);
  m_issueChildTable = std::make_unique<VDB::CIssueChildTable>(db);
  m_mimeTable = std::make_unique<VDB::CMIMETable>(db);
  m_scriptTable = std::make_unique<VDB::CScriptTable>(db);
  m_reportTable = std::make_unique<VDB::CReportTable>(db);
  m_reportPermissionsTable = std::make_unique<VDB::CReportPermissionsTable>(db);
  m_mergePathTable = std::make_unique<VDB::CMergePathTable>(db);
  m_mergePathChangeTable = std::make_unique<VDB::CMergePathChangeTable>(db);
  m_issueViewPermissionsTable = std::make_unique<VDB::CIssueViewPermissionsTable>(db);
  m_changeXRefTable = std::make_unique<VDB::CChangeXRefTable>(db);
  m_issueXRefTable = std::make_unique<VDB::CIssueXRefTable>(db);
  m_wsChangeTable = std::make_unique<VDB::CWSChangeTable>(db);
  m_wsChangeItemTable = std::make_unique<VDB::CWSChangeItemTable>(db);
  m_wsChangeItemActionTable = std::make_unique<VDB::CWSChangeItemActionTable>(db);
  m_clientIdentityTable = std::make_unique<VDB::CClientIdentityTable>(db);
  m_streamComponentTable = std::make_unique<VDB::CStreamComponentTable>(db);
  m_annotateLCSTable = std::make_unique<VDB::CAnnotateLCSTable>(db);
  m_streamDataStatsTable = std::make_unique<VDB::CStreamDataStatsTable>(db);
  m_streamDataStatsChildView = std::make_unique<VDB::CStreamDataStatsChildView>(db);
  for (auto& store : m_revisionStores) store = std::make_unique<VDB::CBinaryTable>(db);
}

// Destroys without calling Close, which the destructor does beforehand. Resetting an empty pointer
// does nothing, so a partly built or already cleared set is fine.
void CRepository::DeleteTableObjects() {
  m_changeTable.reset();
  m_changeItemTable.reset();
  m_changeItemFileIDView.reset();
  m_folderTable.reset();
  m_folderRevTable.reset();
  m_folderPermissionsTable.reset();
  m_fileTable.reset();
  m_fileRevTable.reset();
  m_filePermissionsTable.reset();
  m_configTable.reset();
  m_streamTable.reset();
  m_streamViewTable.reset();
  m_streamDataTable.reset();
  m_streamDataHistoryTable.reset();
  m_streamDataHistViewTable.reset();
  m_streamXRefTable.reset();
  m_taskPluginXRefTable.reset();
  m_issueTable.reset();
  m_issueHistoryTable.reset();
  m_issueViewTable.reset();
  m_issueFileTable.reset();
  m_taskFileTable.reset();
  m_issuePermissionTable.reset();
  m_issueTypeReposTable.reset();
  m_issueChildTable.reset();
  m_mimeTable.reset();
  m_scriptTable.reset();
  m_reportTable.reset();
  m_reportPermissionsTable.reset();
  m_mergePathTable.reset();
  m_mergePathChangeTable.reset();
  m_issueViewPermissionsTable.reset();
  m_changeXRefTable.reset();
  m_issueXRefTable.reset();
  m_wsChangeTable.reset();
  m_wsChangeItemTable.reset();
  m_wsChangeItemActionTable.reset();
  m_clientIdentityTable.reset();
  m_streamComponentTable.reset();
  m_annotateLCSTable.reset();
  m_streamDataStatsTable.reset();
  m_streamDataStatsChildView.reset();
  for (auto& store : m_revisionStores) store.reset();
}

bool CRepository::StartWorker() {
  m_reviewConnection =
      std::make_unique<CConnection>(m_application, nullptr, std::nullopt, "Review worker");
  // Kept in a local until Start succeeds, so m_worker is never set to a thread that failed to
  // start.
  auto worker =
      std::make_unique<CReviewWorkerThread>(*this, *m_reviewConnection, m_reviewSubmitter);
  std::error_code error;
  // A failed start is reported with the error code and text, and the connection made for the
  // worker is dropped.
  if (!worker->Start(error)) {
    ReportEvent(Event::E0333, std::to_string(error.value()), error.message());
    m_reviewConnection.reset();
    return false;
  }
  m_worker = std::move(worker);
  return true;
}

// Does nothing while no worker is running, so callers need not check whether StartWorker
// succeeded.
void CRepository::WakeWorker() {
  if (m_worker) m_worker->Wake();
}

void CRepository::ReloadFileTypes() { LoadMIMECache(nullptr, nullptr); }

// The lambda keeps a reference to the application and a raw pointer to the submitter, so both must
// outlive the installed factory.
void InstallRepositoryFactory(CApplication& application, IReviewSubmitter* reviewSubmitter) {
  application.SetRepositoryFactory(
      [&application, reviewSubmitter](const VDB::TRepositoryRecord& record) {
        auto repository =
            std::make_unique<CRepository>(application, record, CRepository::EOpenMode::kServer);
        // Set before the repository is handed out, because StartWorker passes the submitter to the
        // worker it builds.
        repository->SetReviewSubmitter(reviewSubmitter);
        // The explicit conversion makes the lambda return the interface pointer rather than one to
        // CRepository.
        return std::unique_ptr<IRepository>(std::move(repository));
      });
}

}  // namespace KORVAN::VSM
