#pragma once
// CXMLData: builds the text of a repository XML export line by line inside a message buffer.
// The buffer starts as an empty message (its 8 header bytes); every line is appended after them
// as UTF-8 without a length prefix, and the owner sends the bytes on in chunks.
//
// Each line is the indent (one TAB per depth level) followed by one element:
//
//   writer                  line                                   depth
//   OpenElement             <name>                                 +1 after the line
//   CloseElement            </name>                                -1 before (never below 0)
//   OpenElementWithId       <name id="prefix-n">                   +1
//   OpenChangesetItem       <ChangesetItem id="changeitem-c-i">    +1
//   OpenElementWithId3      <name id="prefix-a-b-c">               +1
//   OpenRootElement         <Korvan xmlns:xsi=... xsi:noNamespaceSchemaLocation="loc">  +1
//   WriteElement            <name>text</name>  (text as given)     0
//   WriteTextElement        <name>text</name>, or escaped and quoted (below)
//   WriteIdElement          <name id="prefix-n"/>                  0
//   WriteRefElement         <name refid="prefix-n"/>               0
//
// WriteTextElement writes a text of a record so that an XML parser gives it back:
//   - a text that is not valid UTF-8 has each byte that starts no valid sequence replaced by
//     U+FFFD, and the element is listed for TakeReplacedTexts;
//   - a text holding a character XML cannot carry (a control character other than tab, line
//     feed and carriage return, or U+FFFE / U+FFFF; XmlText.h) is written whole as the base64
//     of its UTF-8 bytes, with the attribute Encoding="base64": <name Encoding="base64">..</name>;
//   - a text without '"', '\', '&', '<' and '>' is written as it is, but for a carriage return,
//     written "&#13;" (a raw one would come back as a line feed);
//   - any other text has '"', '&', '\'', '<', '>' replaced by their entity references and a
//     carriage return by "&#13;" (a backslash stays), and is enclosed in double quotes:
//     <name>"a&lt;b"</name>.
// So a reader takes the parsed text of an element, decodes it when the element has the
// encoding attribute, and otherwise drops the first and the last character when the first is a
// double quote (an unquoted text never holds one). docs/formats/repository-export.md says the
// same for consumers.
//
// The schema location of the root element is an attribute value: '&', '<', '>', '"', tab, line
// feed and carriage return are written as references, and what XML cannot carry (or what is not
// valid UTF-8) as U+FFFD.
//
// The other writers take fixed words and numbers, which must be valid UTF-8
// (EBufferEncodingError otherwise).

#include <wx/datetime.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcm/CBuffer.h"

namespace KORVAN::VCM {

class CFilePath;

class CXMLData : public CBuffer {
 public:
  // A text that was written with U+FFFD in place of bytes that are not UTF-8.
  struct TReplacedText {
    std::string Element;  // the element that holds it
    std::string ItemId;   // the id of the nearest open element that has one ("issue-7"); or ""
  };

  CXMLData();
  virtual ~CXMLData();

  void OpenElement(std::string_view name);
  void CloseElement(std::string_view name);
  void OpenElementWithId(std::string_view name, std::string_view idPrefix, std::int32_t number);
  void OpenChangesetItem(std::int32_t changeNumber, std::int32_t itemNumber);
  void OpenElementWithId3(std::string_view name, std::string_view idPrefix, std::int32_t first,
                          std::int32_t second, std::int32_t third);
  // The root element "Korvan" with the XML Schema-instance namespace and the schema location.
  void OpenRootElement(std::string_view schemaLocation);

  void WriteElement(std::string_view name, std::string_view text);
  void WriteUIntElement(std::string_view name, std::uint32_t value);
  void WriteBoolElement(std::string_view name, bool value);
  void WriteTextElement(std::string_view name, std::string_view text);
  // Local time, "%Y-%m-%dT%H:%M:%S".
  void WriteDateElement(std::string_view name, const wxDateTime& time);
  // The element holding one "Item" text element per path component.
  void WritePathElement(std::string_view name, const CFilePath& path);
  void WriteIdElement(std::string_view name, std::string_view idPrefix, std::int32_t number);
  void WriteRefElement(std::string_view name, std::string_view idPrefix, std::int32_t number);
  void WriteChangesetItemRef(std::int32_t changeNumber, std::int32_t itemNumber);
  void WriteRefElement3(std::string_view name, std::string_view idPrefix, std::int32_t first,
                        std::int32_t second, std::int32_t third);

  // Enumerated elements; a code outside the table writes nothing (WriteIssueState excepted).
  // "Type": 0 FileAdd, 1 FileEdit, 2 FolderAdd, 3 FileDelete, 4 FolderDelete.
  void WriteChangeItemType(std::int32_t code);
  // "ValueType": 0 String, 1 Integer, 2 Bool, 3 Enum, 4 Date, 5 Enum.
  void WriteValueType(std::int32_t code);
  // "EndUserType": 0 UserOrGroup, 1 Group, 2 User.
  void WriteUserType(std::int32_t code);
  // "State": 0 InProgress (flag set) or Open, 1 Completed, 2 Closed, 3 Rejected, else
  // "[UNKNOWN]".
  void WriteIssueState(std::int32_t state, bool inProgress);

  std::int32_t GetDepth() const { return m_depth; }

  // The texts written with replaced bytes since the last call, in writing order; the list is
  // emptied.
  std::vector<TReplacedText> TakeReplacedTexts();

 private:
  // Appends the indent and the parts as one line.
  template <typename... Pieces>
  void AppendLine(const Pieces&... parts);
  void SetDepth(std::int32_t depth);
  // Opens an element whose start tag is the parts, remembering its id for TReplacedText.
  template <typename... Pieces>
  void OpenLine(std::string id, const Pieces&... parts);

  std::int32_t m_depth = 0;
  // One TAB per depth level.
  std::string m_indent;
  // The line being formed; kept to reuse its storage.
  std::string m_line;
  // The ids of the open elements that have one, with the depth inside each, innermost last.
  std::vector<std::pair<std::int32_t, std::string>> m_openIds;
  std::vector<TReplacedText> m_replaced;
};

}  // namespace KORVAN::VCM
