/*
 * Pins down the text that WriteCSVRecord produces and what ReadCSVRecord accepts. The field list
 * drives both: position selects the member, type selects the text form, and a null name ends the
 * record. The writer appends to a string and closes the record with "\r\n"; the reader advances
 * the caller's string_view past what it used, so repeated calls on one view yield successive
 * records. Types without an encoding still take an empty column, which the reader requires. Fields
 * are stored as they are read, so a failed read can leave a record partly filled.
 */
#include "vdb/TableCSV.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "support/ContractTable.h"
#include "vdb/CIterator.h"

namespace KORVAN::VDB {
namespace {

using Test::CContractTable;
using Test::TContractRecord;

// Small field lists for the line shapes; the contract table has one field of every type.
struct TNumbersRecord : TRecord<TNumbersRecord> {
  bool Flag = false;
  std::uint8_t Byte = 0;
  std::uint16_t Word = 0;
  std::uint32_t Long = 0;
  using TRecordBase::GetFieldAddress;
  // The case numbers must match the positions in kNumberFields, which are also the column order.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Flag;
      case 1: return &Byte;
      case 2: return &Word;
      case 3: return &Long;
      default: return nullptr;
    }
  }
};
constexpr TFieldEntry kNumberFields[] = {
    {"Flag", FieldType::Bool, 0},   {"Byte", FieldType::UInt8, 0}, {"Word", FieldType::UInt16, 0},
    {"Long", FieldType::UInt32, 0}, {nullptr, FieldType::Bool, 0},
};

// Holds one text and the two bracketed list forms, so that list columns can be tested next to a
// quoted one.
struct TTextRecord : TRecord<TTextRecord> {
  std::string Text;
  CArray<std::uint32_t> Numbers;
  VCM::CPropertyList Properties;
  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Text;
      case 1: return &Numbers;
      case 2: return &Properties;
      default: return nullptr;
    }
  }
};
constexpr TFieldEntry kTextFields[] = {
    {"Text", FieldType::String2, 0},
    {"Numbers", FieldType::UInt32Array, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
// Reads and writes a TTextRecord as a single column: members that the list does not name take no
// part. Text is declared String4 here and String2 in kTextFields, and both reach the same
// std::string.
constexpr TFieldEntry kOnlyText[] = {{"Text", FieldType::String4, 0},
                                     {nullptr, FieldType::Bool, 0}};
// A field of type 17 (no member, no column), an empty column, and a property list.
struct TPropsRecord : TRecord<TPropsRecord> {
  VCM::CByteBuffer Data;
  VCM::CPropertyList Properties;
  using TRecordBase::GetFieldAddress;
  // Field 0 falls through to null because the type 17 entry has no member behind it.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 1: return &Data;
      case 2: return &Properties;
      default: return nullptr;
    }
  }
};
// Gap counts as field 0 although it writes nothing, so Data is field 1 yet the first column.
constexpr TFieldEntry kPropsFields[] = {
    {"Gap", FieldType::Reserved17, 0},
    {"Data", FieldType::Binary, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};

// Starts from an empty string, so the result is exactly the text of one record, including its line
// end.
std::string Line(const TFieldEntry* fields, const TRecordBase& record) {
  std::string out;
  WriteCSVRecord(fields, record, out);
  return out;
}

// Returns a property's bytes as a vector that can be compared directly. A property that is present
// but empty gives an empty vector, so absence needs the separate marker; no test here may store
// the bytes ee ee as a real value.
std::vector<std::uint8_t> Property(const VCM::CPropertyList& list, std::uint16_t id) {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (!list.FindProperty(id, value, length)) return {0xEE, 0xEE};  // marks "absent"
  return std::vector<std::uint8_t>(value, value + length);
}

TEST(TableCSVTest, GoldenLineOfEveryFieldType) {
  TContractRecord record;
  record.Id = 7;
  record.Group = 4294967295u;
  record.Name = "say \"hi\" in C:\\tmp";
  record.Flag = true;
  record.Small = 255;
  record.Medium = 65535;
  record.Text4 = "x";
  record.Numbers.Add(1);
  record.Numbers.Add(4294967295u);
  record.Data.Append("zz", 2);
  record.Hash.fill(0xAB);
  const std::uint8_t bytes[] = {0x00, 0xFF};
  record.Properties.AddProperty(1, bytes, 2);
  // The string is stored with a terminating zero, so "hi" appears in the line as 68 69 00.
  record.Properties.SetString(300, "hi");
  record.Path.AppendComponent("a");
  record.Stamp = DateFromMilliseconds(1000);

  VDB::Test::CFakeBackEnd database;
  CContractTable table(database);
  // An empty text is written as two quotes, while a type without an encoding leaves nothing
  // between its commas: five such columns follow the number list and three follow the property
  // list. Numbers are decimal, and property values are lower-case hex after the id and ":".
  EXPECT_EQ(Line(table.GetFields(), record),
            "7,4294967295,\"say \\\"hi\\\" in C:\\\\tmp\",1,255,65535,\"\",\"x\",[1,4294967295],"
            ",,,,,[1:00ff,300:686900],,,\r\n");

  // The iterator form walks the field list of its table, open or not.
  CIterator iterator(&table, 0);
  // The text already in the string must survive, since the writer appends.
  std::string out = "before|";
  WriteCSVRecord(iterator, record, out);
  EXPECT_EQ(out, "before|" + Line(table.GetFields(), record));

  TContractRecord back;
  back.Stamp = DateFromMilliseconds(5);  // types without an encoding keep their members
  std::string_view input = out;
  // Skips the 7 characters of "before|", which are not part of the record.
  input.remove_prefix(7);
  ASSERT_TRUE(ReadCSVRecord(iterator, back, input));
  EXPECT_EQ(input, "\r\n");  // left for the next record's read
  EXPECT_EQ(back.Id, 7u);
  EXPECT_EQ(back.Group, 4294967295u);
  EXPECT_EQ(back.Name, record.Name);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Small, 255);
  EXPECT_EQ(back.Medium, 65535);
  EXPECT_EQ(back.Text2, "");
  EXPECT_EQ(back.Text4, "x");
  EXPECT_EQ(std::vector<std::uint32_t>(back.Numbers.begin(), back.Numbers.end()),
            (std::vector<std::uint32_t>{1, 4294967295u}));
  EXPECT_FALSE(back.Properties.Differs(record.Properties));
  // The source held "zz", but its column is empty, so nothing of it comes back.
  EXPECT_EQ(back.Data.GetLength(), 0);
  EXPECT_EQ(DateToMilliseconds(back.Stamp), 5);
  // Only the "\r\n" is left in the view, and a line end alone is not a record.
  EXPECT_FALSE(ReadCSVRecord(iterator, back, input));
}

TEST(TableCSVTest, QuotesAndBackslashesInTextAreEscapedAndRoundTrip) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"a\"b", "\"a\\\"b\""}, {"C:\\dir\\", "\"C:\\\\dir\\\\\""},         {"\\\"", "\"\\\\\\\"\""},
      {"", "\"\""},           {"line\r\nnext, ü", "\"line\r\nnext, ü\""},
  };
  for (const auto& c : cases) {
    TTextRecord record;
    record.Text = c.text;
    const std::string line = Line(kOnlyText, record);
    EXPECT_EQ(line, c.written + "\r\n") << c.text;
    TTextRecord back;
    std::string_view input = line;
    ASSERT_TRUE(ReadCSVRecord(kOnlyText, back, input)) << c.text;
    EXPECT_EQ(back.Text, c.text);
  }
}

TEST(TableCSVTest, OlderFilesWithUnescapedBackslashesReadThemAsEscapes) {
  TTextRecord record;
  // A backslash is dropped and the character after it is kept literally, so \t gives the letter t
  // and not a tab, and \" gives a quote that does not end the text.
  std::string_view input = "\"C:\\tmp\\\"x\"\r\n";
  ASSERT_TRUE(ReadCSVRecord(kOnlyText, record, input));
  EXPECT_EQ(record.Text, "C:tmp\"x");
}

TEST(TableCSVTest, NumberBoundsPerType) {
  const struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"1,255,65535,4294967295\r\n", true},
      {"255,0,0,0", true},  // a bool field takes any byte value
      {"1,256,0,0\r\n", false},
      {"256,0,0,0\r\n", false},
      {"0,0,65536,0\r\n", false},
      {"0,0,0,4294967296\r\n", false},
      {"0,0,0,99999999999999999999\r\n", false},
      {"0,,0,0\r\n", false},    // empty number
      {"0,-1,0,0\r\n", false},  // other character
      {"0,1 ,0,0\r\n", false},
      {"0,0,0\r\n", false},  // the line ends early: the next "number" is empty
      {"0:1]2\r3", true},    // any delimiter ends a number
  };
  // A number is a run of digits that ends at a delimiter or at the end of the data and must fit
  // its field: 255 passes for Byte and 256 fails. The last row reads as 0, 1, 2 and 3, ended by
  // ":", "]", "\r" and the end of the data.
  for (const auto& c : cases) {
    TNumbersRecord record;
    std::string_view input = c.line;
    EXPECT_EQ(ReadCSVRecord(kNumberFields, record, input), c.ok) << c.line;
  }
  TNumbersRecord record;
  std::string_view input = "255,255,65535,4294967295";
  ASSERT_TRUE(ReadCSVRecord(kNumberFields, record, input));
  // The column held 255; any value other than 0 reads as true.
  EXPECT_TRUE(record.Flag);
  EXPECT_EQ(record.Byte, 255);
  EXPECT_EQ(record.Word, 65535);
  EXPECT_EQ(record.Long, 4294967295u);
}

TEST(TableCSVTest, ByteFieldHolding256FailsTheRecordAfterTheEarlierFields) {
  TNumbersRecord record;
  // The 1 is stored, 256 then stops the read, and the 7 is never reached, so Word keeps its 0.
  std::string_view input = "1,256,7,8\r\n";
  EXPECT_FALSE(ReadCSVRecord(kNumberFields, record, input));
  EXPECT_TRUE(record.Flag);  // read before the failure
  EXPECT_EQ(record.Word, 0);
}

TEST(TableCSVTest, PropertyListsWrittenAndRead) {
  TTextRecord record;
  EXPECT_EQ(Line(kTextFields, record), "\"\",[],[]\r\n");
  std::string_view input = "\"\",[],[]\r\n";
  // Both members are filled first, so that "[]" has something to replace.
  record.Properties.SetUInt16(3, 3);
  record.Numbers.Add(9);
  ASSERT_TRUE(ReadCSVRecord(kTextFields, record, input));
  EXPECT_EQ(record.Properties.GetLength(), 0);  // a field read replaces the member
  EXPECT_EQ(record.Numbers.GetSize(), 0);

  // An empty value is written as the id and ":" alone.
  TPropsRecord empty;
  // The raw layout is a two-byte id, a two-byte length and the value, high byte first: 00 05 00 00
  // is id 5 with no bytes, and 00 06 00 01 7f is id 6 with the single byte 7f.
  const std::uint8_t header[] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x7F};
  std::memcpy(empty.Properties.Resize(sizeof header), header, sizeof header);
  EXPECT_EQ(Line(kPropsFields, empty), ",[5:,6:7f]\r\n");
  TPropsRecord back;
  std::string_view line = ",[5:,6:7f]\r\n";
  ASSERT_TRUE(ReadCSVRecord(kPropsFields, back, line));
  EXPECT_FALSE(back.Properties.Differs(empty.Properties));
  // An empty vector means that id 5 is present without bytes. It survives because another property
  // follows it; the next test shows an empty value in last place being dropped.
  EXPECT_EQ(Property(back.Properties, 5), std::vector<std::uint8_t>{});
}

TEST(TableCSVTest, PropertyValueReadingRules) {
  const struct {
    const char* line;
    bool ok;
    std::uint16_t id;
    std::vector<std::uint8_t> value;  // {0xEE, 0xEE}: absent
  } cases[] = {
      {",[1:0a]", true, 1, {0x0a}},
      {",[1:0A]", true, 1, {0x00}},               // upper-case digits count as 0
      {",[1:zz9f]", true, 1, {0x00, 0x9f}},       // any other character too
      {",[1:]", true, 1, {0xEE, 0xEE}},           // last and empty: dropped
      {",[1:01,1:0203]", true, 1, {0x02, 0x03}},  // a repeated id keeps the last value
      {",[1:01\n2:02]", true, 2, {0x02}},         // "\n" also ends a value
      {",[65535:ff]", true, 65535, {0xff}},
      {",[65536:ff]", false, 0, {}},
      {",[1:abc]", false, 0, {}},  // odd number of digits
      {",[1=ab]", false, 0, {}},   // an id ends with ":"
      {",[1,ab]", false, 0, {}},
      {",[1:ab", false, 0, {}},  // the end of the data inside the list
      {",[", false, 0, {}},
      {",1:ab]", false, 0, {}},  // no "["
  };
  // The comma that opens each line closes the empty Data column; Gap has no column and so no
  // comma. In the rows that must fail, id and value are only placeholders.
  for (const auto& c : cases) {
    TPropsRecord record;
    std::string_view input = c.line;
    // A wrong result ends the test here, since the record would not be worth looking at.
    ASSERT_EQ(ReadCSVRecord(kPropsFields, record, input), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(Property(record.Properties, c.id), c.value) << c.line;
    }
  }
}

TEST(TableCSVTest, OverlongPropertyValueFailsTheRecord) {
  // Two digits make one byte, so this value has 65535 bytes, the most a 16-bit length can hold.
  // One byte more must fail the record.
  std::string line = ",[1:" + std::string(2 * 65535, '0') + "]";
  TPropsRecord record;
  std::string_view input = line;
  ASSERT_TRUE(ReadCSVRecord(kPropsFields, record, input));
  EXPECT_EQ(Property(record.Properties, 1).size(), 65535u);
  line = ",[1:" + std::string(2 * 65536, '0') + "]";
  // The view is set again because assigning to the string may move its characters, and the earlier
  // read has advanced the view.
  input = line;
  EXPECT_FALSE(ReadCSVRecord(kPropsFields, record, input));
}

TEST(TableCSVTest, NumberListReadingRules) {
  const struct {
    const char* line;
    bool ok;
    std::vector<std::uint32_t> numbers;
  } cases[] = {
      {"\"\",[],[]", true, {}},
      {"\"\",[0,4294967295],[]", true, {0, 4294967295u}},
      {"\"\",[1,],[]", false, {}},
      {"\"\",[1:2],[]", false, {}},
      {"\"\",[1", false, {}},
      {"\"\",1,[]", false, {}},
      {"\"\",[4294967296],[]", false, {}},
  };
  // Inside the brackets only "," separates numbers, although ":" is accepted between number
  // columns. A trailing comma fails because the number after it is empty.
  for (const auto& c : cases) {
    TTextRecord record;
    std::string_view input = c.line;
    ASSERT_EQ(ReadCSVRecord(kTextFields, record, input), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(std::vector<std::uint32_t>(record.Numbers.begin(), record.Numbers.end()),
                c.numbers);
    }
  }
}

TEST(TableCSVTest, MalformedTextFailsTheRecord) {
  // In turn: no opening quote, no closing quote, data that ends right after a backslash, and a
  // character after the closing quote that is no delimiter.
  for (const char* line : {"x", "\"open", "\"ends in escape\\", "\"a\"b"}) {
    TTextRecord record;
    std::string_view input = line;
    EXPECT_FALSE(ReadCSVRecord(kOnlyText, record, input)) << line;
  }
}

TEST(TableCSVTest, ALineThatIsNotUtf8IsReadOneCharacterPerByte) {
  const struct {
    const char* line;
    const char* text;
  } cases[] = {
      {"\"Gr\xFC\xDF\"\r\n", "Gr\u00FC\u00DF"},
      {"\"bad \xC3\x28\"", "bad \u00C3("},
      {"\"\xC3\xBC\"\r\n", "\u00FC"},  // valid UTF-8 stays as it is
  };
  // In the second row C3 announces a two-byte sequence but 28 cannot continue it, so the line is
  // not UTF-8 and the two bytes become two characters, U+00C3 and "(".
  for (const auto& c : cases) {
    TTextRecord record;
    std::string_view input = c.line;
    ASSERT_TRUE(ReadCSVRecord(kOnlyText, record, input)) << c.text;
    EXPECT_EQ(record.Text, c.text);
  }
  // The whole line decides: a valid sequence in one column is bytes too when another column
  // is not UTF-8, as the writer of such a line wrote every column in one code page.
  VDB::Test::CFakeBackEnd database;
  CContractTable table(database);
  TContractRecord record;
  record.Name = "\xC3\xBC";
  record.Text4 = "x";
  std::string line = Line(table.GetFields(), record);
  // Puts the lone byte FC in place of the x in Text4, which makes the line as a whole invalid
  // UTF-8 while Name still holds a valid sequence.
  line.replace(line.find("\"x\""), 3, "\"\xFC\"");
  std::string_view input = line;
  ASSERT_TRUE(ReadCSVRecord(table.GetFields(), record, input));
  // The bytes C3 and BC are taken one by one, giving two characters instead of a single U+00FC.
  EXPECT_EQ(record.Name, "\u00C3\u00BC");
  EXPECT_EQ(record.Text4, "\u00FC");
}

TEST(TableCSVTest, EmptyColumnsNeedTheirSeparators) {
  VDB::Test::CFakeBackEnd database;
  CContractTable table(database);
  TContractRecord record;
  std::string line = Line(table.GetFields(), record);
  std::string_view input = line;
  ASSERT_TRUE(ReadCSVRecord(table.GetFields(), record, input));
  // Drop one of the separators between the empty columns after the number list.
  const auto at = line.find("],,") + 1;
  // The position found is the comma just after the number list's "]". With one comma gone, the
  // last empty column before the property list meets "[" where its separator should be.
  line.erase(at, 1);
  input = line;
  EXPECT_FALSE(ReadCSVRecord(table.GetFields(), record, input));
}

TEST(TableCSVTest, RecordsInARowWhetherALineEndsOnANumberOrAList) {
  // Ends on a number: the number takes the "\r", the next read skips the "\n".
  std::string numbers;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // Each record is appended to the same string, so the lines stand directly one after another.
    TNumbersRecord record;
    record.Long = i * 1000;
    record.Byte = static_cast<std::uint8_t>(i);
    WriteCSVRecord(kNumberFields, record, numbers);
  }
  EXPECT_EQ(numbers, "0,1,0,1000\r\n0,2,0,2000\r\n0,3,0,3000\r\n");
  std::string_view input = numbers;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // A new record for every read, so that no value can be left over from the line before.
    TNumbersRecord record;
    ASSERT_TRUE(ReadCSVRecord(kNumberFields, record, input)) << i;
    EXPECT_EQ(record.Long, i * 1000);
    EXPECT_EQ(record.Byte, i);
  }
  TNumbersRecord end;
  // Only the final "\n" remains; it is skipped and no data follows.
  EXPECT_FALSE(ReadCSVRecord(kNumberFields, end, input));

  // Ends on a list: the "\r\n" is left whole for the next read.
  std::string lists;
  for (std::uint16_t i = 1; i <= 2; ++i) {
    TTextRecord record;
    record.Text = "t" + std::to_string(i);
    // The id and the value are both i. A 16-bit value is two bytes with the high one first, so 1
    // is written as 1:0001.
    record.Properties.SetUInt16(i, i);
    WriteCSVRecord(kTextFields, record, lists);
  }
  EXPECT_EQ(lists, "\"t1\",[],[1:0001]\r\n\"t2\",[],[2:0002]\r\n");
  input = lists;
  for (std::uint16_t i = 1; i <= 2; ++i) {
    TTextRecord record;
    ASSERT_TRUE(ReadCSVRecord(kTextFields, record, input)) << i;
    EXPECT_EQ(record.Text, "t" + std::to_string(i));
    std::uint16_t value = 0;
    EXPECT_TRUE(record.Properties.GetUInt16(i, value));
    EXPECT_EQ(value, i);
  }
  TTextRecord last;
  // The whole "\r\n" of the second line remains here, and it must not count as a third record.
  EXPECT_FALSE(ReadCSVRecord(kTextFields, last, input));
}

TEST(TableCSVTest, EmptyInputHasNoRecord) {
  for (const char* text : {"", "\r", "\n", "\r\n"}) {
    // False is the answer both for the end of the data and for a malformed record, so a loop that
    // reads until false stops at either.
    TNumbersRecord record;
    std::string_view input = text;
    EXPECT_FALSE(ReadCSVRecord(kNumberFields, record, input)) << text;
  }
}

}  // namespace
}  // namespace KORVAN::VDB
