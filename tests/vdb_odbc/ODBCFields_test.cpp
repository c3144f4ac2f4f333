// Field values through the ODBC iterator peer on the MariaDB test server, looked at from outside
// with plain queries: what is stored for the empty text, the unset date, the epoch, long texts,
// long paths, and the length limit of a type-4 text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/ContractTable.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

using VDB::Test::CContractTable;
using VDB::Test::TContractRecord;

// A table whose text field holds at most 32 UTF-8 bytes (the third byte of its options).
struct TLimitedRecord : TRecord<TLimitedRecord> {
  std::uint32_t Id = 0;
  std::string Name;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Id;
      case 1: return &Name;
      default: return nullptr;
    }
  }
};

constexpr TTableDescriptor kLimitedDescriptor{"limited_items", true, false};
constexpr TFieldEntry kLimitedFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 32u << 16},
    {nullptr, FieldType::Bool, 0},
};
constexpr TIndexEntry kLimitedIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

class CLimitedTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kLimitedDescriptor; }
  const TFieldEntry* GetFields() const override { return kLimitedFields; }
  const TIndexEntry* GetIndexes() const override { return kLimitedIndexes; }
};

class ODBCFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_database = OpenMySQL(UniquePrefix());
    ASSERT_NE(m_database, nullptr);
    m_table = std::make_unique<CContractTable>(*m_database);
    ASSERT_TRUE(m_table->Open());
  }

  // Adds the record in a committed transaction; answers its id.
  std::uint32_t Add(TContractRecord record) {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    CIterator(m_table.get(), VDB::Test::kIndexId, &transaction).Add(record);
    transaction.Commit();
    return record.Id;
  }
  TContractRecord Read(std::uint32_t id) {
    TContractRecord record;
    record.Id = id;
    EXPECT_TRUE(CIterator(m_table.get(), VDB::Test::kIndexId).GetEqual(record));
    return record;
  }
  // Column 1 of the first row of `SELECT <what> FROM <table> WHERE ID=<id>`.
  std::string Stored(const std::string& what, std::uint32_t id) {
    return QueryText(m_database->GetConnection(), "SELECT " + what + " FROM " + m_table->GetName() +
                                                      " WHERE ID=" + std::to_string(id));
  }

  std::unique_ptr<CDatabaseMySQL> m_database;
  std::unique_ptr<CContractTable> m_table;
};

TEST_F(ODBCFieldsTest, EmptyTextIsStoredAsOneNulAndReadBackEmpty) {
  TContractRecord record;
  record.Name = "empty texts";
  const std::uint32_t id = Add(record);
  EXPECT_EQ(Stored("HEX(Text2)", id), "00");
  EXPECT_EQ(Stored("HEX(Text4)", id), "00");
  const TContractRecord read = Read(id);
  EXPECT_EQ(read.Text2, "");
  EXPECT_EQ(read.Text4, "");
}

TEST_F(ODBCFieldsTest, UnsetDateAndTheEpochAreStoredAsNullAndReadBackUnset) {
  TContractRecord unset;
  unset.Name = "unset";
  TContractRecord epoch;
  epoch.Name = "epoch";
  epoch.Stamp = VCM::MakeDateTimeUTC(1970, 1, 1, 0, 0, 0, 0);
  for (const TContractRecord& record : {unset, epoch}) {
    SCOPED_TRACE(record.Name);
    const std::uint32_t id = Add(record);
    EXPECT_EQ(Stored("Stamp IS NULL", id), "1");
    EXPECT_TRUE(VCM::IsNullDateTime(Read(id).Stamp));
    EXPECT_FALSE(Read(id).Stamp.IsValid());
  }
}

// The stored components are the UTC ones and the instant read back is the one written, whatever
// the time zone of the process.
TEST_F(ODBCFieldsTest, DatesAreStoredInUtcWhateverTheTimeZone) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/New_York"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    TContractRecord record;
    record.Name = std::string("zone ") + zone;
    record.Stamp = VCM::MakeDateTimeUTC(2024, 3, 5, 6, 7, 8, 0);
    const std::uint32_t id = Add(record);
    EXPECT_EQ(Stored("CAST(Stamp AS CHAR)", id), "2024-03-05 06:07:08");
    EXPECT_EQ(DateToMilliseconds(Read(id).Stamp), DateToMilliseconds(record.Stamp));
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ODBCFieldsTest, LongTextsArriveWhole) {
  TContractRecord record;
  record.Name = "long";
  record.Text2 = std::string(300, 'a');  // 600 bytes of wide text: two pieces
  record.Text4.clear();
  for (int i = 0; i < 1000; ++i) record.Text4 += "\xC3\xBC";  // 1000 two-byte characters
  const std::uint32_t id = Add(record);
  EXPECT_EQ(Stored("CHAR_LENGTH(Text2)", id), "300");
  const TContractRecord read = Read(id);
  EXPECT_EQ(read.Text2, record.Text2);
  EXPECT_EQ(read.Text4, record.Text4);
}

// Long texts and byte buffers of more than 64 KiB are kept whole, also in a table made when their
// columns were TEXT and BLOB, which opening the table widens.
TEST_F(ODBCFieldsTest, ValuesOver64KiBArriveWholeAlsoInATableOfShorterColumns) {
  std::vector<std::uint8_t> bytes(70000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older);
    if (older) {
      // The columns as a table made with TEXT and BLOB has them (emptied first: the longer
      // values would not fit).
      for (const std::string& sql : {"DELETE FROM " + m_table->GetName(),
                                     "ALTER TABLE " + m_table->GetName() +
                                         " MODIFY Text4 TEXT NOT NULL, MODIFY Data BLOB"}) {
        CODBCStatement statement;
        statement.ExecuteDirect(nullptr, m_database->GetConnection(), sql);
      }
      m_table.reset();
      m_table = std::make_unique<CContractTable>(*m_database);
      ASSERT_TRUE(m_table->Open());
      EXPECT_EQ(QueryText(m_database->GetConnection(),
                          "SELECT COUNT(*) FROM information_schema.columns WHERE "
                          "table_schema=DATABASE() AND table_name='" +
                              m_table->GetName() + "' AND data_type IN ('longtext','longblob')"),
                "8");
    }
    TContractRecord record;
    record.Name = older ? "older" : "new";
    record.Text4 = std::string(bytes.size(), 'x');
    record.Data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    const std::uint32_t id = Add(record);
    EXPECT_EQ(Stored("LENGTH(Text4)", id), "70000");
    const TContractRecord read = Read(id);
    EXPECT_EQ(read.Text4, record.Text4);
    EXPECT_TRUE(read.Data.IsEqual(record.Data));
  }
}

// A path column holds 256 characters; the whole path comes back, not its first 255.
TEST_F(ODBCFieldsTest, PathOf256CharactersArrivesWhole) {
  TContractRecord record;
  record.Name = "long path";
  record.Path.AppendComponent(std::string(127, 'd'));
  record.Path.AppendComponent(std::string(127, 'f'));
  ASSERT_EQ(record.Path.ToWindowsString().size(), 256u);
  const std::uint32_t id = Add(record);
  EXPECT_EQ(Stored("CHAR_LENGTH(Path)", id), "256");
  const TContractRecord read = Read(id);
  EXPECT_EQ(read.Path.ToWindowsString(), record.Path.ToWindowsString());
  EXPECT_EQ(read.Path.GetCount(), 2u);

  // A path stored with a terminating NUL reads the same.
  TContractRecord terminated;
  terminated.Name = "terminated path";
  ASSERT_TRUE(terminated.Path.SetPath("src/main.c"));
  const std::uint32_t other = Add(terminated);
  CODBCStatement update;
  update.ExecuteDirect(nullptr, m_database->GetConnection(),
                       "UPDATE " + m_table->GetName() + " SET Path = CONCAT(Path, CHAR(0)) WHERE ID=" +
                           std::to_string(other));
  EXPECT_EQ(Stored("CHAR_LENGTH(Path)", other), "12");
  EXPECT_EQ(Read(other).Path.GetPath(false), "src/main.c");
}

TEST_F(ODBCFieldsTest, TextLimitedTo32AcceptsThirtyTwoUtf8BytesAndRefusesThirtyThree) {
  CLimitedTable table(*m_database);
  ASSERT_TRUE(table.Open());
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&table, 0, &transaction);
  TLimitedRecord fits;
  for (int i = 0; i < 16; ++i) fits.Name += "\xC3\xA9";  // 16 characters, 32 bytes
  iterator.Add(fits);
  TLimitedRecord tooLong;
  tooLong.Name = fits.Name + "x";
  try {
    iterator.Add(tooLong);
    FAIL() << "33 bytes were accepted";
  } catch (const EStringFieldTooLong& error) {
    EXPECT_EQ(error.GetMessageText(), "String data for field 'Name' in table '" + table.GetName() +
                                          "' was 33 characters when a maximum of 32 applies");
  }
  iterator.Close();
  transaction.Commit();
  TLimitedRecord read;
  read.Id = fits.Id;
  ASSERT_TRUE(CIterator(&table, 0).GetEqual(read));
  EXPECT_EQ(read.Name, fits.Name);
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
