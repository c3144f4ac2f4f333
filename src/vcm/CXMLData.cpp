/*
 * Forms each XML line in one reused string and appends it to the message buffer the class
 * inherits. The opening writers raise the depth after their line and CloseElement lowers it before
 * its own, so start and end tags line up. Openers that carry an id also push it on a stack, from
 * which WriteTextElement names the item whose text had bytes replaced. Callers must pair opens and
 * closes themselves, since element names are not compared.
 */
#include "vcm/CXMLData.h"

#include <array>
#include <string>
#include <vector>

#include "vcm/CFilePath.h"
#include "vcm/DateTime.h"
#include "vcm/Utf8.h"
#include "vcm/XmlText.h"

namespace KORVAN::VCM {

namespace {

constexpr std::size_t kInitialLineCapacity = 512;

constexpr std::string_view kChangesetItem = "ChangesetItem";
constexpr std::string_view kChangesetItemRef = "ChangesetItemRef";
constexpr std::string_view kChangeItemPrefix = "changeitem";
constexpr std::string_view kRootOpen =
    "<Korvan xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"";
constexpr std::string_view kPathItem = "Item";
constexpr std::string_view kUnknownState = "[UNKNOWN]";

// In this table and the three below, the position is the numeric code passed to the writer, so
// reordering entries changes the exported words.
constexpr std::array<std::string_view, 5> kChangeItemTypes = {"FileAdd", "FileEdit", "FolderAdd",
                                                              "FileDelete", "FolderDelete"};
constexpr std::array<std::string_view, 6> kValueTypes = {"String", "Integer", "Bool",
                                                         "Enum",   "Date",    "Enum"};
constexpr std::array<std::string_view, 3> kUserTypes = {"UserOrGroup", "Group", "User"};
constexpr std::array<std::string_view, 4> kIssueStates = {"Open", "Completed", "Closed",
                                                          "Rejected"};

// "prefix-a[-b-c]": the value of id and refid attributes.
std::string IdText(std::string_view prefix, std::int32_t first) {
  std::string id(prefix);
  id += '-';
  id += std::to_string(first);
  return id;
}

// Builds on the shorter overload, so ("changeitem", 12, 3) gives "changeitem-12-3".
std::string IdText(std::string_view prefix, std::int32_t first, std::int32_t second) {
  return IdText(prefix, first) + '-' + std::to_string(second);
}

std::string IdText(std::string_view prefix, std::int32_t first, std::int32_t second,
                   std::int32_t third) {
  return IdText(prefix, first, second) + '-' + std::to_string(third);
}

constexpr std::string_view kCarriageReturnRef = "&#13;";

// A double quote anywhere forces quoting, which lets a reader take a leading quote as the
// enclosing one. Carriage returns are left out because WriteTextElement handles them separately.
bool NeedsEscaping(std::string_view text) {
  return text.find_first_of("\"\\&<>") != std::string_view::npos;
}

// The escaped text in double quotes. The apostrophe is replaced too, though it alone does not
// call for escaping; the backslash does call for it but stays as it is.
std::string QuotedEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += kCarriageReturnRef; break;
      default: out += c; break;
    }
  }
  out += '"';
  return out;
}

// The text with each carriage return as a character reference: parsers turn a raw one into a
// line feed.
std::string CarriageReturnsAsRefs(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\r')
      out += kCarriageReturnRef;
    else
      out += c;
  }
  return out;
}

// An empty result means the code is outside the table, which works because no table holds an empty
// entry: for kUserTypes, 2 gives "User" while 3 and -1 give nothing.
template <std::size_t N>
std::string_view CodeText(const std::array<std::string_view, N>& table, std::int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= N) return {};
  return table[static_cast<std::size_t>(code)];
}

}  // namespace

CXMLData::CXMLData() { m_line.reserve(kInitialLineCapacity); }

CXMLData::~CXMLData() = default;

template <typename... Pieces>
void CXMLData::AppendLine(const Pieces&... parts) {
  // Overwrites the previous line but keeps its storage, so no part may be a view into m_line.
  m_line.assign(m_indent);
  (m_line.append(parts), ...);
  m_line += '\n';
  AppendText(m_line);
}

void CXMLData::SetDepth(std::int32_t depth) {
  // Depth and indent change together here. The depth must not be negative, as the cast would turn
  // it into a huge length; CloseElement checks before subtracting.
  m_depth = depth;
  m_indent.assign(static_cast<std::size_t>(depth), '\t');
}

void CXMLData::OpenElement(std::string_view name) {
  AppendLine("<", name, ">");
  SetDepth(m_depth + 1);
}

void CXMLData::CloseElement(std::string_view name) {
  // Drops the ids of elements that end here. An element opened at depth 1 is stored with 2:
  // closing a child brings the depth from 3 to 2 and keeps it, closing the element itself brings
  // it to 1 and pops it. At depth 0 the end tag is still written.
  if (m_depth > 0) SetDepth(m_depth - 1);
  while (!m_openIds.empty() && m_openIds.back().first > m_depth) m_openIds.pop_back();
  AppendLine("</", name, ">");
}

template <typename... Pieces>
void CXMLData::OpenLine(std::string id, const Pieces&... parts) {
  AppendLine(parts...);
  SetDepth(m_depth + 1);
  // Pushed after the depth is raised, so the stored number is the depth inside the element, as
  // CloseElement expects.
  m_openIds.emplace_back(m_depth, std::move(id));
}

void CXMLData::OpenElementWithId(std::string_view name, std::string_view idPrefix,
                                 std::int32_t number) {
  std::string id = IdText(idPrefix, number);
  // The first argument is copied on purpose: a later part refers to the same string, and moving it
  // would leave the id attribute empty.
  OpenLine(id, "<", name, " id=\"", id, "\">");
}

void CXMLData::OpenChangesetItem(std::int32_t changeNumber, std::int32_t itemNumber) {
  std::string id = IdText(kChangeItemPrefix, changeNumber, itemNumber);
  OpenLine(id, "<", kChangesetItem, " id=\"", id, "\">");
}

void CXMLData::OpenElementWithId3(std::string_view name, std::string_view idPrefix,
                                  std::int32_t first, std::int32_t second, std::int32_t third) {
  std::string id = IdText(idPrefix, first, second, third);
  OpenLine(id, "<", name, " id=\"", id, "\">");
}

void CXMLData::OpenRootElement(std::string_view schemaLocation) {
  // Characters are replaced before escaping. The root has no id, so texts outside any element with
  // an id are listed with an empty ItemId.
  AppendLine(kRootOpen, EscapeXmlAttribute(ReplaceInvalidUtf8(schemaLocation, IsXmlChar)), "\">");
  SetDepth(m_depth + 1);
}

void CXMLData::WriteElement(std::string_view name, std::string_view text) {
  // The text is not escaped here, because WriteTextElement passes text that already holds
  // references; escaping again would turn "&lt;" into "&amp;lt;".
  AppendLine("<", name, ">", text, "</", name, ">");
}

void CXMLData::WriteUIntElement(std::string_view name, std::uint32_t value) {
  WriteElement(name, std::to_string(value));
}

void CXMLData::WriteBoolElement(std::string_view name, bool value) {
  WriteElement(name, value ? "true" : "false");
}

void CXMLData::WriteTextElement(std::string_view name, std::string_view text) {
  // Declared at this level because text becomes a view into it and is read until the end of the
  // method.
  std::string replaced;
  if (!IsXmlText(text)) {
    if (!IsValidUtf8(text)) {
      replaced = ReplaceInvalidUtf8(text);
      text = replaced;
      m_replaced.push_back(
          {std::string(name), m_openIds.empty() ? std::string() : m_openIds.back().second});
    }
    // Tested again because replacing bad bytes leaves control characters in place. A text with
    // both is listed as replaced and then written as base64 of the repaired bytes.
    if (!IsXmlText(text)) {
      AppendLine("<", name, " ", kXmlEncodingAttribute, "=\"", kXmlBase64Encoding, "\">",
                 Base64Text(text), "</", name, ">");
      return;
    }
  }
  // Comes before the carriage return test because QuotedEscaped converts those too: "a", CR, "b"
  // becomes a&#13;b without quotes, while adding an "&" puts the whole text in quotes.
  if (NeedsEscaping(text)) {
    WriteElement(name, QuotedEscaped(text));
  } else if (text.find('\r') != std::string_view::npos) {
    WriteElement(name, CarriageReturnsAsRefs(text));
  } else {
    WriteElement(name, text);
  }
}

void CXMLData::WriteDateElement(std::string_view name, const wxDateTime& time) {
  WriteElement(name, FormatISODateTime(time));
}

void CXMLData::WritePathElement(std::string_view name, const CFilePath& path) {
  OpenElement(name);
  // A path without components leaves an empty pair of tags. Replaced component names are listed
  // under "Item" with the nearest open id.
  for (std::uint32_t i = 0; i < path.GetCount(); ++i)
    WriteTextElement(kPathItem, path.GetStoredComponent(i));
  CloseElement(name);
}

void CXMLData::WriteIdElement(std::string_view name, std::string_view idPrefix,
                              std::int32_t number) {
  // The element closes itself, so neither the depth nor the id stack changes and later texts are
  // not attributed to it.
  AppendLine("<", name, " id=\"", IdText(idPrefix, number), "\"/>");
}

void CXMLData::WriteRefElement(std::string_view name, std::string_view idPrefix,
                               std::int32_t number) {
  AppendLine("<", name, " refid=\"", IdText(idPrefix, number), "\"/>");
}

void CXMLData::WriteChangesetItemRef(std::int32_t changeNumber, std::int32_t itemNumber) {
  // Shares its prefix and IdText with OpenChangesetItem, so equal numbers give a refid that
  // matches the id.
  AppendLine("<", kChangesetItemRef, " refid=\"",
             IdText(kChangeItemPrefix, changeNumber, itemNumber), "\"/>");
}

void CXMLData::WriteRefElement3(std::string_view name, std::string_view idPrefix,
                                std::int32_t first, std::int32_t second, std::int32_t third) {
  AppendLine("<", name, " refid=\"", IdText(idPrefix, first, second, third), "\"/>");
}

std::vector<CXMLData::TReplacedText> CXMLData::TakeReplacedTexts() {
  std::vector<TReplacedText> taken;
  // The swap hands over the entries and leaves the member empty. They own their strings, so they
  // stay usable after the elements close.
  taken.swap(m_replaced);
  return taken;
}

void CXMLData::WriteChangeItemType(std::int32_t code) {
  const std::string_view text = CodeText(kChangeItemTypes, code);
  if (!text.empty()) WriteElement("Type", text);
}

void CXMLData::WriteValueType(std::int32_t code) {
  const std::string_view text = CodeText(kValueTypes, code);
  if (!text.empty()) WriteElement("ValueType", text);
}

void CXMLData::WriteUserType(std::int32_t code) {
  const std::string_view text = CodeText(kUserTypes, code);
  if (!text.empty()) WriteElement("EndUserType", text);
}

void CXMLData::WriteIssueState(std::int32_t state, bool inProgress) {
  std::string_view text = CodeText(kIssueStates, state);
  // The flag counts only for state 0: state 1 with the flag set still gives "Completed".
  if (state == 0 && inProgress) text = "InProgress";
  // Unlike the three writers above, an unlisted state still produces an element, so state 9 gives
  // "[UNKNOWN]".
  if (text.empty()) text = kUnknownState;
  WriteElement("State", text);
}

}  // namespace KORVAN::VCM
