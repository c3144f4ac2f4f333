// A record table whose stored form lacks a field of the schema gets the column added at open;
// the rows already there must read back as records holding the field's empty value, whatever
// the field's type.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "SQLiteDatabaseFixture.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/TIdentity.h"
#include "vcm/TIntegration.h"
#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB {
namespace {

using SQLiteTest::Execute;
using SQLiteTest::Rows;

// Id, and one member of every field type; field 1 is the member of the type under test.
struct TUpgradeRecord : TRecord<TUpgradeRecord> {
  explicit TUpgradeRecord(FieldType added) : Added(added) {}
  FieldType Added;
  std::uint32_t Id = 0;
  bool Flag = false;
  std::uint8_t Small = 0;
  std::uint16_t Medium = 0;
  std::uint32_t Large = 0;
  std::string Text;
  CArray<std::uint32_t> Numbers;
  VCM::CByteBuffer Bytes;
  FieldMemberType<FieldType::SHA1> Hash{};
  VCM::CDirectoryData Directory;
  wxDateTime When;
  VCM::CFilePath Path;
  VCM::CPropertyList Properties;
  VCM::TIdentity Identity;
  CArray<VCM::TIntegration> Integrations;
  VCM::CDirectoryData2 Directory2;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override {
    if (field == 0) return &Id;
    if (field != 1) return nullptr;
    switch (Added) {
      case FieldType::Bool: return &Flag;
      case FieldType::UInt8: return &Small;
      case FieldType::UInt16: return &Medium;
      case FieldType::UInt32: return &Large;
      case FieldType::String1:
      case FieldType::String2:
      case FieldType::String4: return &Text;
      case FieldType::UInt32Array: return &Numbers;
      case FieldType::Binary: return &Bytes;
      case FieldType::SHA1: return &Hash;
      case FieldType::Directory: return &Directory;
      case FieldType::Timestamp: return &When;
      case FieldType::FilePath: return &Path;
      case FieldType::Properties: return &Properties;
      case FieldType::Identity: return &Identity;
      case FieldType::Integrations: return &Integrations;
      case FieldType::Directory2: return &Directory2;
      default: return nullptr;
    }
  }
};

// "upgraded": Id (key) and Added of the type under test.
class CUpgradeTable : public CTable {
 public:
  CUpgradeTable(CDatabase& database, FieldType added)
      : CTable(database),
        m_fields{{"Id", FieldType::UInt32, 0}, {"Added", added, 0}, {nullptr, FieldType::Bool, 0}} {
  }
  const TTableDescriptor& GetDescriptor() const override { return kDescriptor; }
  const TFieldEntry* GetFields() const override { return m_fields; }
  const TIndexEntry* GetIndexes() const override { return kIndexes; }

 private:
  static constexpr TTableDescriptor kDescriptor{"upgraded", false, false};
  static constexpr TIndexEntry kIndexes[] = {
      {0, 1, {0}, nullptr, nullptr, nullptr},
      {0, 0, {}, nullptr, nullptr, nullptr},
  };
  TFieldEntry m_fields[3];
};

struct TUpgradeCase {
  FieldType Type;
  // What the added column holds in the row that was there before: quote() of it.
  const char* Stored;
};

// Test names and failure messages show the type code, not the bytes of the case.
void PrintTo(const TUpgradeCase& upgrade, std::ostream* out) {
  *out << "field type " << static_cast<std::uint32_t>(upgrade.Type);
}

const TUpgradeCase kUpgradeCases[] = {
    {FieldType::Bool, "'0'"},  // a char(1) column keeps the default as text
    {FieldType::UInt8, "0"},
    {FieldType::UInt16, "0"},
    {FieldType::UInt32, "0"},
    {FieldType::String1, "''"},
    {FieldType::String2, "''"},
    {FieldType::String4, "''"},
    {FieldType::UInt32Array, "NULL"},
    {FieldType::Binary, "NULL"},
    {FieldType::SHA1, "X'0000000000000000000000000000000000000000'"},
    {FieldType::Directory, "NULL"},
    {FieldType::Timestamp, "NULL"},
    {FieldType::FilePath, "''"},
    {FieldType::Properties, "NULL"},
    {FieldType::Identity, "X'0000000000000000000000000000000000000000'"},
    {FieldType::Integrations, "NULL"},
    {FieldType::Directory2, "NULL"},
};

class SchemaUpgradeTest : public SQLiteTest::SQLiteDatabaseTest,
                          public ::testing::WithParamInterface<TUpgradeCase> {
 protected:
  // The field's member as SQLite stores it, quoted: two members compare equal exactly when
  // they are stored alike.
  std::string StoredForm(const TUpgradeRecord& record) {
    CSQLiteStatement statement(m_clock);
    statement.Prepare(nullptr, Database().GetConnection(), "SELECT quote(?1)");
    statement.BindParameter(1, GetParam().Type, &record, 1);
    EXPECT_TRUE(statement.Step());
    return statement.ColumnText(0);
  }
};

TEST_P(SchemaUpgradeTest, RowsOlderThanAnAddedColumnReadAsTheFieldsEmptyValue) {
  const FieldType type = GetParam().Type;
  Execute(Database().GetConnection(),
          "CREATE TABLE upgraded (Id INTEGER NOT NULL, CONSTRAINT PK_upgraded PRIMARY KEY (Id));"
          "INSERT INTO upgraded VALUES (7);");
  CUpgradeTable table(Database(), type);
  ASSERT_TRUE(table.Open());
  EXPECT_EQ(Rows(Database().GetConnection(), "SELECT quote(Added) FROM upgraded"),
            std::vector<std::string>{GetParam().Stored});

  TUpgradeRecord record(type);
  record.Id = 7;
  ASSERT_TRUE(CIterator(&table, 0).GetEqual(record));
  const TUpgradeRecord empty(type);
  EXPECT_EQ(StoredForm(record), StoredForm(empty));

  // The old row can be rewritten, and a new row added, with the field's empty value.
  {
    CTransaction transaction(Database(), 1000);
    CIterator writer(&table, 0, &transaction);
    ASSERT_TRUE(writer.GetEqual(record, true));
    writer.Update(record);
    TUpgradeRecord added(type);
    added.Id = 8;
    writer.Add(added);
    transaction.Commit();
  }
  for (const std::uint32_t id : {7u, 8u}) {
    TUpgradeRecord reread(type);
    reread.Id = id;
    ASSERT_TRUE(CIterator(&table, 0).GetEqual(reread)) << id;
    EXPECT_EQ(StoredForm(reread), StoredForm(empty)) << id;
  }
  table.Close();
}

std::string CaseName(const ::testing::TestParamInfo<TUpgradeCase>& info) {
  return "Type" + std::to_string(static_cast<std::uint32_t>(info.param.Type));
}

INSTANTIATE_TEST_SUITE_P(EveryFieldType, SchemaUpgradeTest, ::testing::ValuesIn(kUpgradeCases),
                         CaseName);

}  // namespace
}  // namespace KORVAN::VDB
