#pragma once
// The mode bits every stream is opened with (VFH::StreamFlags), kept for the stream's life.
// A stream is in text mode when kTextMode is set and kRawAccess is clear.

#include <cstdint>

namespace KORVAN::VFH {

using StreamFlags = std::uint16_t;

namespace StreamFlag {
// Text processing: encoding conversion, line ends and keywords (only while kRawAccess is clear).
inline constexpr StreamFlags kTextMode = 0x0001;
// The stored bytes are zlib-compressed: read streams inflate, write streams deflate.
inline constexpr StreamFlags kCompressed = 0x0002;
// The stored text uses CR LF line ends.
inline constexpr StreamFlags kCRLFLineEnds = 0x0004;
// The stored text uses LF line ends (reported by UsesLFLineEnds only).
inline constexpr StreamFlags kLFLineEnds = 0x0008;
// ReadLine turns each tab into four blanks.
inline constexpr StreamFlags kExpandTabs = 0x0010;
// File read streams delete their file when closed or destroyed.
inline constexpr StreamFlags kDeleteOnClose = 0x0020;
// Raw access: text processing is suspended even with kTextMode.
inline constexpr StreamFlags kRawAccess = 0x0040;
// Carried in the repository's delta and change-item modes; no stream reacts to it.
inline constexpr StreamFlags kDeltaMode = 0x0080;
// Keyword processing.
inline constexpr StreamFlags kKeywords = 0x0100;
// Read streams expand keywords; without it they collapse them (write streams always expand).
inline constexpr StreamFlags kExpandKeywords = 0x0200;
// Write streams put no byte-order mark in front of the stored text.
inline constexpr StreamFlags kNoByteOrderMark = 0x0400;
// Read streams convert even when source and target encoding are equal (not when either is 6).
inline constexpr StreamFlags kForceConversion = 0x0800;
// Line-end detection: line ends pass unchanged; the stream records whether the first is a
// bare LF.
inline constexpr StreamFlags kDetectLineEnds = 0x1000;
// Database streams tell their binary-table peer to prepare itself at open.
inline constexpr StreamFlags kPreparePeer = 0x2000;
}  // namespace StreamFlag

inline bool IsTextMode(StreamFlags mode) {
  return (mode & StreamFlag::kTextMode) != 0 && (mode & StreamFlag::kRawAccess) == 0;
}

}  // namespace KORVAN::VFH
