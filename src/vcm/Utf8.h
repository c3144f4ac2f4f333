#pragma once
// Text is UTF-8 everywhere in Korvan. This is the one strict codec: overlong forms, surrogate
// code points, values above U+10FFFF and truncated sequences are invalid. Callers turn an
// invalid result into their own exception (record, message or path encoding errors).
//
// Where stored formats count in UTF-16 units (the original system kept 16-bit text), use
// Utf16Length. Case-insensitive comparison uses a fixed, locale-independent simple case fold
// and compares the folded texts as UTF-16 units, which is the order stored listings keep.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

// Decodes one code point at p (p < end) and advances p past it; nullopt for an invalid
// sequence (p is left unchanged).
std::optional<char32_t> DecodeUtf8(const char*& p, const char* end);

// Appends the UTF-8 form of a code point (which must be a valid scalar value).
void AppendUtf8(std::string& out, char32_t codePoint);

bool IsValidUtf8(std::string_view text);

// U+FFFD, which stands for what cannot be read or carried as a character.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The text with each byte that does not start a valid sequence replaced by U+FFFD, and, when
// `accept` is given, each character it refuses replaced the same way.
std::string ReplaceInvalidUtf8(std::string_view text, bool (*accept)(char32_t) = nullptr);

// The characters of a UTF-8 text: its bytes other than continuation bytes.
std::size_t CharacterCount(std::string_view text);

// Number of UTF-16 units the text needs; nullopt when it is not valid UTF-8.
std::optional<std::size_t> Utf16Length(std::string_view text);

// The text converted to UTF-16 units; nullopt when it is not valid UTF-8.
std::optional<std::u16string> ToUtf16(std::string_view text);
// UTF-16 units to UTF-8; nullopt for an unpaired surrogate.
std::optional<std::string> FromUtf16(std::u16string_view text);

// Simple case fold of one code point to its lower-case partner (ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic); other code points are their own fold.
char32_t FoldCase(char32_t codePoint);
// Simple upper-case partner of one code point over the same ranges.
char32_t UpperCase(char32_t codePoint);

// The text with every code point folded (invalid bytes are kept as they are).
std::string FoldCaseText(std::string_view text);
// The text with every code point upper-cased (invalid bytes are kept as they are).
std::string UpperCaseText(std::string_view text);

// Compares two texts without regard to case: negative, zero or positive. Invalid bytes compare
// by their byte value, after every valid character of the same position.
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace KORVAN::VCM
