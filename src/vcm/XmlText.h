#pragma once
// Texts in XML documents that this program writes and reads back (the database dump, dialog
// resources, the repository export). XML 1.0 carries only these characters, even as character
// references:
//   U+0009, U+000A, U+000D, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF
// A text holding another one (ESC, NUL, the other C0 controls, U+FFFE, U+FFFF) makes a document
// that no conforming parser reads, so writers encode such a text as a whole: the base64 of its
// UTF-8 bytes as the element's text, and the attribute Encoding="base64" on the element. A
// reader decodes the text of an element with that attribute; without it the text stands as it
// is.

#include <string>
#include <string_view>

namespace KORVAN::VCM {

// The attribute, and its value, that mark an element whose text is the base64 of its value.
inline constexpr char kXmlEncodingAttribute[] = "Encoding";
inline constexpr char kXmlBase64Encoding[] = "base64";

// Whether XML 1.0 carries the character (the list above).
bool IsXmlChar(char32_t c);

// True when the text is valid UTF-8 and every character is one XML 1.0 carries.
bool IsXmlText(std::string_view text);

// The text as an XML attribute value (without the quotes): '&', '<', '>' and '"' as entities,
// and tab, line feed and carriage return as character references, so that attribute-value
// normalisation keeps them.
std::string EscapeXmlAttribute(std::string_view text);

// The standard base64 alphabet, by 6-bit value.
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of the bytes on one line: the standard alphabet, "=" padding, no line breaks.
std::string Base64Text(std::string_view bytes);

}  // namespace KORVAN::VCM
