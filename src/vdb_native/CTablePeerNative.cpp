#include "vdb_native/CTablePeerNative.h"

#include <string>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "vcm/Assert.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CStoredQueryPeer.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vcm/TextUtils.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/CBinReadPeerNative.h"
#include "vdb_native/CBinWritePeerNative.h"
#include "vdb_native/CIteratorPeerNative.h"
#include "vdb_native/NativeCatalogue.h"
#include "vdb_native/CTransactionPeerNative.h"
#include "vdb_native/Messages.h"

namespace KORVAN::VDB {

namespace {

// The name of index `index`'s B-tree.
std::string BTreeName(const std::string& table, std::int32_t index) {
  std::string name = index == 0 ? table : table + "_" + std::to_string(index);
  VCM_ASSERT(name.size() <= CTablePeerNative::kMaxBTreeName);
  return name;
}

// Takes the table's entry out of the engine's table directory and has the transaction release
// its root page when it commits.
void RemoveFromDirectory(TDB::CDatabase& database, TDB::CTransaction& transaction,
                         const std::string& name, std::uint32_t root) {
  TDB::CBTreeTable directory(database);
  TDB::CTablePosition position(directory, &transaction);
  VCM::CRecordBuffer key;
  key.WriteKeyString(name);
  VCM::CRecordBuffer data;
  if (directory.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key, data, true)) {
    directory.DeleteRecord(&position, position.page, true);
  }
  transaction.FreePageAtCommit(root);
}

// The iterator peer of a view: a table whose indexes are all stored procedures and which stores
// nothing. Its procedures run as on any table; writes have no primary index to go to and are
// refused (as SQL refuses writing into a view).
class CViewQueryPeer : public CStoredQueryPeer {
 public:
  using CStoredQueryPeer::CStoredQueryPeer;
  void Add(TRecordBase& /*record*/, bool /*lock*/) override { Refuse(); }
  void Delete(const TRecordBase& /*record*/) override { Refuse(); }
  void Update(TRecordBase& /*record*/, bool /*lock*/, bool /*fromCache*/) override { Refuse(); }

 private:
  [[noreturn]] void Refuse() const {
    throw EDatabaseError(&GetTable(), "the table is a view and cannot be written");
  }
};

}  // namespace

CTablePeerNative::CTablePeerNative(CDatabaseNative& database, CTable& table)
    : m_database(database), m_table(table) {}

CTablePeerNative::~CTablePeerNative() { Close(); }

TDB::CTransaction* CTablePeerNative::EngineTransaction(CTransaction* transaction) {
  if (transaction == nullptr || transaction->GetPeer() == nullptr) return nullptr;
  TDB::CTransaction* engine = EngineTransactionOf(transaction->GetPeer()->GetEngineTransaction());
  // A transaction the database rolled back for being idle takes no more work: its locks are
  // gone and whatever it did is undone.
  if (engine != nullptr && engine->WasAbortedIdle()) {
    throw EDatabaseError(std::string(), NativeMessages::kAbortedIdle);
  }
  return engine;
}

TDB::CDatabase& CTablePeerNative::GetEngine() const {
  TDB::CDatabase* engine = m_database.GetEngine();
  VCM_ASSERT(engine != nullptr);
  return *engine;
}

TDB::CBTreeTable& CTablePeerNative::GetBTree(std::int32_t index) const {
  VCM_ASSERT(index >= 0 && index < m_btreeCount);
  return *m_btrees[static_cast<std::size_t>(index)];
}

std::uint32_t CTablePeerNative::GetTableId() const { return GetBTree(0).GetRootPage(); }

void CTablePeerNative::CheckInvariants() const {
  for (std::int32_t i = 0; i < kMaxBTrees; ++i) {
    [[maybe_unused]] const bool held = m_btrees[static_cast<std::size_t>(i)] != nullptr;
    VCM_DEBUG_ASSERT(held == (m_open && i < m_btreeCount));  // 1, 2
  }
  VCM_DEBUG_ASSERT(!m_open || (m_btreeCount >= 0 && m_btreeCount <= kMaxBTrees));  // 1
}

bool CTablePeerNative::Open(std::string_view name, CTransaction* transaction,
                            bool keepSuppliedIds, bool unlogged) {
  if (m_open) return false;
  const TTableDescriptor& descriptor = m_table.GetDescriptor();
  m_fields = m_table.GetFields();
  m_indexes = m_table.GetIndexes();
  const std::string tableName = name.empty() ? std::string(descriptor.Name) : std::string(name);
  TDB::CTransaction* engineTransaction = EngineTransaction(transaction);
  TDB::CDatabase& engine = GetEngine();

  std::uint16_t common = 0;
  if (keepSuppliedIds) common |= TDB::CBTreeTable::kCallerKey;
  if (unlogged) common |= TDB::CBTreeTable::kNoAddOperation;
  const std::int32_t count = CountOrdinaryIndexes(m_indexes);
  // A view (every index a stored procedure) gets no B-tree.
  VCM_ASSERT(count >= 0 && count <= kMaxBTrees);
  bool primaryCreated = false;
  // On failure the B-trees opened so far are let go and the peer stays closed.
  std::array<std::unique_ptr<TDB::CBTreeTable>, kMaxBTrees> btrees;
  // A read-only database creates nothing: a table it lacks needs the server's upgrade first.
  const bool readOnly = m_database.IsReadOnly();
  for (std::int32_t i = 0; i < count; ++i) {
    if (readOnly && engine.FindTable(BTreeName(tableName, i), engineTransaction) == 0) {
      std::string text;
      throw EDatabaseError(tableName, VCM::Printf(text, Messages::kMissingTable, tableName));
    }
    std::uint16_t options = common;
    if (m_indexes[i].Duplicates != 0) options |= TDB::CBTreeTable::kUniqueSuffix;
    if (i == 0 && descriptor.AutoIncrement) options |= TDB::CBTreeTable::kAutoNumber;
    auto btree = std::make_unique<TDB::CBTreeTable>(engine, BTreeName(tableName, i), options);
    btree->Open(engineTransaction);
    if (i == 0) primaryCreated = btree->WasCreated();
    btrees[static_cast<std::size_t>(i)] = std::move(btree);
  }
  m_fieldCount = CountFields(m_fields);

  // Catalogue rows are keyed by the primary B-tree's root page: a view has none and no rows.
  if (count > 0 && engineTransaction != nullptr && !readOnly &&
      (primaryCreated || !HasCatalogue(engine, engineTransaction))) {
    WriteCatalogueRows(engine, *engineTransaction, btrees[0]->GetRootPage(),
                       SchemaFieldsOf(m_fields), SchemaIndexesOf(m_indexes));
  }
  m_btrees = std::move(btrees);
  m_btreeCount = count;
  m_open = true;
  CheckInvariants();
  return true;
}

void CTablePeerNative::Close() {
  for (auto& btree : m_btrees) btree.reset();
  m_btreeCount = 0;
  m_open = false;
  CheckInvariants();
}

void CTablePeerNative::Drop(CTransaction* transaction) {
  if (!m_open || m_btreeCount == 0 ||
      (GetBTree(0).GetOptions() & TDB::CBTreeTable::kNoAddOperation) != 0) return;
  TDB::CTransaction* engineTransaction = EngineTransaction(transaction);
  VCM_ASSERT(engineTransaction != nullptr);
  TDB::CDatabase& engine = GetEngine();
  DeleteCatalogueRows(engine, *engineTransaction, GetTableId());
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  for (std::int32_t i = 0; i < m_btreeCount; ++i) {
    TDB::CBTreeTable& btree = GetBTree(i);
    {
      TDB::CTablePosition position(btree, engineTransaction);
      // Each delete seeks the first record afresh: a delete may merge the leaf away.
      while (btree.Find(TDB::CBTreeTable::kSeekFirst, &position, position.page, key, data,
                        true)) {
        btree.DeleteRecord(&position, position.page, true);
      }
    }
    RemoveFromDirectory(engine, *engineTransaction, btree.GetName(), btree.GetRootPage());
    m_btrees[static_cast<std::size_t>(i)].reset();
  }
  m_btreeCount = 0;
  m_fieldCount = 0;
  m_open = false;
  CheckInvariants();
}

bool CTablePeerNative::Exists(CTransaction* /*transaction*/, std::string_view name) {
  const std::string wanted =
      name.empty() ? std::string(m_table.GetDescriptor().Name) : std::string(name);
  return GetEngine().FindTable(wanted, nullptr) != 0;
}

void CTablePeerNative::SetNextAutoIncValue(CTransaction* transaction, std::uint32_t value) {
  TDB::CTransaction* engineTransaction = EngineTransaction(transaction);
  VCM_ASSERT(engineTransaction != nullptr);
  TDB::CBTreeTable& primary = GetBTree(0);
  TDB::CTablePosition position(primary, engineTransaction);
  // The counter is the word the root page keeps at offset 12; the page is written only when the
  // value changes.
  TDB::CPageRef root;
  primary.GetPageRef(&position, root, primary.GetRootPage(), false, false);
  const bool same = root.GetParent() == value;
  root.Release();
  if (!same) primary.SetSequence(&position, value);
}

CIteratorPeer* CTablePeerNative::CreateIteratorPeer(std::int32_t index,
                                                    CTransaction* transaction) {
  // A stored-procedure index has no B-tree: its C++ form serves it.
  if (m_btreeCount == 0) return new CViewQueryPeer(m_table, index, transaction);
  if (index >= m_btreeCount && IsStoredProcedureIndex(m_indexes[index]))
    return new CStoredQueryPeer(m_table, index, transaction);
  return new CIteratorPeerNative(*this, index, transaction);
}

std::string CTablePeerNative::GetName() const {
  return m_btreeCount > 0 ? GetBTree(0).GetName() : std::string();
}

std::string CTablePeerNative::GetTableName() const { return GetName(); }

std::string CTablePeerNative::GetSchemaPrefix() const { return std::string(); }

std::string CTablePeerNative::GetFieldName(std::int32_t field) const {
  return m_table.GetFields()[field].Name;
}

// The engine has no record cache, no shared cache and no fragment store.
void CTablePeerNative::SetCacheMode(std::uint32_t /*flags*/) {}
CTable& CTablePeerNative::GetTable() const { return m_table; }
bool CTablePeerNative::IsCacheCurrent() const { return false; }
bool CTablePeerNative::HasFragments() const { return false; }
void CTablePeerNative::CheckFragments(IIntegReport& /*report*/, CTransaction* /*transaction*/) {}
void CTablePeerNative::CollectFragments(CTransaction* /*transaction*/) {}
void CTablePeerNative::FastCopyRevision(CTransaction* /*transaction*/,
                                        std::uint32_t /*sourceFileId*/,
                                        std::uint32_t /*sourceStreamId*/,
                                        std::uint32_t /*sourceRevision*/,
                                        std::uint32_t /*destinationFileId*/,
                                        std::uint32_t /*destinationStreamId*/,
                                        std::uint32_t /*destinationRevision*/) {}

// --- revision-data peers ------------------------------------------------------------------
// A revision-data table keeps its rows in its primary B-tree; the peers read and write the
// page chains of the engine's binary file (CBinReadPeerNative.h).

CBinReadPeer* CTablePeerNative::CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                                  std::uint32_t streamId, std::uint32_t revision) {
  return CBinReadPeerNative::Open(GetBTree(0), EngineTransaction(transaction), fileId, streamId,
                                  revision)
      .release();
}

CBinWritePeer* CTablePeerNative::CreateBinWritePeer(CTransaction* transaction,
                                                    std::uint32_t fileId, std::uint32_t streamId,
                                                    std::uint32_t revision) {
  // Pages and rows change only inside an engine transaction.
  TDB::CTransaction* engineTransaction = EngineTransaction(transaction);
  VCM_ASSERT(engineTransaction != nullptr);
  return new CBinWritePeerNative(GetBTree(0), *engineTransaction, fileId, streamId, revision);
}

}  // namespace KORVAN::VDB
