#pragma once
// The header variables of a report's XSLT. A stored text keeps them empty, so that it does not
// depend on the report's name, project and parameters; they are filled when the text is handed
// out. A variable is the exact opening tag below, its content, and the first kVariableEnd after
// it; only the first occurrence of each opening tag counts.
//
// Lengths of XSLT texts go to clients in UTF-16 units. Text here is UTF-8, so the count is
// computed explicitly.

#include <cstddef>
#include <string>
#include <string_view>

namespace KORVAN::VSO::XsltVariable {

inline constexpr std::string_view kReportName = "<xsl:variable name=\"gReportName\">";
inline constexpr std::string_view kProjectName = "<xsl:variable name=\"gReportProjectName\">";
inline constexpr std::string_view kParams = "<xsl:variable name=\"gParams\">";
inline constexpr std::string_view kIntermediaryParams =
    "<xsl:variable name=\"gIntermediaryParams\">";
inline constexpr std::string_view kVariableEnd = "</xsl:variable>";

// The value as XML character data: '&', '<' and '>' as entities. Names and parameters come
// from users and must not end the variable or add markup to the stylesheet.
std::string EscapeText(std::string_view value);

// Empties the report-name variable and the first parameters variable after it (kParams, or
// kIntermediaryParams when `intermediary`); everything else stays. False, with `stripped`
// untouched, when one of the four tags is missing.
bool StripVariables(std::string_view text, bool intermediary, std::string& stripped);

// Empties the variable of the opening tag when its end follows the tag; otherwise (no tag, no
// end after it) the text stays as it is.
void ClearVariable(std::string& text, std::string_view openingTag);

// Puts the escaped value into the first variable of the opening tag that is empty in the text
// (the tag directly followed by its end). False when there is none.
bool FillEmptyVariable(std::string& text, std::string_view openingTag, std::string_view value);

// Inserts the escaped value right after the first occurrence of the opening tag, removing
// nothing. False when the tag is missing.
bool InsertIntoVariable(std::string& text, std::string_view openingTag, std::string_view value);

// The number of UTF-16 units of a UTF-8 text; throws VCM::EBufferEncodingError when the text is
// not valid UTF-8.
std::size_t Utf16Units(std::string_view text);

}  // namespace KORVAN::VSO::XsltVariable
