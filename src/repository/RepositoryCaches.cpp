// CRepository: the stream, configuration and file-type caches, the revision-store option query
// and the exclusion of paths through a stream's own policy set.
//
// Every cache operation holds the repository lock for its whole duration, a load from the
// database included, so that concurrent first uses load once. Callers get copies, never
// references into a cache. Reads of the caches' tables run without a transaction.

#include <optional>
#include <utility>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CFilePath.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM {

namespace {

// Option bit of new file revisions: the full text uses the shared-fragment layout.
constexpr std::uint32_t kFragmentRevisionOption = 0x100;

}  // namespace

// ---- stream cache ---------------------------------------------------------------------------

std::uint32_t CRepository::LoadStreamCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_streamCache.IsEmpty() && m_streamTable != nullptr) {
    VDB::CIterator iterator(m_streamTable.get(), VDB::CStreamTable::kIndexID);
    VDB::TStreamRecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      m_streamCache.SetAt(record.ID, record);
  }
  return m_streamCache.IsEmpty() ? 0 : 1;
}

void CRepository::GetNextCachedStream(std::uint32_t& cursor, VDB::TStreamRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);  // recursive: LoadStreamCache takes it again
  if (m_streamCache.IsEmpty()) cursor = LoadStreamCache();
  // A cursor of 0 here (an empty table, or a caller's 0) is outside the entries and throws.
  POSITION position = static_cast<POSITION>(cursor);
  std::uint32_t key = 0;
  m_streamCache.GetNextAssoc(position, key, record);
  cursor = static_cast<std::uint32_t>(position);
}

bool CRepository::FindStream(std::uint32_t streamId, VDB::TStreamRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_streamCache.IsEmpty()) LoadStreamCache();
  return m_streamCache.Lookup(streamId, record);
}

void CRepository::UpdateCachedStream(const VDB::TStreamRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_streamCache.IsEmpty()) m_streamCache.SetAt(record.ID, record);
}

void CRepository::ClearStreamCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_streamCache.RemoveAll();
}

// ---- configuration cache --------------------------------------------------------------------

void CRepository::GetConfigRecord(VDB::TReposConfigRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_configCache.ID == 0 && m_configTable != nullptr) {
    VDB::CIterator iterator(m_configTable.get(), 0);
    VDB::TReposConfigRecord loaded;
    if (iterator.GetFirst(loaded)) m_configCache = loaded;
  }
  record = m_configCache;
}

void CRepository::SetConfigRecord(const VDB::TReposConfigRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_configCache = record;
}

void CRepository::ClearConfigCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_configCache.ID = 0;
}

// ---- file-type cache ------------------------------------------------------------------------

void CRepository::LoadMIMECache(VDB::CTransaction* transaction,
                                VDB::CTransaction* serverTransaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_mimeCache.RemoveAll();
  // Server records first: a repository record of the same Type replaces one.
  const std::pair<VDB::CTable*, VDB::CTransaction*> sources[] = {
      {m_application.GetMIMETable(), serverTransaction}, {m_mimeTable.get(), transaction}};
  for (const auto& [table, in] : sources) {
    if (table == nullptr || !table->IsOpen()) continue;
    VDB::CIterator iterator(table, 0, in);
    VDB::TMIMERecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      m_mimeCache.SetAt(record.Type, record);
  }
}

// ---- revision-store options -----------------------------------------------------------------

std::uint32_t CRepository::GetRevisionStoreOptions() const {
  // The application keeps no compatible-binaries setting of its own: a back end opened for
  // compatible binaries reports no fragments, which gives 0 here as well.
  const VDB::CBinaryTable* store = GetRevisionTable();
  if (store == nullptr || store->GetPeer() == nullptr) return 0;
  return store->GetPeer()->HasFragments() ? kFragmentRevisionOption : 0;
}

// ---- path exclusion -------------------------------------------------------------------------

std::uint8_t CRepository::ExcludePathInStream(const VDB::TStreamRecord& stream,
                                              const VCM::CFilePath& path) {
  VDB::CDatabase* serverDatabase = m_application.GetDatabase();
  VCM_ASSERT(serverDatabase != nullptr);  // a running server or exporter has its database
  std::optional<VDB::CTransaction> transaction;
  try {
    transaction.emplace(*serverDatabase, VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator iterator(m_application.GetPolicySetTable(),
                            VDB::CPolicySetTable::kIndexReposStreamUser, &*transaction);
    VDB::TPolicySetRecord set;
    set.Repos = m_record.ID;
    set.Stream = stream.ID;
    set.User = 0;
    if (!iterator.GetEqual(set, true)) {
      set = VDB::TPolicySetRecord();
      set.Repos = m_record.ID;
      set.Stream = stream.ID;
      set.Name = stream.Name + " Policies";
      iterator.Add(set);
    }
    const auto policy = static_cast<std::uint16_t>(Policy::kIgnoreFilePaths);
    std::string paths;
    set.PolicySet.GetString(policy, paths);
    const std::string text = path.GetPath(true);
    paths = paths.empty() ? text : paths + ";" + text;
    set.PolicySet.SetString(policy, paths);
    iterator.Update(set);
    iterator.Close();
    transaction->Commit();
    m_application.InvalidatePolicySets();
    return 0;
  } catch (const EBaseException& error) {
    std::string joined;
    for (std::uint32_t i = 0; i < path.GetCount(); ++i)
      joined += (i == 0 ? "" : "\\") + path.GetComponent(i);
    ReportEvent(Event::E0558, joined, stream.Name, error.GetMessageText());
    return 1;  // the transaction ends uncommitted, which aborts it
  }
}

}  // namespace KORVAN::VSM
