// CRepository: the stream, configuration and file-type caches, the revision-store option query
// and the exclusion of paths through a stream's own policy set.
//
// The repository lock guards the caches only; it is never held while a table is read. A load
// notes the cache's generation, reads the table with no lock held, and publishes what it read
// under the lock only when the generation is still the one noted: a change or clear of the cache
// during the read (a commit's invalidation) means the read may have seen the table before that
// commit. The caller gets what it read either way, which was the table's state while its call
// ran. Concurrent first uses may each read the table; one of them publishes. Callers get copies,
// never references into a cache. Reads of the caches' tables run without a transaction.
//
// Records written in a transaction stay in its layer (CPendingCaches, owned by the transaction)
// until it commits, seen only under a CTransactionScope of that transaction; the commit
// publishes the layer by emptying the caches it touched, so the next reader loads the committed
// table. Emptying instead of storing the records keeps two commits that publish out of order
// from leaving the older record in the cache.

#include <map>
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

// The innermost transaction scope of this thread (any repository); each links to the one
// outside it.
thread_local CRepository::CTransactionScope* t_innermostScope = nullptr;

}  // namespace

// ---- a transaction's records before its commit ----------------------------------------------

class CRepository::CPendingCaches final : public VDB::CTransactionLayer {
 public:
  explicit CPendingCaches(CRepository& repository) : m_repository(repository) {}
  void Publish() noexcept override { m_repository.PublishPending(*this); }

  std::map<std::uint32_t, VDB::TStreamRecord> Streams;
  std::optional<VDB::TReposConfigRecord> Config;

 private:
  CRepository& m_repository;
};

CRepository::CTransactionScope::CTransactionScope(CRepository& repository,
                                                  VDB::CTransaction& transaction)
    : m_repository(repository), m_transaction(transaction), m_outer(t_innermostScope) {
  t_innermostScope = this;
}

CRepository::CTransactionScope::~CTransactionScope() {
  VCM_ASSERT(t_innermostScope == this);  // scopes end in the reverse order of their making
  t_innermostScope = m_outer;
}

CRepository::CPendingCaches& CRepository::PendingCachesOf(VDB::CTransaction& transaction) {
  if (auto* layer = transaction.FindLayer(this)) return static_cast<CPendingCaches&>(*layer);
  return static_cast<CPendingCaches&>(
      transaction.AddLayer(this, std::make_unique<CPendingCaches>(*this)));
}

const CRepository::CPendingCaches* CRepository::ScopedPendingCaches() const {
  for (const CTransactionScope* scope = t_innermostScope; scope != nullptr;
       scope = scope->m_outer) {
    if (&scope->m_repository != this) continue;
    return static_cast<const CPendingCaches*>(scope->m_transaction.FindLayer(this));
  }
  return nullptr;
}

void CRepository::PublishPending(const CPendingCaches& pending) noexcept {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!pending.Streams.empty()) {
    m_streamCache.RemoveAll();
    ++m_streamGeneration;
  }
  if (pending.Config) {
    m_configCache.ID = 0;
    ++m_configGeneration;
  }
}

void CRepository::RunCacheLoadHook(ECacheLoadStep step) const {
  if (m_cacheLoadHook) m_cacheLoadHook(step);
}

// ---- stream cache ---------------------------------------------------------------------------

void CRepository::ReadStreamTable(const std::function<void(const TStreamMap&)>& use) {
  TStreamMap loaded;
  std::uint64_t generation = 0;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    generation = m_streamGeneration;
  }
  if (m_streamTable != nullptr) {
    RunCacheLoadHook(ECacheLoadStep::kReading);
    VDB::CIterator iterator(m_streamTable.get(), VDB::CStreamTable::kIndexID);
    VDB::TStreamRecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      loaded.SetAt(record.ID, record);
    iterator.Close();
    RunCacheLoadHook(ECacheLoadStep::kRead);
  }
  use(loaded);
  VCM::CCriticalSectionGuard guard(m_lock);
  if (generation == m_streamGeneration && m_streamCache.IsEmpty())
    m_streamCache = std::move(loaded);
}

std::uint32_t CRepository::LoadStreamCache() {
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (!m_streamCache.IsEmpty()) return 1;
  }
  std::uint32_t result = 0;
  ReadStreamTable([&](const TStreamMap& loaded) { result = loaded.IsEmpty() ? 0 : 1; });
  return result;
}

void CRepository::GetNextCachedStream(std::uint32_t& cursor, VDB::TStreamRecord& record) {
  // A cursor of 0 here (an empty table, or a caller's 0) is outside the entries and throws.
  const auto step = [&](const TStreamMap& streams) {
    POSITION position = static_cast<POSITION>(cursor);
    std::uint32_t key = 0;
    streams.GetNextAssoc(position, key, record);
    cursor = static_cast<std::uint32_t>(position);
  };
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (!m_streamCache.IsEmpty()) return step(m_streamCache);
  }
  // Emptied since the walk began (or never loaded): it starts again at the first entry of
  // what the load reads.
  ReadStreamTable([&](const TStreamMap& loaded) {
    cursor = loaded.IsEmpty() ? 0 : 1;
    step(loaded);
  });
}

bool CRepository::FindStream(std::uint32_t streamId, VDB::TStreamRecord& record) {
  if (const CPendingCaches* pending = ScopedPendingCaches()) {
    const auto written = pending->Streams.find(streamId);
    if (written != pending->Streams.end()) {
      record = written->second;
      return true;
    }
  }
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (!m_streamCache.IsEmpty()) return m_streamCache.Lookup(streamId, record);
  }
  bool found = false;
  ReadStreamTable([&](const TStreamMap& loaded) { found = loaded.Lookup(streamId, record); });
  return found;
}

void CRepository::UpdateCachedStream(const VDB::TStreamRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_streamCache.IsEmpty()) m_streamCache.SetAt(record.ID, record);
  ++m_streamGeneration;
}

void CRepository::UpdateCachedStream(const VDB::TStreamRecord& record,
                                     VDB::CTransaction& transaction) {
  PendingCachesOf(transaction).Streams[record.ID] = record;
}

void CRepository::ClearStreamCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_streamCache.RemoveAll();
  ++m_streamGeneration;
}

// ---- configuration cache --------------------------------------------------------------------

void CRepository::GetConfigRecord(VDB::TReposConfigRecord& record) {
  if (const CPendingCaches* pending = ScopedPendingCaches(); pending && pending->Config) {
    record = *pending->Config;
    return;
  }
  std::uint64_t generation = 0;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (m_configCache.ID != 0 || m_configTable == nullptr) {
      record = m_configCache;
      return;
    }
    generation = m_configGeneration;
  }
  // Not loaded: read outside the lock. A table without a record answers a record with ID 0,
  // and the next call reads again.
  VDB::TReposConfigRecord loaded;
  RunCacheLoadHook(ECacheLoadStep::kReading);
  {
    VDB::CIterator iterator(m_configTable.get(), 0);
    if (!iterator.GetFirst(loaded)) loaded = VDB::TReposConfigRecord();
  }
  RunCacheLoadHook(ECacheLoadStep::kRead);
  record = loaded;
  VCM::CCriticalSectionGuard guard(m_lock);
  if (loaded.ID != 0 && generation == m_configGeneration && m_configCache.ID == 0)
    m_configCache = std::move(loaded);
}

void CRepository::SetConfigRecord(const VDB::TReposConfigRecord& record) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_configCache = record;
  ++m_configGeneration;
}

void CRepository::SetConfigRecord(const VDB::TReposConfigRecord& record,
                                  VDB::CTransaction& transaction) {
  PendingCachesOf(transaction).Config = record;
}

void CRepository::ClearConfigCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_configCache.ID = 0;
  ++m_configGeneration;
}

// ---- file-type cache ------------------------------------------------------------------------

void CRepository::LoadMIMECache(VDB::CTransaction* transaction,
                                VDB::CTransaction* serverTransaction) {
  std::uint64_t generation = 0;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    generation = ++m_mimeGeneration;
  }
  CMap<std::string, VDB::TMIMERecord> loaded;
  // Server records first: a repository record of the same Type replaces one.
  const std::pair<VDB::CTable*, VDB::CTransaction*> sources[] = {
      {m_application.GetMIMETable(), serverTransaction}, {m_mimeTable.get(), transaction}};
  for (const auto& [table, in] : sources) {
    if (table == nullptr || !table->IsOpen()) continue;
    VDB::CIterator iterator(table, 0, in);
    VDB::TMIMERecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      loaded.SetAt(record.Type, record);
  }
  VCM::CCriticalSectionGuard guard(m_lock);
  // A load begun later read the tables later: its result stands.
  if (generation == m_mimeGeneration) m_mimeCache = std::move(loaded);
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
    set.Repos = GetId();
    set.Stream = stream.ID;
    set.User = 0;
    // The stream's set is read with its lock and updated, or made whole and added: a record
    // added through the iterator holds no lock of it, so it is never updated after.
    const bool stored = iterator.GetEqual(set, true);
    if (!stored) {
      set = VDB::TPolicySetRecord();
      set.Repos = GetId();
      set.Stream = stream.ID;
      set.Name = stream.Name + " Policies";
    }
    const auto policy = static_cast<std::uint16_t>(Policy::kIgnoreFilePaths);
    std::string paths;
    set.PolicySet.GetString(policy, paths);
    const std::string text = path.GetPath(true);
    paths = paths.empty() ? text : paths + ";" + text;
    set.PolicySet.SetString(policy, paths);
    if (stored)
      iterator.Update(set);
    else
      iterator.Add(set);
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
