#include "vcm/CXMLData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vcm/CFilePath.h"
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

TEST(CXMLDataTest, StartsAsAnEmptyMessage) {
  CXMLData data;
  EXPECT_EQ(data.GetLength(), kHeaderSize);
  EXPECT_EQ(data.GetDepth(), 0);
  EXPECT_EQ(Text(data), "");
}

TEST(CXMLDataTest, IndentationFollowsTheDepth) {
  CXMLData data;
  data.OpenElement("Changes");
  data.WriteUIntElement("Count", 3);
  data.CloseElement("Changes");
  EXPECT_EQ(Text(data), "<Changes>\n\t<Count>3</Count>\n</Changes>\n");
  EXPECT_EQ(data.GetDepth(), 0);
}

TEST(CXMLDataTest, GoldenDocument) {
  CXMLData data;
  data.OpenRootElement("korvan.xsd");
  data.OpenElementWithId("Change", "change", 42);
  data.WriteElement("Raw", "a<b");
  data.WriteBoolElement("Yes", true);
  data.WriteBoolElement("No", false);
  data.WriteIdElement("Owner", "user", 7);
  data.WriteRefElement("User", "user", 7);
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
  data.OpenElement("C");
  EXPECT_EQ(data.GetDepth(), 1);
  EXPECT_EQ(Text(data), "</A>\n</B>\n<C>\n");
}

TEST(CXMLDataTest, TextElementEscaping) {
  struct Case {
    const char* text;
    const char* element;
  };
  const Case cases[] = {
      {"plain", "<T>plain</T>\n"},
      {"", "<T></T>\n"},
      {"a<b", "<T>\"a&lt;b\"</T>\n"},
      {"it's", "<T>it's</T>\n"},
      {"a\\b", "<T>\"a\\b\"</T>\n"},
      {"x\"y'z&", "<T>\"x&quot;y&apos;z&amp;\"</T>\n"},
      {">", "<T>\"&gt;\"</T>\n"},
      {"\xC3\xA9t\xC3\xA9 & co", "<T>\"\xC3\xA9t\xC3\xA9 &amp; co\"</T>\n"},
  };
  for (const auto& c : cases) {
    CXMLData data;
    data.WriteTextElement("T", c.text);
    EXPECT_EQ(Text(data), c.element) << c.text;
  }
}

TEST(CXMLDataTest, NumbersAndLongTextsAreWrittenWhole) {
  CXMLData data;
  data.OpenElementWithId("Item", "item", 123456);
  data.WriteIdElement("Min", "n", INT32_MIN);
  data.WriteRefElement3("Max", "n", INT32_MAX, -1, 0);
  data.WriteUIntElement("U", 4294967295u);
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

TEST(CXMLDataTest, PathComponentThatIsNotUtf8ThrowsBeforeWriting) {
  CXMLData data;
  data.OpenElement("Change");
  const std::int32_t length = data.GetLength();
  CFilePath path;
  const char bytes[] = "ok\0bad\xFF\0";
  path.SetData(bytes, sizeof bytes - 1);
  ASSERT_EQ(path.GetCount(), 2u);
  EXPECT_THROW(data.WritePathElement("Path", path), EFilePathEncodingError);
  EXPECT_EQ(data.GetLength(), length);
  EXPECT_EQ(data.GetDepth(), 1);
}

TEST(CXMLDataTest, TextThatIsNotUtf8IsRefused) {
  CXMLData data;
  EXPECT_THROW(data.WriteElement("E", "\xFF"), EBufferEncodingError);
  EXPECT_THROW(data.OpenElement("\xC3"), EBufferEncodingError);
  EXPECT_EQ(data.GetLength(), kHeaderSize);
  EXPECT_EQ(data.GetDepth(), 0);
}

}  // namespace
}  // namespace KORVAN::VCM
