#pragma once
// CFourWayText: one step of the merge of non-consecutive revisions. Three texts of one file are
// read as lines (encoding detected unless the caller names the stored ones, UTF-16 on the
// memory side, hashed without normalisation):
// base = revision r - 1, theirs = revision r, mine = the text built so far. Theirs' change
// against base is merged into mine; a conflict ends the step, nothing is written.
//
// The written text takes theirs' encoding when theirs changed it against base, else mine's;
// and LF line breaks when theirs changed the line-break style to LF, or, when theirs kept
// base's style, when mine uses LF; CR LF otherwise.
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

  // Reads the three streams to their ends and merges them; false on a conflict.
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
