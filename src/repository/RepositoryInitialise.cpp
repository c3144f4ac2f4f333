// CRepository: initialisation (tables, revision stores, file-type cache, worker) and the
// upgrades of databases written by older servers.
//
// Two numbers of the configuration record drive the upgrades, both 32-bit big-endian
// properties: 16 the database version (0 when absent; 3 or more belongs to a later server and
// is refused) and 17 the upgrade level (0 when absent; this server's level is 102). A database
// without a configuration record reads as version 0, level 0.
//
// Everything written to the repository database goes into one transaction R, committed only
// when every step before the worker start succeeded. S is the caller's server transaction, or
// one of our own on the application's server database (committed after the conversions of a
// version-0 database), or none.
//
// Each upgrade step walks its tables and either applies its change (server mode) or only
// answers whether there is a change to make (export mode, which refuses such a database
// rather than writing to it). The issue and review conversions of a version-0 database run in
// R and S, so that a failure undoes them in both. The statistics rebuild (below level 102)
// drops and refills its table in R after level 102 was stored there: a rebuild that fails
// fails the initialisation, and R is rolled back with the level, so that the next start
// rebuilds again.

#include <algorithm>
#include <iterator>
#include <optional>

#include "issues/CIssueConverter.h"
#include "repository/CRepository.h"
#include "repository/CReviewConverter.h"
#include "repository/PropertyValues.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "vcm/Assert.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VSM {

namespace {

constexpr std::uint16_t kPropDatabaseVersion = 16;
constexpr std::uint16_t kPropUpgradeLevel = 17;
constexpr std::uint16_t kPropRepositoryMIMEVersion = 1;  // configuration, 16-bit
constexpr std::uint16_t kPropServerMIMEVersion = 0;      // server configuration, 16-bit
constexpr std::uint16_t kPropItemChangeFlags = 3;        // project item history, 32-bit
constexpr std::uint16_t kPropMergePathPending = 0;       // merge path, 32-bit
constexpr std::uint16_t kPropSharedFolderLink = 1;       // stream component, 1 byte
constexpr std::uint32_t kStreamWideFolderId = 0xFFFFFFFF;
constexpr std::uint32_t kStreamWideListBit = 0x2000;
constexpr std::uint16_t kMergeChangePending = 1;

// The open export mode met a database that an upgrade step would change.
class ERepositoryNeedsUpgrade : public EBaseException {
 public:
  explicit ERepositoryNeedsUpgrade(std::string name) : m_name(std::move(name)) {}
  std::string GetMessageText() const override {
    return "repository '" + m_name + "' needs an upgrade; open it with the server first";
  }

 private:
  std::string m_name;
};

}  // namespace

// ---- item history flags ---------------------------------------------------------------------

std::uint32_t CRepository::RecomputeItemHistoryFlags(VDB::TStreamDataHistoryRecord& record) {
  const std::uint32_t stored = GetUInt32Or0(record.Props, kPropItemChangeFlags);
  std::uint32_t flags = (stored & 0x400) != 0 ? (stored | 0x10) : (stored & ~0x10u);
  if ((stored & 0x100) != 0) {
    if (record.Type == 6) record.Type = 0;
    flags &= ~0x100u;
  }
  if (HasByteFlag(record.Props, 0)) flags |= 0x800;
  if (HasByteFlag(record.Props, 1)) flags |= 0x200;
  if (HasByteFlag(record.Props, 2)) flags |= 0x1000;
  if (record.Type < 5) flags |= 0x400;
  if (record.StreamID != 0) flags |= 0x1;
  if (record.CreateFromID != 0) flags |= 0x2;
  if (record.ParentID != 0) flags |= 0x800;
  if (!record.Name.empty()) flags |= 0x4;
  if (!record.Description.empty()) flags |= 0x8;
  if (record.ProjectID != 0) flags |= 0x800;
  if (record.VersionID != 0) flags |= 0x800;
  if (record.IsActive != 0) flags |= 0x200;
  if (record.CreateNewStream != 0) flags |= 0x20;
  if (record.OwnerID != 0) flags |= 0x1000;
  if (record.Priority != 0) flags |= 0x40;
  if (record.State != 0) flags |= 0x80;
  if (record.ChangeRef != 0 && (flags & 0xC000) == 0) flags |= 0x2000;
  return flags;
}

// ---- Initialise -----------------------------------------------------------------------------

bool CRepository::Initialise(VDB::CTransaction* serverTransaction) {
  if (m_database == nullptr) return false;  // OpenDatabase failed and reported why
  const bool exporting = m_openMode == EOpenMode::kExport;
  std::optional<VDB::CTransaction> ownServerTransaction;
  std::optional<VDB::CTransaction> transaction;
  try {
    VDB::CTransaction* server = serverTransaction;
    if (server == nullptr && m_application.GetDatabase() != nullptr) {
      ownServerTransaction.emplace(*m_application.GetDatabase(),
                                   VDB::CTransaction::kDefaultTimeoutMs);
      server = &*ownServerTransaction;
    }
    transaction.emplace(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CTransaction& r = *transaction;

    OpenFirstTableGroup(r);
    SetCacheModes();

    // Version and level of the database.
    VDB::TReposConfigRecord config;
    bool hasConfig = false;
    {
      VDB::CIterator iterator(m_configTable.get(), 0, &r);
      hasConfig = iterator.GetFirst(config, !exporting);
      if (hasConfig) {
        const std::uint32_t version = GetUInt32Or0(config.Props, kPropDatabaseVersion);
        if (version >= kRefusedDatabaseVersion) {
          ReportEvent(Event::E0395, GetName());
          return false;  // R and an own S end uncommitted
        }
        // A later server's level stays: only a lower one is raised.
        if (!exporting && GetUInt32Or0(config.Props, kPropUpgradeLevel) < kCurrentUpgradeLevel) {
          VDB::TReposConfigRecord upgraded = config;
          upgraded.Props.SetUInt32(kPropUpgradeLevel, kCurrentUpgradeLevel);
          iterator.Update(upgraded);
        }
      }
    }
    const std::uint32_t version = hasConfig ? GetUInt32Or0(config.Props, kPropDatabaseVersion) : 0;
    const std::uint32_t level = hasConfig ? GetUInt32Or0(config.Props, kPropUpgradeLevel) : 0;

    // The upgrade steps apply their changes, or in the export mode refuse a database that one
    // of them would change.
    const bool apply = !exporting;
    bool changes = false;
    if (level < 2) changes |= UpgradeFolderPermissions(r, apply);
    if (level < 3) changes |= UpgradeItemHistoryFlags(r, apply);
    if (level < 100) changes |= CreateStreamXRefs(r, apply);
    if (level < 101) changes |= RecountMergePathPending(r, apply);
    if (version < 1) {
      changes |= MigrateClientTable(r, apply);
      changes |= DropOldLockTables(r, apply);
      if (server != nullptr) changes |= MoveMIMETypesToServer(r, *server, config, apply);
    }
    if (exporting && changes) throw ERepositoryNeedsUpgrade(GetName());

    VDB::CTable* const secondGroup[] = {m_clientIdentityTable.get(), m_streamComponentTable.get(),
                                        m_annotateLCSTable.get(), m_streamDataStatsChildView.get(),
                                        m_streamDataStatsTable.get()};
    for (VDB::CTable* table : secondGroup) table->Open({}, &r);

    if (level < kCurrentUpgradeLevel && !RebuildStatisticsOfOldDatabase(r)) return false;
    LoadMIMECache(&r, server);
    OpenRevisionStores(r);

    if (version < 1) {
      if (!ConvertIssuesOfOldDatabase(r, server) || !ConvertReviewsOfOldDatabase(r)) return false;
      if (ownServerTransaction) ownServerTransaction->Commit();
    }
    if (version < 2 && BreakSharedFolderLinks(r, apply) && exporting)
      throw ERepositoryNeedsUpgrade(GetName());

    m_wsChangeTable->Open({}, &r);
    m_wsChangeItemTable->Open({}, &r);
    // The export mode writes nothing: what it read ends with a roll-back.
    if (exporting)
      r.Abort();
    else
      r.Commit();
  } catch (const EBaseException& error) {
    // R and an own S end uncommitted, which aborts them.
    if (IsLeftToCaller(error)) throw;
    ReportEvent(Event::E0052, error.GetMessageText());
    return false;
  }
  if (exporting) {
    m_initialised.store(true, std::memory_order_release);
    return true;
  }
  // A stored trigger script guards submits from the first request on; one that does not load
  // is reported and the repository opens without it.
  if (m_application.IsPythonEnabled()) LoadStoredScript();
  // After the commit: a worker that cannot start leaves the tables open and usable.
  const bool started = StartWorkerIfEnabled();
  // Open only now, with its script and worker: a request that finds it open uses both.
  m_initialised.store(true, std::memory_order_release);
  return started;
}

bool CRepository::StartWorkerIfEnabled() {
  // The policy resolution takes the application's lock itself.
  const bool enabled =
      m_application.ResolvePolicyFlag(Policy::kReviewsEnabled, VDB::TUserRecord(), GetId(), 0);
  return !enabled || StartWorker();
}

void CRepository::OpenFirstTableGroup(VDB::CTransaction& transaction) {
  // Member order, less the tables opened at other steps; the two stream views go last.
  const VDB::CTable* const elsewhere[] = {
      m_folderPermissionsTable.get(),  m_streamViewTable.get(),   m_streamDataHistViewTable.get(),
      m_wsChangeTable.get(),           m_wsChangeItemTable.get(), m_clientIdentityTable.get(),
      m_streamComponentTable.get(),    m_annotateLCSTable.get(),  m_streamDataStatsTable.get(),
      m_streamDataStatsChildView.get()};
  for (VDB::CTable* table : GetTables()) {
    if (std::find(std::begin(elsewhere), std::end(elsewhere), table) != std::end(elsewhere))
      continue;
    // The second issue file table holds the task attachments' records.
    table->Open(table == m_taskFileTable.get() ? "task_files" : std::string_view(), &transaction);
  }
  m_streamViewTable->Open({}, &transaction);
  m_streamDataHistViewTable->Open({}, &transaction);
}

void CRepository::SetCacheModes() {
  // 1: records cached by primary key; 3: also loaded whole on a lookup outside a transaction.
  const std::pair<VDB::CTable*, std::uint32_t> modes[] = {
      {m_fileTable.get(), 1},     {m_fileRevTable.get(), 1},    {m_filePermissionsTable.get(), 3},
      {m_folderTable.get(), 1},   {m_folderRevTable.get(), 1},  {m_issueTable.get(), 1},
      {m_changeTable.get(), 1},   {m_streamDataTable.get(), 1}, {m_streamTable.get(), 1},
      {m_mergePathTable.get(), 1}};
  for (const auto& [table, mode] : modes)
    if (table->GetPeer() != nullptr) table->GetPeer()->SetCacheMode(mode);
}

void CRepository::OpenRevisionStores(VDB::CTransaction& transaction) {
  for (std::int32_t i = 0; i < kStoreCount; ++i) {
    VDB::CBinaryTable& store = *m_revisionStores[i];
    if (store.IsOpen()) continue;
    // A store that cannot be opened stays closed, unreported: reads of it fail and report
    // later. Its failed open leaves no peer behind.
    try {
      store.Open(RevisionStoreNames()[i], &transaction);
    } catch (const VDB::EDatabaseError&) {
      VCM_ASSERT(!store.IsOpen());
    }
  }
}

bool CRepository::TableExists(VDB::CTable& table, VDB::CTransaction& transaction) {
  std::unique_ptr<VDB::CTablePeer> peer(table.GetDatabase().CreateTablePeer(table));
  return peer != nullptr && peer->Exists(&transaction, {});
}

// ---- level steps ----------------------------------------------------------------------------

bool CRepository::UpgradeFolderPermissions(VDB::CTransaction& transaction, bool apply) {
  bool changes = false;
  VDB::CIterator iterator(m_folderPermissionsTable.get(), 0, &transaction);
  VDB::TFolderPermissionsRecord record;
  for (bool found = iterator.GetFirst(record, apply); found;
       found = iterator.GetNext(record, apply)) {
    if (record.FolderID != kStreamWideFolderId) continue;
    bool changed = false;
    for (std::int32_t i = 0; i < record.AccessPermissions.GetCount(); ++i) {
      if ((record.AccessPermissions[i] & kStreamWideListBit) == 0) {
        record.AccessPermissions[i] |= kStreamWideListBit;
        changed = true;
      }
    }
    if (!changed) continue;
    if (!apply) return true;
    iterator.Update(record);
    changes = true;
  }
  return changes;
}

bool CRepository::UpgradeItemHistoryFlags(VDB::CTransaction& transaction, bool apply) {
  bool changes = false;
  VDB::CIterator iterator(m_streamDataHistoryTable.get(), 0, &transaction);
  VDB::TStreamDataHistoryRecord record;
  for (bool found = iterator.GetFirst(record, apply); found;
       found = iterator.GetNext(record, apply)) {
    const std::uint32_t flags = RecomputeItemHistoryFlags(record);
    if (flags == GetUInt32Or0(record.Props, kPropItemChangeFlags)) continue;
    if (!apply) return true;
    record.Props.SetUInt32(kPropItemChangeFlags, flags);
    iterator.Update(record);
    changes = true;
  }
  return changes;
}

bool CRepository::CreateStreamXRefs(VDB::CTransaction& transaction, bool apply) {
  bool changes = false;
  VDB::CIterator items(m_streamDataTable.get(), 0, &transaction);
  VDB::CIterator xrefs(m_streamXRefTable.get(), VDB::CStreamXRefTable::kIndexStreamDataID,
                       &transaction);
  VDB::TStreamDataRecord item;
  for (bool found = items.GetFirst(item); found; found = items.GetNext(item)) {
    if (item.StreamID == 0) continue;
    VDB::TStreamXRefRecord xref;
    xref.StreamDataID = item.ID;
    if (xrefs.GetEqual(xref)) continue;
    if (!apply) return true;
    xref = VDB::TStreamXRefRecord();
    xref.StreamDataID = item.ID;
    xref.StreamID = item.StreamID;
    xrefs.Add(xref);
    changes = true;
  }
  return changes;
}

bool CRepository::RecountMergePathPending(VDB::CTransaction& transaction, bool apply) {
  bool changes = false;
  VDB::CIterator paths(m_mergePathTable.get(), 0, &transaction);
  VDB::TMergePathRecord path;
  for (bool found = paths.GetFirst(path, apply); found; found = paths.GetNext(path, apply)) {
    VDB::CIterator changesOfPath(m_mergePathChangeTable.get(),
                                 VDB::CMergePathChangeTable::kIndexSrcDstChange, &transaction);
    VDB::TMergePathChangeRecord key;
    key.SrcStreamID = path.SrcStreamID;
    key.DstStreamID = path.DstStreamID;
    changesOfPath.SetKeyFilter(key, 2, VDB::KeyFilterMode::Prefix);
    std::uint32_t pending = 0;
    VDB::TMergePathChangeRecord change;
    for (bool more = changesOfPath.GetFirst(change); more; more = changesOfPath.GetNext(change))
      if (change.State == kMergeChangePending) ++pending;
    if (pending == GetUInt32Or0(path.Props, kPropMergePathPending)) continue;
    if (!apply) return true;
    path.Props.SetUInt32(kPropMergePathPending, pending);
    paths.Update(path);
    changes = true;
  }
  return changes;
}

bool CRepository::RebuildStatisticsOfOldDatabase(VDB::CTransaction& transaction) {
  if (m_openMode != EOpenMode::kExport) return RebuildStreamDataStats(transaction);
  // The rebuild of an empty history leaves an empty table: a database with neither needs no
  // change. Otherwise the exporter, which writes nothing, refuses it.
  VDB::CIterator history(m_streamDataHistoryTable.get(), 0, &transaction);
  VDB::TStreamDataHistoryRecord entry;
  VDB::CIterator rows(m_streamDataStatsTable.get(), 0, &transaction);
  VDB::TStreamDataStatsRecord row;
  if (history.GetFirst(entry) || rows.GetFirst(row))
    throw ERepositoryNeedsUpgrade(GetName());
  return true;
}

// ---- version steps --------------------------------------------------------------------------

bool CRepository::MigrateClientTable(VDB::CTransaction& transaction, bool apply) {
  VDB::CClientTable clients(*m_database);
  if (!TableExists(clients, transaction)) return false;
  if (!apply) return true;
  clients.Open({}, &transaction);
  VDB::CClientIdentityTable identities(*m_database);
  identities.Open({}, &transaction, true);
  std::uint32_t lastId = 0;
  {
    VDB::CIterator from(&clients, 0, &transaction);
    VDB::CIterator to(&identities, 0, &transaction);
    VDB::TClientRecord client;
    for (bool found = from.GetFirst(client); found; found = from.GetNext(client)) {
      lastId = client.ID;
      VDB::TClientIdentityRecord identity;
      identity.ID = client.ID;
      if (to.GetEqual(identity)) continue;
      identity = VDB::TClientIdentityRecord();
      identity.ID = client.ID;
      identity.HostName = client.ClientName;
      identity.UserName = client.UserName;
      identity.UserID = client.UserID;
      to.Add(identity);
    }
  }
  identities.GetPeer()->SetNextAutoIncValue(&transaction, lastId);
  clients.GetPeer()->Drop(&transaction);
  return true;
}

bool CRepository::DropOldLockTables(VDB::CTransaction& transaction, bool apply) {
  VDB::CLockTable locks2(*m_database);
  VDB::CLockTableV1 locks(*m_database);
  bool changes = false;
  VDB::CTable* const tables[] = {&locks2, &locks};
  for (VDB::CTable* table : tables) {
    if (!TableExists(*table, transaction)) continue;
    changes = true;
    if (!apply) break;
    if (table->Open({}, &transaction)) table->GetPeer()->Drop(&transaction);
  }
  return changes;
}

bool CRepository::MoveMIMETypesToServer(VDB::CTransaction& transaction,
                                        VDB::CTransaction& serverTransaction,
                                        const VDB::TReposConfigRecord& config, bool apply) {
  std::uint16_t repositoryVersion = 0;
  if (!config.Props.GetUInt16(kPropRepositoryMIMEVersion, repositoryVersion) ||
      repositoryVersion == 0 || m_application.GetServerConfigTable() == nullptr)
    return false;
  VDB::CIterator serverConfigs(m_application.GetServerConfigTable(), 0, &serverTransaction);
  VDB::TServerConfigRecord serverConfig;
  if (!serverConfigs.GetFirst(serverConfig, apply)) return false;
  if (!apply) return true;

  VDB::CIterator own(m_mimeTable.get(), 0, &transaction);
  VDB::CIterator shared(m_application.GetMIMETable(), 0, &serverTransaction);
  VDB::TMIMERecord record;
  for (bool found = own.GetFirst(record, true); found; found = own.GetNext(record, true)) {
    VDB::TMIMERecord serverRecord;
    serverRecord.Type = record.Type;
    if (shared.GetEqual(serverRecord) && serverRecord.Type == record.Type) {
      if (serverRecord.IsEqual(record)) own.Delete(record);
      continue;  // a differing repository record stays
    }
    VDB::TMIMERecord moved = record;
    shared.Add(moved);
    own.Delete(record);
  }

  std::uint16_t serverVersion = 0;
  serverConfig.Props.GetUInt16(kPropServerMIMEVersion, serverVersion);
  serverConfig.Props.SetUInt16(
      kPropServerMIMEVersion,
      static_cast<std::uint16_t>(std::max(serverVersion, repositoryVersion) + 1));
  serverConfigs.Update(serverConfig);

  VDB::CIterator configs(m_configTable.get(), 0, &transaction);
  VDB::TReposConfigRecord current;
  if (configs.GetFirst(current, true)) {
    current.Props.SetUInt16(kPropRepositoryMIMEVersion, 0);
    configs.Update(current);
  }
  return true;
}

bool CRepository::ConvertIssuesOfOldDatabase(VDB::CTransaction& transaction,
                                             VDB::CTransaction* serverTransaction) {
  // A version-0 database with its own issue types needs the issue migration; the exporter
  // does not write and refuses it.
  VDB::CIssueTypeTable issueTypes(*m_database);
  if (!TableExists(issueTypes, transaction) || serverTransaction == nullptr ||
      m_application.GetDatabase() == nullptr)
    return true;
  bool migrated = false;
  if (m_openMode != EOpenMode::kExport) {
    try {
      migrated = VSO::CIssueConverter::MigrateIssues(*m_database, transaction,
                                                     *serverTransaction, m_application);
    } catch (const EBaseException&) {
      ReportEvent(Event::E0274);
      throw;  // the initialisation reports the cause and discards both transactions
    }
  }
  if (!migrated) ReportEvent(Event::E0274);
  return migrated;
}

bool CRepository::ConvertReviewsOfOldDatabase(VDB::CTransaction& transaction) {
  VDB::CPreChangeItemTable preChangeItems(*m_database);
  if (!TableExists(preChangeItems, transaction)) return true;
  if (m_openMode == EOpenMode::kExport) throw ERepositoryNeedsUpgrade(GetName());
  bool converted = false;
  try {
    converted = VDB::CReviewConverter(transaction, *m_database).Run();
  } catch (const EBaseException&) {
    ReportEvent(Event::E0350);
    throw;  // the initialisation reports the cause and discards both transactions
  }
  if (!converted) ReportEvent(Event::E0350);
  return converted;
}

bool CRepository::BreakSharedFolderLinks(VDB::CTransaction& transaction, bool apply) {
  bool changes = false;
  VDB::CIterator iterator(m_streamComponentTable.get(), 0, &transaction);
  VDB::TStreamComponentRecord record;
  for (bool found = iterator.GetFirst(record, apply); found;
       found = iterator.GetNext(record, apply)) {
    if (!HasByteFlag(record.Props, kPropSharedFolderLink)) continue;
    if (!apply) return true;
    iterator.Delete(record);
    changes = true;
  }
  if (changes) ReportEvent(Event::I0030, GetName());
  return changes;
}

}  // namespace KORVAN::VSM
