#pragma once
// CFourWayText: one step of the merge of non-consecutive revisions. Three texts of one file are
// read as lines (UTF-16 on the memory side, hashed without normalisation):
// base = revision r - 1, theirs = revision r, mine = the text built so far. Theirs' change
// against base is merged into mine; a conflict, or a text that cannot be read, ends the step
// and nothing is written.
//
// Encodings, from the stored bytes of each text:
//   - a byte-order mark of UTF-16LE or UTF-32LE names the encoding (big-endian ones are
//     refused), whatever the caller named;
//   - otherwise a text the caller leaves to detection (or names binary, ISO-8859-1 or the
//     system's encoding where that is UTF-8) is read a byte per character: as UTF-8 when every
//     such text of the merge is strict UTF-8 (NUL bytes and four-byte characters included),
//     else all of them as ISO-8859-1, each byte the character of its value. Their lines then
//     compare as their bytes do, and the merge writes every byte back as it stood, as
//     `git merge-file` merges the same bytes;
//   - a text of a named encoding is read strictly in it;
// a text that is none of these (bytes that are no text of its encoding, a big-endian mark)
// cannot be read.
// A byte-order mark is read as the first character of the first line, so the merged text has
// the mark its first line has, in the encoding it is written in; the stream adds none.
//
// The written text takes theirs' encoding when theirs changed it against base, else mine's;
// and LF line breaks when theirs changed the line-break style to LF, or, when theirs kept
// base's style, when mine uses LF; CR LF otherwise. Binary (4) is written as ISO-8859-1.
//
// Kept apart from the record tables: the line comparison's block type and the file tables'
// one share a name.

#include <cstdint>
#include <memory>
#include <string_view>

namespace KORVAN::VFH {
class CReadStream;
class CWriteStream;
}  // namespace KORVAN::VFH

namespace KORVAN::VSO {

class CFourWayText {
 public:
  CFourWayText();
  CFourWayText(const CFourWayText&) = delete;
  CFourWayText& operator=(const CFourWayText&) = delete;
  ~CFourWayText();

  // The encodings the three texts are stored in (VFH::Encoding codes); detected by default.
  struct TSourceEncodings {
    int Base;
    int Theirs;
    int Mine;
  };
  static const TSourceEncodings kDetectAll;

  // Reads the three streams to their ends and merges them; false on a conflict or when a text
  // cannot be read (see above).
  bool Merge(VFH::CReadStream& base, VFH::CReadStream& theirs, VFH::CReadStream& mine,
             const TSourceEncodings& encodings = kDetectAll);
  // The merged text as its encoding and line breaks say (after a true Merge); false when the
  // merge cannot be written.
  bool Write(VFH::CWriteStream& stream, std::u16string_view label, std::int32_t number);
  // The same in the given encoding and line-break style.
  bool Write(VFH::CWriteStream& stream, std::u16string_view label, std::int32_t number,
             int encoding, bool useLF);
  // What the last true Merge chose for the written text.
  int GetEncoding() const;
  bool UsesLF() const;

 private:
  struct TState;
  std::unique_ptr<TState> m_state;
};

}  // namespace KORVAN::VSO
