#pragma once
// Fixed message texts of the common foundation. Tests compare them exactly.

namespace KORVAN::VCM::Messages {

inline constexpr const char kArrayIndexOutOfRange[] = "Array index (%d) out of range";
inline constexpr const char kMapIndexOutOfRange[] = "Map index (%d) out of range";
inline constexpr const char kBufferCorruption[] = "Message buffer corruption detected";
inline constexpr const char kBufferEncodingError[] = "Message buffer encoding error detected";
inline constexpr const char kBufferSizeError[] = "Message buffer has exceeded max size";
// A request needed more memory than the server could give it (std::bad_alloc).
inline constexpr const char kOutOfMemory[] = "Not enough memory to complete the request";
inline constexpr const char kDataCorruption[] = "Database record corruption detected";
inline constexpr const char kFilePathEncodingError[] = "File path encoding error detected";
// The text of an error code the system has no message for.
inline constexpr const char kUnknownSystemError[] = "0x%x";
// A data queue's compression layer failed; the slot takes zlib's result code.
inline constexpr const char kBufferCompressFailure[] = "Buffer compression failure (%d)";

// XML parser diagnostics.
inline constexpr const char kXmlExternalEntityRefused[] = "XML external entity '%s' refused";
inline constexpr const char kXmlFileUnreadable[] = "XML file '%s' cannot be read";
inline constexpr const char kXmlEntityDeclarationRefused[] =
    "XML document declares entity '%s'; documents that declare entities are refused";
inline constexpr const char kXmlDocumentTooLarge[] =
    "XML document '%s' is larger than %llu bytes, the most that is loaded whole";

// IP range list entries kept but matching nothing (server trace); the slot is the entry.
inline constexpr const char kIPRangeWithoutPrefix[] =
    "IP range entry '%.*s' has no prefix length; it matches no address\n";
inline constexpr const char kIPRangeNotAligned[] =
    "IP range entry '%.*s' has address bits outside its prefix; it matches no address\n";

// A trigger script's function answered "Failed"; the slot takes the function's name.
inline constexpr const char kPythonScriptFailed[] = "Python script '%s' failed";

}  // namespace KORVAN::VCM::Messages
