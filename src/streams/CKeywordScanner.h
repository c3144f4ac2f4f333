#pragma once
// CKeywordScanner: collapses or expands version keywords ("$Revision", "$Date", "$ID") in the
// text passing through a stream, and notices "$NoKeywords".
//
// The stream hands the scanner one text unit at a time (a byte, a 16-bit or a 32-bit unit,
// as the stream's form is). A candidate starts at a "$" (Start) and collects units until a
// second "$", a line end or 129 units; then the candidate ends and its output (the candidate
// itself, or the rebuilt keyword) is pending, to go out unit by unit in its place.
//
// Collapse (read streams without expansion): "$Revision: 41 $" becomes "$Revision:$";
// "$Revision:: 41   $" keeps its length: "$Revision::" padded with blanks, then "$".
// Expand (read streams with expansion and all write streams): "$Revision:$" with revision 12
// becomes "$revision: 12$" (the name in lower case); with no value to show, the text stays.
// A keyword name ends at the first colon, so "$NoKeywords:$" switches keyword processing off
// and "$NoKeywords$" does not.
//
// States: idle --Start--> collecting --Collapse/Expand/EndUnchanged--> output pending
//         --AdvanceOutput (last unit)--> idle.

#include <cstdint>
#include <string>

#include "vcm/CByteBuffer.h"

namespace KORVAN::VFH {

class CKeywordScanner {
 public:
  // The layout of the text's units.
  enum class Form { kBytes, kUtf16, kUtf32 };

  // A candidate ends when it already holds this many units and another one comes.
  static constexpr std::size_t kMaxCandidate = 128;

  // What the expansion shows: "$ID" the file text and revision, "$Date" the date text,
  // "$Revision" the revision (0: none). No caller fills them, so expansion leaves the text.
  void SetValues(std::string fileText, std::string dateText, std::int32_t revision);

  // Starts a candidate at a "$". A rebuilt keyword of a byte-form text is encoded in the 8-bit
  // encoding that `eightBitEncoding` stands for (EncodeEightBit).
  void Start(Form form, int eightBitEncoding);

  // Gives the next unit to the candidate, collapsing. False when the unit is not taken (a "$"
  // after a name that is no keyword): the caller processes it again after the output.
  bool Collapse(std::uint32_t unit);
  // Gives the next unit to the candidate, expanding; every unit is taken.
  void Expand(std::uint32_t unit);
  // Ends the candidate with its text as collected (end of the text).
  void EndUnchanged();

  bool IsCollecting() const { return m_collecting; }
  bool IsEnabled() const { return m_enabled; }
  // Collapsing has met "$Revision", "$Date" or "$ID".
  bool WasFound() const { return m_found; }
  // Enables the scanner again for a new use and clears the found flag.
  void Enable();
  // Drops a candidate and any pending output (the stream starts its text again).
  void Clear();

  bool HasPendingOutput() const;
  // The next unit of the output; only while HasPendingOutput.
  std::uint32_t PeekOutput() const;
  void AdvanceOutput();

 private:
  // Ends the candidate with `output`; rebuilt text is put in the stream's form.
  void Finish(const std::u32string& output);
  std::size_t FirstColon() const;
  // The rebuilt keyword "name::" or "name:: value", padded with blanks or cut to one unit less
  // than the candidate, then "$".
  std::u32string KeepLength(std::u32string text) const;

  VCM::CByteBuffer m_outputBytes;  // rebuilt output of a byte-form text, encoded
  std::u32string m_collected;      // the candidate, starting with "$"
  std::u32string m_output;         // the units going out in place of the candidate
  std::uint32_t m_outputPos = 0;
  std::string m_fileText;
  std::string m_dateText;
  std::int32_t m_revision = 0;
  Form m_form = Form::kBytes;
  int m_eightBitEncoding = 0;
  bool m_collecting = false;
  bool m_enabled = true;
  bool m_found = false;
};

}  // namespace KORVAN::VFH
