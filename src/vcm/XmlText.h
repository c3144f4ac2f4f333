#pragma once
// Texts in XML documents that this program writes and reads back (the database dump, dialog
// resources). XML 1.0 carries only these characters, even as character references:
//   U+0009, U+000A, U+000D, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF
// A text holding another one (ESC, NUL, the other C0 controls, U+FFFE, U+FFFF) makes a document
// that no conforming parser reads, so writers must encode such texts in a form of their own.

#include <string>
#include <string_view>

namespace KORVAN::VCM {

// True when the text is valid UTF-8 and every character is one XML 1.0 carries.
bool IsXmlText(std::string_view text);

// The text as an XML attribute value (without the quotes): '&', '<', '>' and '"' as entities,
// and tab, line feed and carriage return as character references, so that attribute-value
// normalisation keeps them.
std::string EscapeXmlAttribute(std::string_view text);

}  // namespace KORVAN::VCM
