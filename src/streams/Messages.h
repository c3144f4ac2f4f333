#pragma once
// Fixed message texts and names of the streams. Tests compare them exactly.

namespace KORVAN::VFH::Messages {

// The stream exceptions.
inline constexpr const char kReadFailed[] = "Failed to read from file '%s'";
inline constexpr const char kWriteFailed[] = "Failed to write to file '%s'";
inline constexpr const char kInflateFailed[] = "Invalid inflate return code (%d)";
inline constexpr const char kDeflateFailed[] = "Invalid deflate return code (%d)";
inline constexpr const char kUnsupportedEncoding[] = "Unsupported encoding conversion (%d %d)";
inline constexpr const char kConversionFailed[] = "Text conversion error - invalid data (%s to %s)";
// The file name of a stream that has no file or sink (closed, or never opened).
inline constexpr const char kNotOpenName[] = "<not open>";
// Logged when a read stream fails while an XML parse reads it; the stream's message follows.
inline constexpr const char kXmlStreamReadFailed[] = "XML stream read failed: %s";

// Encoding names, by code (EncodingName).
inline constexpr const char kEncodingNameUtf8[] = "UTF-8";
inline constexpr const char kEncodingNameUtf16[] = "UTF-16";
inline constexpr const char kEncodingNameUtf32[] = "UTF-32";
inline constexpr const char kEncodingNameSystem[] = "system";
inline constexpr const char kEncodingNameBinary[] = "binary";
inline constexpr const char kEncodingNameIso8859[] = "ISO-8859";
inline constexpr const char kEncodingNameUnknown[] = "unknown";
inline constexpr const char kEncodingNameUtf16BE[] = "UTF-16 (big endian)";
inline constexpr const char kEncodingNameUtf32BE[] = "UTF-32 (big endian)";

}  // namespace KORVAN::VFH::Messages
