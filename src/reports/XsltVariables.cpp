/*
 * Empties and fills header variables by plain text search, without parsing the XML. StripVariables
 * leaves an opening tag and its end side by side, and FillEmptyVariable later finds its spot by
 * exactly that pair. Both ways of putting a value in pass it through EscapeText, so callers give
 * it unescaped.
 */
#include "reports/XsltVariables.h"

#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::VSO::XsltVariable {

std::string EscapeText(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  // Going byte by byte suits UTF-8: the bytes of a multi-byte character are 0x80 or above and
  // match none of the cases.
  for (const char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

bool StripVariables(std::string_view text, bool intermediary, std::string& stripped) {
  const std::string_view paramsTag = intermediary ? kIntermediaryParams : kParams;
  const std::size_t nameTag = text.find(kReportName);
  if (nameTag == std::string_view::npos) return false;
  const std::size_t nameContent = nameTag + kReportName.size();
  const std::size_t nameEnd = text.find(kVariableEnd, nameContent);
  if (nameEnd == std::string_view::npos) return false;
  // The search starts at the end of the name variable, so a parameters variable that stands only
  // before it is not found and the call fails.
  const std::size_t params = text.find(paramsTag, nameEnd);
  if (params == std::string_view::npos) return false;
  const std::size_t paramsContent = params + paramsTag.size();
  const std::size_t paramsEnd = text.find(kVariableEnd, paramsContent);
  if (paramsEnd == std::string_view::npos) return false;
  std::string result;
  result.reserve(text.size());
  result.append(text.substr(0, nameContent));
  result.append(text.substr(nameEnd, paramsContent - nameEnd));
  result.append(text.substr(paramsEnd));
  // Assigned last, so a failed search leaves the caller's string alone, and text may be a view of
  // that same string.
  stripped = std::move(result);
  return true;
}

void ClearVariable(std::string& text, std::string_view openingTag) {
  const std::size_t tag = text.find(openingTag);
  if (tag == std::string::npos) return;
  const std::size_t content = tag + openingTag.size();
  const std::size_t end = text.find(kVariableEnd, tag);
  if (end == std::string::npos || end <= content) return;
  text.erase(content, end - content);
}

bool FillEmptyVariable(std::string& text, std::string_view openingTag, std::string_view value) {
  std::string empty(openingTag);
  empty += kVariableEnd;
  const std::size_t at = text.find(empty);
  if (at == std::string::npos) return false;
  text.insert(at + openingTag.size(), EscapeText(value));
  return true;
}

bool InsertIntoVariable(std::string& text, std::string_view openingTag, std::string_view value) {
  const std::size_t at = text.find(openingTag);
  if (at == std::string::npos) return false;
  // Old content stays behind the new value: "y" put into a variable holding "x" gives "yx".
  text.insert(at + openingTag.size(), EscapeText(value));
  return true;
}

std::size_t Utf16Units(std::string_view text) {
  const std::optional<std::size_t> units = VCM::Utf16Length(text);
  if (!units) throw VCM::EBufferEncodingError();
  return *units;
}

}  // namespace KORVAN::VSO::XsltVariable
