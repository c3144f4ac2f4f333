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
// WriteTextElement leaves a text without '"', '\', '&', '<' and '>' as it is. Otherwise it
// replaces '"', '&', '\'', '<' and '>' by their entity references (a backslash stays) and
// encloses the result in double quotes: <name>"a&lt;b"</name>.
//
// Texts must be valid UTF-8 (EBufferEncodingError otherwise).

#include <wx/datetime.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CBuffer.h"

namespace KORVAN::VCM {

class CFilePath;

class CXMLData : public CBuffer {
 public:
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
  // The element holding one "Item" text element per path component. A component that is not
  // valid UTF-8 throws EFilePathEncodingError before anything is written.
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

 private:
  // Appends the indent and the parts as one line.
  template <typename... Parts>
  void AppendLine(const Parts&... parts);
  void SetDepth(std::int32_t depth);

  std::int32_t m_depth = 0;
  // One TAB per depth level.
  std::string m_indent;
  // The line being formed; kept to reuse its storage.
  std::string m_line;
};

}  // namespace KORVAN::VCM
