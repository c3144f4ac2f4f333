#pragma once
// Small text services shared by the whole code base: formatting into a string, number and
// byte-block texts, searching from a position, a few predicates and the detection of a data
// block's text encoding.
//
// Texts are UTF-8; positions and lengths are byte counts unless a function says otherwise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace KORVAN::VCM {

// Assigns the printf-formatted text to `out` and returns it. The result grows as needed; `out`
// may itself be one of the arguments (the text is built aside first). An encoding error of the
// formatter leaves `out` empty. A null format gives an empty text.
std::string& Printf(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

namespace Detail {
template <typename T>
inline constexpr bool kIsStdString = std::is_same_v<std::remove_cvref_t<T>, std::string>;

template <typename T>
decltype(auto) PrintfArgument(const T& value) {
  if constexpr (kIsStdString<T>) {
    return value.c_str();
  } else {
    return (value);
  }
}
}  // namespace Detail

// The same for calls that pass std::string arguments: each is handed over as its C text. Calls
// without one use the overload above, which the compiler checks against the format.
template <typename... Args>
requires(Detail::kIsStdString<Args> ||
         ...) std::string& Printf(std::string& out, const char* format, const Args&... args) {
  return Printf(out, format, Detail::PrintfArgument(args)...);
}

// Decimal text of a value ("%d").
std::string IntToString(std::int32_t value);

// Lower-case hexadecimal text, two digits per byte; an empty block gives an empty text.
std::string ToHexString(const void* bytes, std::size_t count);

// Position of the first occurrence at or after `start`, counted from the start of the text;
// -1 when absent. A start of 0 or less searches the whole text.
std::int64_t FindChar(std::string_view text, char character, std::int64_t start);
// As FindChar for a sub-text; an empty sub-text is found at the start when that lies within
// the text.
std::int64_t FindText(std::string_view text, std::string_view subText, std::int64_t start);

// The text for a line of a console or a log file, which a line break or an escape sequence in
// it (a user name, say) must not forge: each control character (below 0x20, and 0x7F) as
// "\n", "\r", "\t" or "\x" and two lower-case hexadecimal digits. Other bytes stay as they are.
std::string EscapeControlCharacters(std::string_view text);

// True for an optional leading '+' or '-' followed only by decimal digits. The empty text and a
// lone sign count as integers.
bool IsIntegerText(std::string_view text);

// True when the text has no '.', or exactly one '.' that is not its last character.
bool HasAtMostOneDot(std::string_view text);

// The leading characters up to (not including) the first character below 32, at most 64
// characters counted in UTF-16 units. A character is never cut in half.
std::string GetShortDescription(std::string_view text);

// The value with its eight bytes in reverse order (network order to host order and back).
constexpr std::uint64_t SwapBytes64(std::uint64_t value) { return __builtin_bswap64(value); }

// The text encoding of a data block, as a VFH::Encoding code: a byte-order mark first, else a
// scan for UTF-8, plain code-page text or binary data, weighed by the system's encoding.
int DetectTextEncoding(const void* bytes, std::size_t count);

}  // namespace KORVAN::VCM
