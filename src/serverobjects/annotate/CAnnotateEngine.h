#pragma once
// CAnnotateEngine: the walk of an annotation, from the requested revision of a file back
// through the revisions before it, one pair of revisions per Step. Each step appends one
// TRevisionLCS to the caller's list: the blocks of lines the current revision has in common
// with the one before it (stored ones when the helper has them, else compared and stored),
// and finally the oldest revision reached, without blocks.
//
// Two text buffers alternate: after a comparison the previous revision's text becomes the
// current one, so every text is read once per walk. A stored result empties both.
//
// States: started (Start) --Step true--> started ... --Step false--> done (Start again).

#include <cstdint>

#include "merge/CLineLCS.h"
#include "merge/CTextLines.h"
#include "serverobjects/annotate/IRevLCSHelper.h"

namespace KORVAN::VWA {

class CAnnotateEngine {
 public:
  CAnnotateEngine() = default;
  CAnnotateEngine(const CAnnotateEngine&) = delete;
  CAnnotateEngine& operator=(const CAnnotateEngine&) = delete;

  // Takes a new walk's request; both texts are emptied.
  void Start(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
             bool followOrigins, bool ignoreWhitespace, bool ignoreCase);
  // One step; true while there is an older revision to go to. A text that cannot be opened
  // ends the walk (false), with the result of the last revision reached appended unless it
  // is the current revision's own text that failed.
  bool Step(IRevLCSHelper& helper, CArray<TRevisionLCS>& results);

 private:
  // Reads a revision text as hashed lines, at most CTextLines::kLineLimit of them.
  void LoadText(VFH::CReadStream& stream, VCM::CTextLines& lines) const;
  // The last result of a walk: the current revision without blocks.
  bool Finish(IRevLCSHelper& helper, CArray<TRevisionLCS>& results);

  VCM::CLineLCS m_lcs;
  VCM::CTextLines m_texts[2];
  std::uint32_t m_fileId = 0;
  std::uint32_t m_streamId = 0;
  std::uint32_t m_revision = 0;
  bool m_followOrigins = false;
  bool m_ignoreWhitespace = false;
  bool m_ignoreCase = false;
  VCM::CTextLines* m_current = &m_texts[0];
  VCM::CTextLines* m_previous = &m_texts[1];
};

}  // namespace KORVAN::VWA
