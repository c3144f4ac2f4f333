#pragma once
// Text in a legacy single- or multi-byte code page, converted to UTF-8 through the C library's
// iconv. Revision data written by servers that ran on a code-page system holds such text; the
// system encoding here is UTF-8, so the code page has to be named (a settings value) instead of
// taken from the locale.

#include <cstddef>
#include <cstdint>
#include <string>

namespace KORVAN::Platform {

// Appends the UTF-8 form of the `count` bytes, read as text in `codePage` (an iconv name such
// as "WINDOWS-1252"), to `out`. False, with `out` as it was, when iconv does not know the code
// page or the bytes are not text in it (a byte the code page leaves undefined, a sequence cut
// at the end).
bool ConvertCodePageToUtf8(const std::string& codePage, const std::uint8_t* bytes,
                           std::size_t count, std::string& out);

}  // namespace KORVAN::Platform
