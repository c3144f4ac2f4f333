#pragma once
// The text encoding codes of streams and the system's own encoding. The codes are stored and
// exchanged as numbers, so their values are fixed.
//
// On Linux the system encoding is UTF-8. Tests may pretend otherwise so that code depending on
// a single-byte code page system can be exercised.

namespace KORVAN::VFH {

enum Encoding : int {
  kEncodingUtf8 = 0,
  kEncodingUtf16LE = 1,
  kEncodingUtf32LE = 2,
  kEncodingCodePage = 3,  // the system's single- or multi-byte code page
  kEncodingBinary = 4,    // no text; produced by encoding detection only
  kEncodingIso8859_1 = 5,
  kEncodingDetect = 6,  // detect from the data; as a read target, keep the detected form
  kEncodingNotSet = 7,
  kEncodingUtf16BE = 8,
  kEncodingUtf32BE = 9,
};

// The encoding code of the system's own encoding: kEncodingUtf8 here unless a test has set
// another one.
int GetSystemEncoding();

// Replaces the answer of GetSystemEncoding for the whole process; a negative value restores the
// real one. Tests only.
void SetSystemEncodingForTesting(int encoding);

}  // namespace KORVAN::VFH
