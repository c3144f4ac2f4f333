// Texts that XML cannot carry as they stand (control characters, U+FFFE, U+FFFF) and every
// byte value of binary fields survive a dump and its restore.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vcm/Utf8.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"
#include "vdb_xml/DumpTestSupport.h"

namespace KORVAN::VDB::DumpTest {
namespace {

using KORVAN::Test::TempDir;

// Code points [first, end) as UTF-8.
std::string CodePoints(char32_t first, char32_t end) {
  std::string text;
  for (char32_t c = first; c < end; ++c) VCM::AppendUtf8(text, c);
  return text;
}

// Every field that holds text gets a quarter of the code points 1..255 (the quarter by field
// number, so that the catalogue's many text fields together hold all of them; a quarter keeps
// one-byte length prefixes and key strings within their limits) and the non-characters U+FFFE
// and U+FFFF; every binary field all 256 byte values. The field name leads, so keys stay
// distinct. (A text field ends at its first zero byte in the record form, so U+0000 is no
// character of a text.)
void FillAwkwardly(const TFieldEntry* fields, TRecordBase& record) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    const auto quarter = static_cast<char32_t>(field % 4) * 64;
    const std::string text = std::string(fields[field].Name) +
                             CodePoints(std::max<char32_t>(quarter, 1), quarter + 64) +
                             CodePoints(0xFFFE, 0x10000);
    VisitField(record, field, fields[field].Type, [&](auto tag, auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                    kType == FieldType::String4) {
        member = text;
      } else if constexpr (kType == FieldType::Binary) {
        std::vector<std::uint8_t> bytes(256);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        member.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      } else if constexpr (kType == FieldType::Directory) {
        member.Add(text, 5);
      } else if constexpr (kType == FieldType::Directory2) {
        member.Add(text, 5, 6, 7);
      } else if constexpr (kType == FieldType::FilePath) {
        // Path components hold neither separators nor NUL.
        member.SetPath("folder/" + CodePoints(1, 0x20) + CodePoints(0x7F, 0x80) + "/end");
      } else if constexpr (kType == FieldType::Properties) {
        member.SetString(8, text);
      }
    });
  }
}

// Every record of every record table of both databases, field by field.
void ExpectSameRecords(CDatabase& expected, CDatabase& actual) {
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    const std::unique_ptr<CTable> left = entry.CreateTable(expected);
    const std::unique_ptr<CTable> right = entry.CreateTable(actual);
    if (left->GetDescriptor().IsView || entry.CreateRecord == nullptr) continue;
    ASSERT_TRUE(left->Open({}) && right->Open({})) << entry.StoredName;
    CIterator leftWalk(left.get(), 0);
    CIterator rightWalk(right.get(), 0);
    const std::unique_ptr<TRecordBase> a = entry.CreateRecord();
    const std::unique_ptr<TRecordBase> b = entry.CreateRecord();
    bool more = leftWalk.GetFirst(*a);
    bool moreRight = rightWalk.GetFirst(*b);
    std::int32_t rows = 0;
    for (; more && moreRight; more = leftWalk.GetNext(*a), moreRight = rightWalk.GetNext(*b)) {
      VDB::Test::ExpectSameFields(left->GetFields(), *a, *b, entry.StoredName);
      ++rows;
    }
    EXPECT_EQ(more, moreRight) << entry.StoredName << " after " << rows << " rows";
  }
}

TEST(DumpTextTest, EveryCharacterAndByteValueSurvivesTheDumpAndTheRestore) {
  TempDir folder;
  const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a");
  ASSERT_NE(source, nullptr);
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    const std::unique_ptr<CTable> table = entry.CreateTable(*source);
    if (table->GetDescriptor().IsView || entry.CreateRecord == nullptr) continue;
    CTransaction transaction(*source, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table->Open({}, &transaction)) << entry.StoredName;
    const std::unique_ptr<TRecordBase> record = entry.CreateRecord();
    VDB::Test::FillEveryField(table->GetFields(), *record, 1);
    VDB::Test::TruncateDatesToSeconds(table->GetFields(), *record);
    FillAwkwardly(table->GetFields(), *record);
    CIterator(table.get(), 0, &transaction).Add(*record);
    transaction.Commit();
  }
  CXMLExport dump(*source);
  ASSERT_TRUE(dump.Run((folder / "a.xml").string(), ""));
  const std::string document = ReadGzip(folder / "a.xml.gz");
  EXPECT_NE(document.find(" Encoding=\"base64\""), std::string::npos);
  EXPECT_EQ(document.find('\x1B'), std::string::npos);

  CXMLImport restore;
  ASSERT_TRUE(restore.ImportFile((folder / "a.xml.gz").string(), (folder / "b").string()));
  EXPECT_EQ(restore.GetSkippedCount(), 0u);
  const std::unique_ptr<CDatabase> restored = OpenSQLite(folder / "b");
  ASSERT_NE(restored, nullptr);
  ExpectSameRecords(*source, *restored);

  // Dumped again, the restored database gives the same document.
  ASSERT_TRUE(CXMLExport(*restored).Run((folder / "b.xml").string(), ""));
  EXPECT_TRUE(ReadGzip(folder / "b.xml.gz") == document) << "the second dump differs";
}

}  // namespace
}  // namespace KORVAN::VDB::DumpTest
