#pragma once
// FieldReading: the reading rules that the record buffer (CRecordBuffer) and the message buffer
// (CBuffer) share for the field kinds both carry, so that a field reads alike from a record and
// from a message. Each buffer reports a failed check with its own corruption exception.
//
// - Counted fields (32-bit arrays, integration lists): the count is checked against the bytes
//   that remain, at the least size of one element, before the target is emptied or anything is
//   allocated for it. A count that lies leaves the target as it was.
// - Texts: the whole field must be valid UTF-8, also the bytes behind a zero byte; the zero
//   ends the text and the rest of the field is skipped with it.

#include <cstdint>
#include <string>

namespace KORVAN::VCM::FieldReading {

// Whether `count` elements of at least `elementSize` bytes each fit in `remaining` bytes.
constexpr bool CountFits(std::uint32_t count, std::uint32_t elementSize, std::uint64_t remaining) {
  return std::uint64_t{count} * elementSize <= remaining;
}

// The text of a text field of n bytes: up to its first zero byte, or all of it. Throws
// EBufferEncodingError when the field is not valid UTF-8.
std::string TextOfField(const std::uint8_t* field, std::uint32_t n);
// The same into storage the caller owns; on a failure `into` is left as it was.
void AssignTextOfField(const std::uint8_t* field, std::uint32_t n, std::string& into);

}  // namespace KORVAN::VCM::FieldReading
