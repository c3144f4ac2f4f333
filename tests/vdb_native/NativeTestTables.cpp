/*
 * Defines the two small test tables and the fixture that runs them on a fresh native database.
 * Each table pairs constant field and index lists with a record whose GetFieldAddress maps the
 * same field numbers to members, so the two must keep one order. The fixture opens tables through
 * the database abstraction, while Entries and TableExists go beneath it to the engine and show
 * what was really stored in each B-tree.
 */
#include "vdb_native/NativeTestTables.h"

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/ConnectionString.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VDB::NativeTest {

namespace {

constexpr TTableDescriptor kItemDescriptor{"t", true, false};
constexpr TFieldEntry kItemFields[] = {
    {"Id", FieldType::UInt32, 0},     {"A", FieldType::String1, 0},
    {"B", FieldType::String1, 0},     {"Tag", FieldType::UInt32, 0x1},
    {"Note", FieldType::String1, 0},  {nullptr, FieldType::Bool, 0},
};
// The braces hold field numbers from kItemFields, and the entry with no fields ends the list.
// Tests address indexes by position, so reordering these changes their meaning.
constexpr TIndexEntry kItemIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 2, {1, 2}, nullptr, nullptr, nullptr},
    {1, 1, {3}, nullptr, nullptr, nullptr},
    {0, 1, {3}, "ByTag", "SELECT * FROM t WHERE Tag = @p1", nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

constexpr TTableDescriptor kPairDescriptor{"p", false, false};
constexpr TFieldEntry kPairFields[] = {
    {"A", FieldType::String1, 0},
    {"B", FieldType::String1, 0},
    {"Note", FieldType::String1, 0},
    {nullptr, FieldType::Bool, 0},
};
// Key texts are joined without a separator, so the pairs "ab", "c" and "a", "bc" have the same key
// bytes in this index.
constexpr TIndexEntry kPairIndexes[] = {
    {0, 2, {0, 1}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

Bytes BytesOf(const VCM::CRecordBuffer& buffer) {
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace

void* TItem::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case 0: return &Id;
    case 1: return &A;
    case 2: return &B;
    case 3: return &Tag;
    case 4: return &Note;
    default: return nullptr;
  }
}

CItemTable::CItemTable(CDatabase& database)
    : CListTable(database, kItemDescriptor, kItemFields, kItemIndexes) {}

void* TPair::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case 0: return &A;
    case 1: return &B;
    case 2: return &Note;
    default: return nullptr;
  }
}

CPairTable::CPairTable(CDatabase& database)
    : CListTable(database, kPairDescriptor, kPairFields, kPairIndexes) {}

void NativePeerTest::SetUp() {
  // The folder belongs to this one test, so create=1 starts from an empty database. m_dir is
  // declared before m_database and thus outlives it.
  m_database = CDatabase::CreateFromConnectionString(
      "type=native;path=" + QuoteConnectionValue((m_dir / "db").string()) +
      ";create=1;logtableops=1");
  ASSERT_NE(m_database, nullptr);
}

TDB::CDatabase& NativePeerTest::Engine() {
  // The cast is unchecked and holds only because SetUp asks for type=native.
  return *static_cast<CDatabaseNative&>(*m_database).GetEngine();
}

bool NativePeerTest::TableExists(const std::string& name) {
  return Engine().FindTable(name, nullptr) != 0;
}

// A missing table gives an empty list, just as an empty one does; TableExists tells them apart.
std::vector<Entry> NativePeerTest::Entries(const std::string& name) {
  std::vector<Entry> entries;
  // The empty name is the table directory itself.
  if (!name.empty() && !TableExists(name)) return entries;
  TDB::CBTreeTable table = name.empty() ? TDB::CBTreeTable(Engine())
                                        : TDB::CBTreeTable(Engine(), name, 0);
  if (!name.empty()) table.Open(nullptr);
  TDB::CTablePosition position(table, nullptr);
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  // The position carries the place from kSeekFirst to each kSeekNext. Both buffers are reused on
  // every step, so the bytes are copied out before the next call.
  for (bool found = table.Find(TDB::CBTreeTable::kSeekFirst, &position, position.page, key, data,
                               false);
       found;
       found = table.Find(TDB::CBTreeTable::kSeekNext, &position, position.page, key, data,
                          false)) {
    entries.emplace_back(BytesOf(key), BytesOf(data));
  }
  return entries;
}

void NativePeerTest::OpenTable(CTable& table) {
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  // A failed assertion returns from this helper only, before the commit, and the calling test runs
  // on.
  ASSERT_TRUE(table.Open({}, &transaction));
  transaction.Commit();
}

// Id stays 0. A tag of 0 keeps the item out of the Tag index. The texts must not be null, as they
// are assigned to std::string.
TItem Item(const char* a, const char* b, std::uint32_t tag, const char* note) {
  TItem item;
  item.A = a;
  item.B = b;
  item.Tag = tag;
  item.Note = note;
  return item;
}

TPair Pair(const char* a, const char* b, const char* note) {
  TPair pair;
  pair.A = a;
  pair.B = b;
  pair.Note = note;
  return pair;
}

}  // namespace KORVAN::VDB::NativeTest
