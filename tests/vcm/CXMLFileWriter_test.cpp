/*
 * Checks the XML writer by its output: documents go to a plain file, a gzip file, memory or
 * standard output, and the bytes are compared with golden text or handed to xmllint. WriteSample
 * drives the shared document, while kSampleFlat and kSampleIndented hold its two expected forms,
 * so a change to the sample has to be made in all three. Files are read back after the writer has
 * been closed or destroyed; memory output has to be read before that. The failure tests show which
 * errors come out of Open and which are held back until Close.
 */
#include "vcm/CXMLFileWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TempDir.h"

namespace KORVAN::VCM {
namespace {

// Binary mode keeps line breaks untranslated, so comparisons are byte for byte. A file that cannot
// be opened yields an empty string.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes one small document exercising every writer operation; elements are ended on the text
// writer directly, as callers do.
void WriteSample(CXMLFileWriter& writer) {
  std::array<std::uint8_t, CXMLFileWriter::kHashSize> digest{};
  // Gives 1, 9, 17 and so on up to 31 * 8 + 1 = 249, which still fits a byte. The low values need
  // a leading zero in hex: the first byte must come out as "01".
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
  writer.StartElement("Database");
  // The numbers in this sample sit at the limits of their types; read as signed 32-bit, this one
  // would print as -1.
  writer.WriteUIntAttribute("Serial", 4294967295u);
  writer.WriteUInt16Attribute("Version", 65535);
  writer.WriteAttribute("Name", "a<b&\"c\"");
  writer.StartElement("Table");
  writer.WriteFieldAttribute("Key", "files", 12);
  writer.WriteHashAttribute(digest);
  writer.StartElement("I8");
  // An 8-bit integer is often a character type, so this also checks that digits are written and
  // not the raw byte.
  writer.WriteInt8Text(-128);
  xmlTextWriterEndElement(writer.GetTextWriter());
  writer.StartElement("U8");
  writer.WriteUInt8Text(255);
  xmlTextWriterEndElement(writer.GetTextWriter());
  writer.StartElement("U16");
  writer.WriteUInt16Text(65535);
  xmlTextWriterEndElement(writer.GetTextWriter());
  writer.StartElement("U32");
  writer.WriteUInt32Text(4294967295u);
  xmlTextWriterEndElement(writer.GetTextWriter());
  writer.StartElement("T");
  // Markup characters must be escaped, while the three UTF-8 bytes of the euro sign must pass
  // through unchanged.
  writer.WriteText("x<y & z>w \xE2\x82\xAC");
  // Ends T alone. Table and Database stay open on return, so the caller either ends them or leaves
  // that to Close.
  xmlTextWriterEndElement(writer.GetTextWriter());
}

// The digest from WriteSample as lowercase hex, two digits a byte: 0x01, 0x09, 0x11, ending in 249
// = 0xf9.
const char kSampleHash[] = "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9";

const std::string kSampleFlat =
    std::string(
        "<?xml version=\"1.0\"?>\n"
        "<Database Serial=\"4294967295\" Version=\"65535\" Name=\"a&lt;b&amp;&quot;c&quot;\">"
        "<Table Key=\"files-Field-12\" Hash=\"") +
    kSampleHash +
    "\">"
    "<I8>-128</I8><U8>255</U8><U16>65535</U16><U32>4294967295</U32>"
    "<T>x&lt;y &amp; z&gt;w \xE2\x82\xAC</T></Table></Database>\n";

// Two spaces per level. Elements that hold text keep it on the same line as their tags, so
// indenting adds no blanks to the values.
const std::string kSampleIndented =
    std::string(
        "<?xml version=\"1.0\"?>\n"
        "<Database Serial=\"4294967295\" Version=\"65535\" Name=\"a&lt;b&amp;&quot;c&quot;\">\n"
        "  <Table Key=\"files-Field-12\" Hash=\"") +
    kSampleHash +
    "\">\n"
    "    <I8>-128</I8>\n"
    "    <U8>255</U8>\n"
    "    <U16>65535</U16>\n"
    "    <U32>4294967295</U32>\n"
    "    <T>x&lt;y &amp; z&gt;w \xE2\x82\xAC</T>\n"
    "  </Table>\n"
    "</Database>\n";

TEST(CXMLFileWriterTest, PlainFileGoldenTextFlatAndIndented) {
  KORVAN::Test::TempDir dir;
  for (const bool indent : {false, true}) {
    const auto path = dir / (indent ? "indented.xml" : "flat.xml");
    CXMLFileWriter writer;
    ASSERT_TRUE(writer.Open(path.string(), indent, false));
    EXPECT_TRUE(writer.IsOpen());
    WriteSample(writer);
    // Must come before the file is read: Close ends the two elements that WriteSample left open
    // and completes the output.
    ASSERT_TRUE(writer.Close());
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(ReadBytes(path), indent ? kSampleIndented : kSampleFlat);
  }
}

TEST(CXMLFileWriterTest, MemoryOutputIsReadableBeforeClose) {
  CXMLFileWriter writer;
  ASSERT_TRUE(writer.OpenMemory(false));
  WriteSample(writer);
  // Ends Table and then Database by hand, because the text is compared before Close could do it.
  xmlTextWriterEndElement(writer.GetTextWriter());
  xmlTextWriterEndElement(writer.GetTextWriter());
  // Everything but the line break that ending the document adds.
  EXPECT_EQ(writer.MemoryText(), kSampleFlat.substr(0, kSampleFlat.size() - 1));
  EXPECT_TRUE(writer.Close());
  // The text is gone after Close, so a caller has to take it before closing.
  EXPECT_TRUE(writer.MemoryText().empty());
}

TEST(CXMLFileWriterTest, GzipAppendsSuffixOnceAndXmllintAcceptsTheOutput) {
  KORVAN::Test::TempDir dir;
  struct Case {
    const char* given;
    const char* written;
  };
  // The suffix is added to a name without it and not doubled on a name that already has it.
  const Case cases[] = {{"x.xml", "x.xml.gz"}, {"y.xml.gz", "y.xml.gz"}};
  for (const auto& c : cases) {
    CXMLFileWriter writer;
    ASSERT_TRUE(writer.Open((dir / c.given).string(), true, true)) << c.given;
    WriteSample(writer);
    ASSERT_TRUE(writer.Close());

    const std::string bytes = ReadBytes(dir / c.written);
    ASSERT_GE(bytes.size(), 2u) << c.written;
    // 0x1F 0x8B opens a gzip stream. The casts matter where char is signed: 0x8B would otherwise
    // compare as -117.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8B);
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(c.written) + ".gz")));
    // Compares contents, not pointers. For "y.xml.gz" both names are the same file, which must
    // exist, so the check is left out.
    if (std::string(c.given) != c.written) {
      EXPECT_FALSE(std::filesystem::exists(dir / c.given));
    }

    // The shell returns the status of the last command in the pipe, so 0 means xmllint accepted
    // the document.
    const std::string check =
        "zcat '" + (dir / c.written).string() + "' | xmllint --noout - 2>/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0) << c.written;
    // Without a pipe the status is that of zcat itself, so a damaged gzip stream is caught here
    // before the bytes are compared.
    const std::string compare =
        "zcat '" + (dir / c.written).string() + "' > '" + (dir / "unzipped.xml").string() + "'";
    ASSERT_EQ(std::system(compare.c_str()), 0);
    EXPECT_EQ(ReadBytes(dir / "unzipped.xml"), kSampleIndented);
  }
}

// The path names a file, never a URI: "%41" stays as it is.
TEST(CXMLFileWriterTest, PathIsTakenLiterally) {
  KORVAN::Test::TempDir dir;
  CXMLFileWriter writer;
  ASSERT_TRUE(writer.Open((dir / "a%41b.xml").string(), false, false));
  writer.StartElement("a");
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(ReadBytes(dir / "a%41b.xml"), "<?xml version=\"1.0\"?>\n<a/>\n");
  // "%41" is the URI escape for "A", so this name would appear if the path were decoded.
  EXPECT_FALSE(std::filesystem::exists(dir / "aAb.xml"));
}

TEST(CXMLFileWriterTest, NoPathWritesToStandardOutput) {
  CXMLFileWriter writer;
  testing::internal::CaptureStdout();
  // The result is kept and asserted later: a failing ASSERT returns at once, which would leave
  // standard output captured.
  const bool opened = writer.Open(std::nullopt, false, false);
  if (opened) {
    writer.StartElement("out");
    writer.WriteText("1");
  }
  // Closed before the capture is collected, so that the end tag and any buffered output are part
  // of it.
  const bool closed = writer.Close();
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(closed);
  EXPECT_EQ(output, "<?xml version=\"1.0\"?>\n<out>1</out>\n");
}

TEST(CXMLFileWriterTest, OutputThatCannotBeCreatedLeavesTheWriterClosed) {
  KORVAN::Test::TempDir dir;
  for (const bool gzip : {false, true}) {
    CXMLFileWriter writer;
    // The directory "missing" does not exist, so the file cannot be created in either mode.
    EXPECT_FALSE(writer.Open((dir / "missing" / "x.xml").string(), false, gzip));
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.GetTextWriter(), nullptr);
    // Closing a writer that is not open counts as success.
    EXPECT_TRUE(writer.Close());
  }
}

// A full disk must not pass for success: a short document fails at the final close, a long one
// already while writing; either way Close reports it.
TEST(CXMLFileWriterTest, FullDiskIsReportedByClose) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    CXMLFileWriter writer;
    // Opening succeeds because the device exists; it is the writes to it that fail for lack of
    // space.
    ASSERT_TRUE(writer.Open("/dev/full", false, false));
    writer.StartElement("a");
    writer.WriteText(std::string(size, 'x'));
    EXPECT_FALSE(writer.Close()) << size;
    EXPECT_FALSE(writer.IsOpen());
  }
}

TEST(CXMLFileWriterTest, TextThatIsNotUtf8OrNotXmlFailsTheDocument) {
  // Not UTF-8; then characters XML 1.0 cannot carry, not even as references (ESC, U+0001,
  // U+000B, U+001F, U+FFFE, U+FFFF): a document holding them could never be read back.
  const char* const invalid[] = {"\xFF", "a\xC3", "\xED\xA0\x80", "a\x1B[0m",    "\x01",
                                 "\x0B", "\x1F",  "\xEF\xBF\xBE", "\xEF\xBF\xBF"};
  for (const char* text : invalid) {
    // Tries the bad text as element name (0), attribute value (1) and element text (2).
    for (int where = 0; where < 3; ++where) {
      CXMLFileWriter writer;
      ASSERT_TRUE(writer.OpenMemory(false));
      writer.StartElement(where == 0 ? text : "e");
      if (where == 1) writer.WriteAttribute("k", text);
      if (where == 2) writer.WriteText(text);
      // The rejected text must not reach the output, even though the error itself is reported only
      // by Close.
      EXPECT_EQ(writer.MemoryText().find(text), std::string_view::npos);
      EXPECT_FALSE(writer.Close()) << where;
    }
  }
  // Tab, line feed and carriage return are carried; so are the characters around the gaps.
  {
    CXMLFileWriter writer;
    ASSERT_TRUE(writer.OpenMemory(false));
    writer.StartElement("e");
    // The multi-byte characters are U+D7FF, U+E000, U+FFFD and U+10FFFF: the edges of the
    // surrogate gap, the last one before U+FFFE, and the end of Unicode.
    writer.WriteAttribute("k", "\t\n\r\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
    writer.WriteText("\t\n\r ~\x7F");
    EXPECT_TRUE(writer.Close());
  }
  // A later document on the same writer starts clean.
  CXMLFileWriter writer;
  ASSERT_TRUE(writer.OpenMemory(false));
  writer.WriteText("\xFF");
  EXPECT_FALSE(writer.Close());
  // Opening again has to drop the failure recorded for the previous document, or the Close below
  // would fail too.
  ASSERT_TRUE(writer.OpenMemory(false));
  writer.StartElement("ok");
  EXPECT_TRUE(writer.Close());
}

TEST(CXMLFileWriterTest, DestructorCompletesTheDocument) {
  KORVAN::Test::TempDir dir;
  {
    // The inner block ends the writer's life before the file is checked; a and b are still open at
    // that point.
    CXMLFileWriter writer;
    ASSERT_TRUE(writer.Open((dir / "d.xml").string(), false, true));
    writer.StartElement("a");
    writer.StartElement("b");
  }
  const std::string check =
      "zcat '" + (dir / "d.xml.gz").string() + "' | xmllint --noout - 2>/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace KORVAN::VCM
