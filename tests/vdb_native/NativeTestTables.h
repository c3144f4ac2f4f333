#pragma once
// Small tables for the native table and iterator peer tests, and a fixture with a fresh native
// database and raw views of its B-trees.
//
//   table "t" (auto-increment)             table "p"
//   0 Id    u32                            0 A     short text
//   1 A     short text                     1 B     short text
//   2 B     short text                     2 Note  short text
//   3 Tag   u32, option 0x1 (0: no entry)  index 0  A, B  (primary, unique)
//   4 Note  short text
//   index 0  Id       unique (primary)
//   index 1  A, B     unique
//   index 2  Tag      duplicates
//   index 3  procedure "ByTag" (Tag)

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/CListTable.h"
#include "support/TempDir.h"
#include "vdb/CDatabase.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::TDB {
class CDatabase;
}

namespace KORVAN::VDB::NativeTest {

struct TItem : TRecord<TItem> {
  std::uint32_t Id = 0;
  std::string A;
  std::string B;
  std::uint32_t Tag = 0;
  std::string Note;
  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CItemTable : public CListTable {
 public:
  explicit CItemTable(CDatabase& database);
};

struct TPair : TRecord<TPair> {
  std::string A;
  std::string B;
  std::string Note;
  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CPairTable : public CListTable {
 public:
  explicit CPairTable(CDatabase& database);
};

using Bytes = std::vector<std::uint8_t>;
// One stored entry: key and data bytes.
using Entry = std::pair<Bytes, Bytes>;

class NativePeerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  CDatabase& Database() { return *m_database; }
  TDB::CDatabase& Engine();
  // Every entry of the engine table `name` ("": the table directory), in key order, read
  // without a transaction.
  std::vector<Entry> Entries(const std::string& name);
  bool TableExists(const std::string& name);
  // Opens the table in a committed transaction.
  void OpenTable(CTable& table);

  KORVAN::Test::TempDir m_dir;
  std::unique_ptr<CDatabase> m_database;
};

TItem Item(const char* a, const char* b, std::uint32_t tag, const char* note = "");
TPair Pair(const char* a, const char* b, const char* note = "");

}  // namespace KORVAN::VDB::NativeTest
