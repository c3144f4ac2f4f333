/*
 * Checks the XML that the message writer produces, mostly by comparing the whole text byte for
 * byte. Calls append to one buffer behind an 8-byte header, and the open and close calls move a
 * depth that sets the indentation. Words of the writer itself are copied as they are, while texts
 * from records are escaped, encoded as base64 or mended, and mended ones are listed for the
 * caller. One test sends its output through the XML parser to show that the values survive the
 * round trip.
 */
#include "vcm/CXMLData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcm/CFilePath.h"
#include "vcm/CXMLParser.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {
namespace {

constexpr std::int32_t kHeaderSize = 8;

// The text after the message header; the header itself stays all zero.
std::string Text(const CXMLData& data) {
  EXPECT_GE(data.GetLength(), kHeaderSize);
  for (std::int32_t i = 0; i < kHeaderSize; ++i) EXPECT_EQ(data.GetData()[i], 0) << i;
  return std::string(reinterpret_cast<const char*>(data.GetData()) + kHeaderSize,
                     static_cast<std::size_t>(data.GetLength() - kHeaderSize));
}

// The texts TakeReplacedTexts lists, as "element@id".
std::vector<std::string> Replaced(CXMLData& data) {
  std::vector<std::string> texts;
  // Taking the texts also empties the writer's list, so a second call reports only what was mended
  // since the first.
  for (const CXMLData::TReplacedText& text : data.TakeReplacedTexts())
    texts.push_back(text.Element + "@" + text.ItemId);
  return texts;
}

TEST(CXMLDataTest, StartsAsAnEmptyMessage) {
  CXMLData data;
  EXPECT_EQ(data.GetLength(), kHeaderSize);
  EXPECT_EQ(data.GetDepth(), 0);
  EXPECT_EQ(Text(data), "");
}

TEST(CXMLDataTest, IndentationFollowsTheDepth) {
  CXMLData data;
  data.OpenElement("Changes");
  // An element with a value opens and closes on one line and leaves the depth alone; only the open
  // and close calls change it, by one tab each.
  data.WriteUIntElement("Count", 3);
  data.CloseElement("Changes");
  EXPECT_EQ(Text(data), "<Changes>\n\t<Count>3</Count>\n</Changes>\n");
  EXPECT_EQ(data.GetDepth(), 0);
}

TEST(CXMLDataTest, GoldenDocument) {
  CXMLData data;
  data.OpenRootElement("korvan.xsd");
  data.OpenElementWithId("Change", "change", 42);
  // WriteElement copies its text without escaping, which is why the "<" appears unchanged in the
  // expected document. Texts that come from outside belong in WriteTextElement.
  data.WriteElement("Raw", "a<b");
  data.WriteBoolElement("Yes", true);
  data.WriteBoolElement("No", false);
  data.WriteIdElement("Owner", "user", 7);
  data.WriteRefElement("User", "user", 7);
  // An id is the prefix and the numbers joined by hyphens. For changeset items the writer supplies
  // the prefix itself: 42 and 3 give "changeitem-42-3", and the reference form builds the same
  // text under refid.
  data.OpenChangesetItem(42, 3);
  data.WriteChangesetItemRef(41, 9);
  data.OpenElementWithId3("Rev", "rev", 1, 2, 3);
  data.WriteRefElement3("Base", "rev", 1, 2, 2);
  data.CloseElement("Rev");
  data.CloseElement("ChangesetItem");
  data.CloseElement("Change");
  data.CloseElement("Korvan");
  EXPECT_EQ(Text(data),
            "<Korvan xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:noNamespaceSchemaLocation=\"korvan.xsd\">\n"
            "\t<Change id=\"change-42\">\n"
            "\t\t<Raw>a<b</Raw>\n"
            "\t\t<Yes>true</Yes>\n"
            "\t\t<No>false</No>\n"
            "\t\t<Owner id=\"user-7\"/>\n"
            "\t\t<User refid=\"user-7\"/>\n"
            "\t\t<ChangesetItem id=\"changeitem-42-3\">\n"
            "\t\t\t<ChangesetItemRef refid=\"changeitem-41-9\"/>\n"
            "\t\t\t<Rev id=\"rev-1-2-3\">\n"
            "\t\t\t\t<Base refid=\"rev-1-2-2\"/>\n"
            "\t\t\t</Rev>\n"
            "\t\t</ChangesetItem>\n"
            "\t</Change>\n"
            "</Korvan>\n");
}

TEST(CXMLDataTest, CloseNeverGoesBelowDepthZero) {
  CXMLData data;
  data.CloseElement("A");
  data.CloseElement("B");
  // Two closes without an open leave the depth at 0, not -2, so this element starts without a tab
  // and brings the depth to exactly 1.
  data.OpenElement("C");
  EXPECT_EQ(data.GetDepth(), 1);
  EXPECT_EQ(Text(data), "</A>\n</B>\n<C>\n");
}

TEST(CXMLDataTest, TextElementEscaping) {
  struct Case {
    std::string_view text;
    const char* element;
  };
  using namespace std::string_view_literals;
  // One of < > & " or a backslash puts the text in double quotes and has all special characters
  // escaped, the apostrophe included; an apostrophe alone changes nothing. The backslash only
  // calls for the quotes and is not altered itself. A carriage return must be a reference because
  // an XML parser turns a raw one into a line feed. The sv suffix keeps the text behind a NUL.
  const Case cases[] = {
      {"plain", "<T>plain</T>\n"},
      {"", "<T></T>\n"},
      {"a<b", "<T>\"a&lt;b\"</T>\n"},
      {"it's", "<T>it's</T>\n"},
      {"a\\b", "<T>\"a\\b\"</T>\n"},
      {"x\"y'z&", "<T>\"x&quot;y&apos;z&amp;\"</T>\n"},
      {">", "<T>\"&gt;\"</T>\n"},
      {"]]>", "<T>\"]]&gt;\"</T>\n"},
      {"\xC3\xA9t\xC3\xA9 & co", "<T>\"\xC3\xA9t\xC3\xA9 &amp; co\"</T>\n"},
      // A carriage return as a reference, quoted or not; tab, line feed and characters beyond
      // the BMP as they are.
      {"a\rb", "<T>a&#13;b</T>\n"},
      {"<\r\n", "<T>\"&lt;&#13;\n\"</T>\n"},
      {"\t1\n2\xF0\x9F\x98\x80", "<T>\t1\n2\xF0\x9F\x98\x80</T>\n"},
      // What XML cannot carry: the whole text as base64.
      {"\x01", "<T Encoding=\"base64\">AQ==</T>\n"},
      {"a\x1b<b", "<T Encoding=\"base64\">YRs8Yg==</T>\n"},
      {"n\0ul"sv, "<T Encoding=\"base64\">bgB1bA==</T>\n"},
      {"\xEF\xBF\xBE", "<T Encoding=\"base64\">77++</T>\n"},
      {"\xEF\xBF\xBF\r", "<T Encoding=\"base64\">77+/DQ==</T>\n"},
  };
  for (const auto& c : cases) {
    CXMLData data;
    data.WriteTextElement("T", c.text);
    EXPECT_EQ(Text(data), c.element) << c.text;
    // Base64 loses nothing, so such texts are not listed as replaced.
    EXPECT_TRUE(Replaced(data).empty());
  }
}

// Bytes that are not UTF-8 are written as U+FFFD, and each such text is listed with its element
// and the id of the nearest open element that has one.
TEST(CXMLDataTest, TextThatIsNotUtf8IsMendedAndListed) {
  CXMLData data;
  data.WriteTextElement("Top", "\xFF");
  data.OpenElementWithId("Issue", "issue", 7);
  data.OpenElement("FieldValues");
  // Mending comes before the choice of base64: 61 C3 28 01 becomes 61 EF BF BD 28 01, and the
  // control byte at its end then has these mended bytes encoded. The text is listed under issue-7,
  // since FieldValues has no id of its own.
  data.WriteTextElement("StringValue", "a\xC3(\x01");
  data.CloseElement("FieldValues");
  data.OpenElementWithId3("Rev", "filerev", 1, 2, 3);
  // The cut-off sequence of two bytes gives two replacement characters, one for each byte, and the
  // three bytes of the Reference text below give three.
  data.WriteTextElement("Name", "<\xE2\x82");
  data.CloseElement("Rev");
  // With Rev closed, the nearest id is that of the issue again, so closing an element must also
  // bring back the id that was valid outside it.
  data.WriteTextElement("Reference", "\xF0\x9F\x98");
  data.CloseElement("Issue");
  data.WriteTextElement("Last", "ok");
  EXPECT_EQ(Text(data),
            "<Top>\xEF\xBF\xBD</Top>\n"
            "<Issue id=\"issue-7\">\n"
            "\t<FieldValues>\n"
            // U+FFFD for the lone lead byte; the control character then calls for base64.
            "\t\t<StringValue Encoding=\"base64\">Ye+/vSgB</StringValue>\n"
            "\t</FieldValues>\n"
            "\t<Rev id=\"filerev-1-2-3\">\n"
            "\t\t<Name>\"&lt;\xEF\xBF\xBD\xEF\xBF\xBD\"</Name>\n"
            "\t</Rev>\n"
            "\t<Reference>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</Reference>\n"
            "</Issue>\n"
            "<Last>ok</Last>\n");
  EXPECT_EQ(Replaced(data), (std::vector<std::string>{"Top@", "StringValue@issue-7",
                                                      "Name@filerev-1-2-3", "Reference@issue-7"}));
  EXPECT_TRUE(Replaced(data).empty());
}

// The schema location is an attribute value: escaped, with tab, line feed and carriage return
// as references and what XML cannot carry as U+FFFD.
TEST(CXMLDataTest, SchemaLocationIsAnEscapedAttribute) {
  CXMLData data;
  // A raw tab or line break in an attribute would be read back as a space, hence the references.
  // The apostrophe may stay because the value is in double quotes. An attribute has no place for
  // an encoding mark, so the control character becomes U+FFFD here instead of turning the value
  // into base64.
  data.OpenRootElement("a\"b<&>\t\r\n\x01\xFF'.xsd");
  EXPECT_EQ(Text(data),
            "<Korvan xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:noNamespaceSchemaLocation=\"a&quot;b&lt;&amp;&gt;&#9;&#13;&#10;\xEF\xBF\xBD"
            "\xEF\xBF\xBD'.xsd\">\n");
}

// A document of hostile texts is well-formed for libxml2, and each text reads back as written:
// the text of an element with Encoding="base64" is the base64 of the value; any other text is
// the value, in double quotes when it starts with one.
TEST(CXMLDataTest, HostileTextsReadBackThroughLibxml2) {
  using namespace std::string_view_literals;
  const std::string_view texts[] = {"plain",
                                    "a<b&c]]>d\"e'f\\g",
                                    "\"quoted\"",
                                    "line\r\nend\r",
                                    "<\r",
                                    "\t tab",
                                    "\xF0\x9F\x98\x80 and \xE2\x82\xAC",
                                    "\x1b[0m",
                                    "nul\0inside"sv,
                                    "\xEF\xBF\xBF",
                                    ""};
  CXMLData data;
  data.OpenRootElement("x\"<&\x02.xsd");
  for (const std::string_view text : texts) data.WriteTextElement("T", text);
  data.CloseElement("Korvan");

  // The leaves in order: the encoding attribute's value and the text.
  struct Leaves : CXMLParser {
    void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                        const std::vector<std::string>& values) override {
      if (name == "Korvan") {
        // The namespace declaration is reported as the first attribute, so the schema location is
        // the second.
        location = values.at(1);
        return;
      }
      // The leaf is added when its element starts, not when text arrives, so the empty text also
      // gets an entry and the indexes stay in step with texts.
      leaves.emplace_back(names.empty() ? "" : names[0] + "=" + values[0], "");
      open = true;
    }
    void OnText(std::string_view text) override {
      // Line ends and indentation between elements arrive as text too. Without the flag they would
      // be added to the previous leaf, and the line end behind the root tag would reach back() on
      // an empty vector. The text of one element may come in several pieces, so it is appended.
      if (open) leaves.back().second.append(text);
    }
    void OnEndElement() override { open = false; }
    bool open = false;
    std::string location;
    std::vector<std::pair<std::string, std::string>> leaves;
  } reader;
  const std::string document = Text(data);
  std::size_t at = 0;
  ASSERT_TRUE(reader.ParseReader([&](char* buffer, int length) {
    // Hands out the document in pieces no longer than the parser's buffer; once all of it is read,
    // n is 0, which tells the parser that the input has ended.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(length), document.size() - at);
    std::memcpy(buffer, document.data() + at, n);
    at += n;
    return static_cast<int>(n);
  }));
  EXPECT_EQ(reader.location, "x\"<&\xEF\xBF\xBD.xsd");
  ASSERT_EQ(reader.leaves.size(), std::size(texts));
  // Only these three texts hold characters that XML cannot carry. The map compares contents, and
  // the sv suffix keeps the bytes behind the NUL in the key as well.
  const std::map<std::string_view, std::string> base64 = {
      {"\x1b[0m", "G1swbQ=="}, {"nul\0inside"sv, "bnVsAGluc2lkZQ=="}, {"\xEF\xBF\xBF", "77+/"}};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto& [attribute, text] = reader.leaves[i];
    if (const auto encoded = base64.find(texts[i]); encoded != base64.end()) {
      EXPECT_EQ(attribute, "Encoding=base64") << i;
      EXPECT_EQ(text, encoded->second) << i;
      continue;
    }
    EXPECT_EQ(attribute, "") << i;
    const bool quoted = !text.empty() && text.front() == '"';
    // Exactly one pair of quotes is removed. The text that is itself quoted arrives with two pairs
    // and so keeps its own. A quoted text has at least two characters, so size() - 2 cannot wrap.
    EXPECT_EQ(quoted ? text.substr(1, text.size() - 2) : text, texts[i]) << i;
  }
}

TEST(CXMLDataTest, NumbersAndLongTextsAreWrittenWhole) {
  CXMLData data;
  data.OpenElementWithId("Item", "item", 123456);
  // The hyphen that joins the parts and the minus sign stand side by side, so INT32_MIN gives
  // "n--2147483648". The unsigned maximum below would show as -1 if it passed through a signed
  // conversion.
  data.WriteIdElement("Min", "n", INT32_MIN);
  data.WriteRefElement3("Max", "n", INT32_MAX, -1, 0);
  data.WriteUIntElement("U", 4294967295u);
  // The name and the text are long enough to show up a fixed formatting buffer, which would cut
  // them; the name must be whole in both tags.
  const std::string longName(700, 'n');
  const std::string longText(3000, 't');
  data.WriteElement(longName, longText);
  EXPECT_EQ(Text(data),
            "<Item id=\"item-123456\">\n"
            "\t<Min id=\"n--2147483648\"/>\n"
            "\t<Max refid=\"n-2147483647--1-0\"/>\n"
            "\t<U>4294967295</U>\n"
            "\t<" +
                longName + ">" + longText + "</" + longName + ">\n");
}

TEST(CXMLDataTest, EnumeratedElements) {
  struct Case {
    void (*write)(CXMLData&);
    const char* element;
  };
  // Change item, value and user types outside their range write no element at all, whereas an
  // issue state outside its range writes [UNKNOWN]. Value types 3 and 5 share the word Enum. The
  // flag of the issue state splits state 0 into InProgress and Open. The lambdas capture nothing,
  // so they convert to plain function pointers.
  const Case cases[] = {
      {[](CXMLData& d) { d.WriteChangeItemType(0); }, "<Type>FileAdd</Type>\n"},
      {[](CXMLData& d) { d.WriteChangeItemType(1); }, "<Type>FileEdit</Type>\n"},
      {[](CXMLData& d) { d.WriteChangeItemType(2); }, "<Type>FolderAdd</Type>\n"},
      {[](CXMLData& d) { d.WriteChangeItemType(3); }, "<Type>FileDelete</Type>\n"},
      {[](CXMLData& d) { d.WriteChangeItemType(4); }, "<Type>FolderDelete</Type>\n"},
      {[](CXMLData& d) { d.WriteChangeItemType(9); }, ""},
      {[](CXMLData& d) { d.WriteChangeItemType(-1); }, ""},
      {[](CXMLData& d) { d.WriteValueType(0); }, "<ValueType>String</ValueType>\n"},
      {[](CXMLData& d) { d.WriteValueType(1); }, "<ValueType>Integer</ValueType>\n"},
      {[](CXMLData& d) { d.WriteValueType(2); }, "<ValueType>Bool</ValueType>\n"},
      {[](CXMLData& d) { d.WriteValueType(3); }, "<ValueType>Enum</ValueType>\n"},
      {[](CXMLData& d) { d.WriteValueType(4); }, "<ValueType>Date</ValueType>\n"},
      {[](CXMLData& d) { d.WriteValueType(5); }, "<ValueType>Enum</ValueType>\n"},
      {[](CXMLData& d) { d.WriteValueType(6); }, ""},
      {[](CXMLData& d) { d.WriteUserType(0); }, "<EndUserType>UserOrGroup</EndUserType>\n"},
      {[](CXMLData& d) { d.WriteUserType(1); }, "<EndUserType>Group</EndUserType>\n"},
      {[](CXMLData& d) { d.WriteUserType(2); }, "<EndUserType>User</EndUserType>\n"},
      {[](CXMLData& d) { d.WriteUserType(3); }, ""},
      {[](CXMLData& d) { d.WriteIssueState(0, true); }, "<State>InProgress</State>\n"},
      {[](CXMLData& d) { d.WriteIssueState(0, false); }, "<State>Open</State>\n"},
      {[](CXMLData& d) { d.WriteIssueState(1, true); }, "<State>Completed</State>\n"},
      {[](CXMLData& d) { d.WriteIssueState(2, false); }, "<State>Closed</State>\n"},
      {[](CXMLData& d) { d.WriteIssueState(3, false); }, "<State>Rejected</State>\n"},
      {[](CXMLData& d) { d.WriteIssueState(7, false); }, "<State>[UNKNOWN]</State>\n"},
      {[](CXMLData& d) { d.WriteIssueState(-1, true); }, "<State>[UNKNOWN]</State>\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CXMLData data;
    cases[i].write(data);
    EXPECT_EQ(Text(data), cases[i].element) << i;
  }
}

TEST(CXMLDataTest, DateElementInLocalTime) {
  CXMLData data;
  wxDateTime date;
  // The day comes first: 5 March 2018, 07:08:09. The written form carries no zone, so the expected
  // text depends on the time zone the test runs in.
  date.Set(5, wxDateTime::Mar, 2018, 7, 8, 9);  // local time; tests run with TZ=UTC
  data.WriteDateElement("Date", date);
  data.WriteDateElement("None", wxDateTime());
  EXPECT_EQ(Text(data),
            "<Date>2018-03-05T07:08:09</Date>\n"
            "<None>0070-01-01T00:00:00</None>\n");
}

TEST(CXMLDataTest, PathElementWritesOneItemPerComponent) {
  CXMLData data;
  data.OpenElement("Change");
  CFilePath path;
  path.AppendComponent("src");
  path.AppendComponent("a<b");
  path.AppendComponent("\xC3\xA9t\xC3\xA9");
  data.WritePathElement("Path", path);
  // An empty path still writes its opening and closing tags, each on its own line, so a reader
  // finds the element in either case. The components of the path above are escaped like any other
  // record text.
  data.WritePathElement("Empty", CFilePath());
  EXPECT_EQ(data.GetDepth(), 1);
  EXPECT_EQ(Text(data),
            "<Change>\n"
            "\t<Path>\n"
            "\t\t<Item>src</Item>\n"
            "\t\t<Item>\"a&lt;b\"</Item>\n"
            "\t\t<Item>\xC3\xA9t\xC3\xA9</Item>\n"
            "\t</Path>\n"
            "\t<Empty>\n"
            "\t</Empty>\n");
}

// A stored component that is not UTF-8 is written mended, as every text of a record is.
TEST(CXMLDataTest, PathComponentThatIsNotUtf8IsWrittenMended) {
  CXMLData data;
  data.OpenElementWithId("ChangesetItem", "changeitem", 4);
  CFilePath path;
  const char bytes[] = "ok\0bad\xFF\0";
  // Each component ends with a NUL. The array has 9 bytes with the terminator the compiler adds;
  // leaving that one out passes 8, with both written NULs, and gives two components instead of a
  // third, empty one.
  path.SetData(bytes, sizeof bytes - 1);
  ASSERT_EQ(path.GetCount(), 2u);
  data.WritePathElement("Path", path);
  EXPECT_EQ(Text(data),
            "<ChangesetItem id=\"changeitem-4\">\n"
            "\t<Path>\n"
            "\t\t<Item>ok</Item>\n"
            "\t\t<Item>bad\xEF\xBF\xBD</Item>\n"
            "\t</Path>\n");
  // The mended component is listed under Item, the element that holds it, and not under Path; the
  // id comes from the enclosing changeset item.
  EXPECT_EQ(Replaced(data), std::vector<std::string>{"Item@changeitem-4"});
}

// Element names and the texts of WriteElement are the writer's own words: they must be UTF-8.
TEST(CXMLDataTest, WordsThatAreNotUtf8AreRefused) {
  CXMLData data;
  EXPECT_THROW(data.WriteElement("E", "\xFF"), EBufferEncodingError);
  EXPECT_THROW(data.OpenElement("\xC3"), EBufferEncodingError);
  // The check comes before anything is written: neither the length nor the depth has moved, so a
  // caller that catches the exception still has the message as it was before the call.
  EXPECT_EQ(data.GetLength(), kHeaderSize);
  EXPECT_EQ(data.GetDepth(), 0);
}

}  // namespace
}  // namespace KORVAN::VCM
