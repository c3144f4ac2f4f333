// The dump reader on its own: the calls a document turns into, with texts delivered in pieces
// as libxml2 delivers them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vdb_xml/CXMLImportBase.h"

namespace KORVAN::VDB {
namespace {

using Attributes = std::vector<std::string>;

// Records what the reader hands on.
class CRecordingReader : public CXMLImportBase {
 public:
  // Holds the table starts, table ends and data values in the order they arrive. The other
  // callbacks fill a member of their own or do nothing, so a comparison with the whole vector says
  // nothing about them.
  std::vector<std::string> Calls;
  // Grows over all revisions a reader sees and is never cleared: two records leave their bytes one
  // after the other.
  std::vector<std::uint8_t> RevisionBytes;
  std::vector<std::uint8_t> BinaryBytes;
  std::vector<FieldType> Types;
  VCM::CDirectoryData Directory;
  VCM::CPropertyList Properties;

  // Starts the path of elements, each without attributes but the last.
  void Open(const std::vector<std::string>& path, const Attributes& names = {},
            const Attributes& values = {}) {
    // Written as i + 1 < size, not i < size - 1, because the unsigned subtraction would wrap
    // around for an empty path.
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i + 1 < path.size()) {
        OnStartElement(path[i], {}, {});
      } else {
        OnStartElement(path[i], names, values);
      }
    }
  }

 protected:
  void SetLogSerialNo(std::uint32_t) override {}
  void BeginTable(const std::string& name, bool, std::uint32_t) override {
    Calls.push_back("BeginTable " + name);
  }
  void EndTable() override { Calls.push_back("EndTable"); }
  void AddSchemaField(const std::string&, FieldType type, std::uint32_t) override {
    Types.push_back(type);
  }
  void AddIndex(const CArray<std::uint16_t>&, bool) override {}
  void BeginProcessRecordData() override {}
  void EndProcessRecordData() override {}
  void ProcessDataValue(XMLNames::ElementId element, const std::string& text) override {
    // The number is the element's id, so an entry shows which element the text came from as well
    // as the text: "25:..." for TimestampData, "15:..." for String2Data.
    Calls.push_back(std::to_string(element) + ":" + text);
  }
  void ProcessBinaryValue(XMLNames::ElementId, const VCM::CByteBuffer& bytes) override {
    // Replaces what an earlier value left, unlike the revision bytes, which are appended.
    BinaryBytes.assign(bytes.GetData(), bytes.GetData() + bytes.GetLength());
  }
  void ProcessArrayValue(const CArray<std::uint32_t>&) override {}
  void ProcessDirectoryValue(VCM::CDirectoryData& directory) override { Directory = directory; }
  void ProcessDirectory2Value(VCM::CDirectoryData2&) override {}
  void ProcessPropertiesValue(const VCM::CPropertyList& properties) override {
    Properties = properties;
  }
  void ProcessIntegrationsValue(const CArray<VCM::TIntegration>&) override {}
  void BeginRevTable(const std::string&) override {}
  void EndRevTable() override {}
  void BeginProcessRevRecord(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void ProcessRevRecordData(const std::uint8_t* bytes, std::uint32_t count) override {
    // Appending lets a revision arrive in any number of calls; the tests compare only the joined
    // bytes.
    RevisionBytes.insert(RevisionBytes.end(), bytes, bytes + count);
  }
  void EndProcessRevRecord() override {}
  void ProcessFragRefRecord(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            const VCM::CSHA256Hash::Digest&, std::uint32_t) override {}
  void ProcessFragment(const VCM::CSHA256Hash::Digest&, std::uint16_t, std::uint32_t,
                       const VCM::CByteBuffer&) override {}
};

// Given to Open, this path starts RevTable without a Name, since only Record gets attributes. A
// test that checks the error flag starts the elements one by one instead.
const std::vector<std::string> kRecordPath = {"Korvan", "Database", "RevTable", "Record"};
const Attributes kRecordNames = {"ID", "StreamID", "Revision"};
const Attributes kRecordValues = {"1", "2", "3"};

// Opens a record of a table with all its attributes, so that nothing on the way sets the error
// flag.
void OpenRecordData(CRecordingReader& reader) {
  // Leaves the reader inside RecordData, ready for a value element, with "BeginTable t" already
  // the first entry of Calls.
  reader.OnStartElement("Korvan", {}, {});
  reader.OnStartElement("Database", {}, {});
  reader.OnStartElement("Table", {"Name", "UsesAutoInc", "NextAutoIncValue"}, {"t", "false", "0"});
  reader.OnStartElement("Data", {}, {});
  reader.OnStartElement("RecordData", {}, {});
}

// "AAECAwQFBgcICQ==" is bytes 0..9. Each split cuts the text at another place: inside a group,
// between groups, before the padding, between line breaks.
TEST(CXMLImportBaseTest, ARevisionTextSplitAnywhereDecodesWhole) {
  // Eighteen characters: two groups of four, a line break, two groups of four. The sixteen base64
  // characters, less two of padding, give 4 * 3 - 2 = 10 bytes.
  const std::string text = "AAECAwQF\r\nBgcICQ==";
  const std::vector<std::uint8_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::size_t first = 0; first <= text.size(); ++first) {
    // Both bounds include the text's size, so empty pieces occur too: first = 0 empties the first
    // piece, second = first the middle one. With first = 2 and second = 5 the pieces are "AA",
    // "ECA" and "wQF\r\nBgcICQ==".
    for (std::size_t second = first; second <= text.size(); second += 3) {
      SCOPED_TRACE(std::to_string(first) + "," + std::to_string(second));
      // A new reader for each split, because the recorded bytes would otherwise pile up.
      CRecordingReader reader;
      reader.Open(kRecordPath, kRecordNames, kRecordValues);
      reader.OnText(std::string_view(text).substr(0, first));
      reader.OnText(std::string_view(text).substr(first, second - first));
      reader.OnText(std::string_view(text).substr(second));
      reader.OnEndElement();
      EXPECT_EQ(reader.RevisionBytes, expected);
    }
  }
}

// A group left incomplete by one revision never reaches the next one.
TEST(CXMLImportBaseTest, AnIncompleteGroupDoesNotReachTheNextRevision) {
  CRecordingReader reader;
  reader.Open(kRecordPath, kRecordNames, kRecordValues);
  // If "AwQ" were carried over, the "B" of the next text would complete it to "AwQB", bytes 3, 4
  // and 1, and shift every group after it. The bytes 3 and 4 that the three characters already
  // determine are not handed on either.
  reader.OnText("AAEC" "AwQ");  // bytes 0..2 and an incomplete group
  reader.OnEndElement();
  reader.OnStartElement("Record", kRecordNames, kRecordValues);
  reader.OnText("BgcI");
  reader.OnEndElement();
  EXPECT_EQ(reader.RevisionBytes, (std::vector<std::uint8_t>{0, 1, 2, 6, 7, 8}));
}

// Characters outside the base64 alphabet are skipped wherever they stand, in binary values and
// revisions alike; they do not fail the restore.
TEST(CXMLImportBaseTest, CharactersOutsideTheBase64AlphabetAreSkipped) {
  // Without the space, "*", tab, "-", "!" and line break this is "AAECAwQFBgcICQ==". The "-"
  // counts as foreign although the URL-safe variant of base64 gives it a value.
  const std::string text = " AA*EC\tAw-QF!Bg\r\ncICQ==";
  const std::vector<std::uint8_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  CRecordingReader reader;
  OpenRecordData(reader);
  reader.OnStartElement("BinaryData", {}, {});
  reader.OnText(text);
  reader.OnEndElement();
  EXPECT_EQ(reader.BinaryBytes, expected);
  CRecordingReader revisions;
  revisions.OnStartElement("Korvan", {}, {});
  revisions.OnStartElement("Database", {}, {});
  // RevTable gets its Name here because the error flag must still be clear at the end.
  revisions.OnStartElement("RevTable", {"Name"}, {"revision"});
  revisions.OnStartElement("Record", kRecordNames, kRecordValues);
  revisions.OnText(text);
  revisions.OnEndElement();
  EXPECT_EQ(revisions.RevisionBytes, expected);
  EXPECT_FALSE(reader.GetErrorFlag());
  EXPECT_FALSE(revisions.GetErrorFlag());
}

TEST(CXMLImportBaseTest, ATimestampInTwoPiecesIsPassedWhole) {
  CRecordingReader reader;
  reader.Open({"Korvan", "Database", "Table", "Data", "RecordData", "TimestampData"});
  reader.OnText("2020-01-02T0");
  reader.OnText("3:04:05");
  reader.OnEndElement();
  // The single entry shows that neither piece was passed on alone. The Table opened here has no
  // attributes and makes no BeginTable call.
  EXPECT_EQ(reader.Calls, std::vector<std::string>{"25:2020-01-02T03:04:05"});
}

TEST(CXMLImportBaseTest, ADirectoryEntryNameIsTheAttributeFollowedByTheText) {
  CRecordingReader reader;
  reader.Open({"Korvan", "Database", "Table", "Data", "RecordData", "DirectoryData"});
  reader.OnStartElement("DirectoryElementData", {"Name", "ID"}, {"ab", "12"});
  reader.OnText("c");
  reader.OnText("d");
  // The first end closes the entry, the second the DirectoryData around it; the recorded directory
  // is looked at only after both.
  reader.OnEndElement();
  reader.OnEndElement();
  std::uint32_t id = 0;
  EXPECT_TRUE(reader.Directory.Find("abcd", id));
  EXPECT_EQ(id, 12u);
}

// A text without the encoding attribute (as every dump written before it existed) is taken as
// it stands, even when it looks like base64; with Encoding="base64" it is decoded, in whatever
// pieces it arrives; an unknown encoding sets the error flag.
TEST(CXMLImportBaseTest, EncodedTextsAreDecodedAndPlainOnesTakenAsTheyStand) {
  struct Case {
    const char* what;
    Attributes names;
    Attributes values;
    std::vector<std::string> pieces;
    std::string expected;
    bool error;
  };
  // "G0E=" decodes to the bytes 1B and 41, ESC and "A". The expected literals are split after \x1B
  // because a hex escape takes in every hex digit that follows, and "A" is one. In the last case
  // the text is still passed on as it stands, besides the error flag being set.
  const Case cases[] = {
      {"plain", {"FieldID"}, {"t-Field-1"}, {"G0E="}, "15:G0E=", false},
      {"encoded",
       {"FieldID", "Encoding"},
       {"t-Field-1", "base64"},
       {"G0E="},
       "15:\x1B"
       "A",
       false},
      {"encoded in pieces, any case",
       {"FieldID", "encoding"},
       {"t-Field-1", "BASE64"},
       {"G", "0\r\n", "E="},
       "15:\x1B"
       "A",
       false},
      {"unknown encoding", {"FieldID", "Encoding"}, {"t-Field-1", "hex"}, {"1B"}, "15:1B", true},
  };
  for (const Case& c : cases) {
    CRecordingReader reader;
    OpenRecordData(reader);
    reader.OnStartElement("String2Data", c.names, c.values);
    for (const std::string& piece : c.pieces) reader.OnText(piece);
    reader.OnEndElement();
    // There is no EndTable entry, as the table is still open at this point.
    EXPECT_EQ(reader.Calls, (std::vector<std::string>{"BeginTable t", c.expected})) << c.what;
    EXPECT_EQ(reader.GetErrorFlag(), c.error) << c.what;
  }
}

TEST(CXMLImportBaseTest, EncodedDirectoryEntryNamesAreDecoded) {
  CRecordingReader reader;
  OpenRecordData(reader);
  reader.OnStartElement("DirectoryData", {}, {});
  reader.OnStartElement("DirectoryElementData", {"ID", "Encoding"}, {"12", "base64"});
  reader.OnText("YRti");  // "a", ESC, "b"
  reader.OnEndElement();
  reader.OnStartElement("DirectoryElementData", {"ID"}, {"13"});
  // The same text as before but without the attribute: the encoding of entry 12 must not carry
  // over to entry 13.
  reader.OnText("YRti");
  reader.OnEndElement();
  reader.OnEndElement();
  std::uint32_t id = 0;
  EXPECT_TRUE(
      reader.Directory.Find("a\x1B"
                            "b",
                            id));
  EXPECT_EQ(id, 12u);
  EXPECT_TRUE(reader.Directory.Find("YRti", id));
  EXPECT_EQ(id, 13u);
  EXPECT_FALSE(reader.GetErrorFlag());
}

TEST(CXMLImportBaseTest, TypeNamesOfTheReservedCodesAreRead) {
  CRecordingReader reader;
  reader.Open({"Korvan", "Database", "Table", "Schema"});
  const Attributes names = {"ID", "Name", "Type", "Options"};
  for (const char* type : {"SHA256", "uint64", "Directory2"}) {
    reader.OnStartElement("SchemaField", names, {"t-Field-0", "F", type, "0"});
    reader.OnEndElement();
  }
  // In the order of the loop: SHA256 is read as Reserved18, uint64 as Reserved17.
  EXPECT_EQ(reader.Types,
            (std::vector<FieldType>{FieldType::Reserved18, FieldType::Reserved17,
                                    FieldType::Directory2}));
  reader.OnStartElement("SchemaField", names, {"t-Field-0", "F", "Float", "0"});
  EXPECT_TRUE(reader.GetErrorFlag());
  EXPECT_TRUE(reader.IsReading());  // an unknown type name does not stop the reading
}

TEST(CXMLImportBaseTest, APropertyKeyGivenTwiceKeepsTheLastValue) {
  CRecordingReader reader;
  reader.Open({"Korvan", "Database", "Table", "Data", "RecordData", "PropertiesData"});
  for (const char* value : {"QUJD", "WFk="}) {  // "ABC", then "XY"
    // Both entries stand in one PropertiesData element, so the second meets the first in the same
    // list.
    reader.OnStartElement("PropertiesElementData", {"Key"}, {"5"});
    reader.OnText(value);
    reader.OnEndElement();
  }
  reader.OnEndElement();
  std::string text;
  ASSERT_TRUE(reader.Properties.GetString(5, text));
  EXPECT_EQ(text, "XY");
}

TEST(CXMLImportBaseTest, AMisplacedElementStopsAllFurtherHandling) {
  CRecordingReader reader;
  reader.Open({"Korvan", "Database", "Table"}, {"Name", "UsesAutoInc", "NextAutoIncValue"},
              {"t", "false", "0"});
  reader.OnStartElement("Data", {}, {});
  // This Table has all its attributes, so its place inside Data is the only thing wrong with it.
  reader.OnStartElement("Table", {"Name", "UsesAutoInc", "NextAutoIncValue"}, {"u", "false", "0"});
  EXPECT_TRUE(reader.GetErrorFlag());
  // An error flag alone lets the reading go on, as with an unknown type name; a misplaced element
  // ends it as well.
  EXPECT_FALSE(reader.IsReading());
  reader.OnEndElement();
  reader.OnEndElement();
  // Neither "BeginTable u" nor an EndTable appears: once reading has stopped, the end calls are
  // ignored too.
  EXPECT_EQ(reader.Calls, std::vector<std::string>{"BeginTable t"});
}

}  // namespace
}  // namespace KORVAN::VDB
