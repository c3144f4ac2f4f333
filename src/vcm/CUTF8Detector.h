#pragma once
// CUTF8Detector: decides whether a byte sequence, fed in one or more blocks, is valid UTF-8,
// text in a single-byte code page, or binary data.
//
// The UTF-8 test is a quick structural scan, not a strict decode: a two- or three-byte lead
// byte followed by the right number of continuation bytes passes (overlong forms included),
// a sequence still open at the end of the data passes, and four-byte sequences fail (no lead
// byte opens them). A NUL byte makes the data binary. Bytes below 32 other than TAB, LF, FF and
// CR, and every byte of 128 or more, count as control bytes; code-page text has fewer than
// 6 per cent of them.

#include <cstddef>
#include <cstdint>

namespace KORVAN::VCM {

class CUTF8Detector {
 public:
  // Updates the scan state with the next block of the data.
  void Scan(const void* bytes, std::size_t count);

  bool IsValidUtf8() const { return m_valid; }
  // True when the scanned bytes read as text in a single-byte code page: no NUL, not binary,
  // not UTF-8 with multi-byte characters, and fewer than 6 per cent control bytes.
  bool IsPlainText() const;

  std::uint64_t GetControlCount() const { return m_controlCount; }
  std::uint64_t GetTotalCount() const { return m_totalCount; }

 private:
  // Open sequence: 0 expects a lead byte; 1, 2 and 3 are inside a sequence of 2, 3 and 4 bytes.
  std::uint8_t m_state = 0;
  std::uint8_t m_sequenceBytes = 0;  // bytes seen of the open sequence
  bool m_valid = true;
  bool m_multiByteSeen = false;
  bool m_nulSeen = false;
  bool m_binary = false;
  // 64-bit so that the percentage (control x 100) cannot overflow on large data.
  std::uint64_t m_controlCount = 0;
  std::uint64_t m_totalCount = 0;
};

}  // namespace KORVAN::VCM
