#pragma once
// CTextMerge: merges two descendants of one text line by line. Theirs carries the change to
// bring in, mine is the text it is brought into; both are compared with the base (CLineLCS).
//
// Sync points are the stretches of base that both sides keep: the overlaps of a block of
// base-theirs with a block of base-mine, where an overlap of at most 5 lines counts only if
// the weights of its base lines add up to more than 10. The list is framed by {-1, -1, 0, 0}
// and {last theirs block, last mine block, base line count, 0}. Between two consecutive sync
// points a side changed the stretch when the later one lies in a later block of its
// comparison. Each stretch becomes at most one region, and each sync point with lines an
// Unchanged region:
//
//   Type  Name           Made when                                   Written from
//    0    Unchanged      a sync point with lines, or a stretch       mine
//                        before the first sync point that no side
//                        changed (its lines would be lost otherwise)
//    1    BaseOnly       never by Merge (the value of a new entry)   base
//    2    TheirsChanged  only theirs changed the stretch             theirs
//    3    MineChanged    only mine changed it                        mine
//    4    ChangedAlike   both changed it to the same lines           mine
//    5    Conflict       both changed it differently                 a conflict block
//
// A range of a region that holds no line has start -1 and count 0. Lines are compared by
// their hashes, so "the same lines" follows the normalisation the texts were hashed with.
//
// Written text: the lines of the regions in order with a line break between two lines; a
// conflict block is
//   "<<<<<<< <label>", theirs lines, "=======", mine lines, ">>>>>>> <number>"
// with a line break after each of its lines. The last line written gets no line break unless
// it ends a conflict block, also when the last regions write no line (both sides deleted the
// end of the text, or mine did): the merged text then ends as the side it is written from
// does. A text that ended with a line break has an empty last line (CTextLines), so its final
// line break survives the merge. A CR inside a line is no line break and is written as it is,
// whichever line breaks the text gets.

#include <cstdint>
#include <string_view>

#include "merge/CLineLCS.h"
#include "vcm/CArray.h"

namespace KORVAN::VFH {
class CWriteStream;
}

namespace KORVAN::VCM {

class CTextLines;

struct TSyncPoint {
  std::int32_t TheirsBlock = 0;
  std::int32_t MineBlock = 0;
  std::int32_t BaseStart = 0;
  std::int32_t Count = 0;
};

enum EMergeRegionType : std::int32_t {
  kRegionUnchanged = 0,
  kRegionBaseOnly = 1,
  kRegionTheirsChanged = 2,
  kRegionMineChanged = 3,
  kRegionChangedAlike = 4,
  kRegionConflict = 5,
};

struct TMergeRegion {
  std::int32_t Type = kRegionBaseOnly;
  std::int32_t BaseStart = 0;
  std::int32_t BaseCount = 0;
  std::int32_t TheirsStart = 0;
  std::int32_t TheirsCount = 0;
  std::int32_t MineStart = 0;
  std::int32_t MineCount = 0;

  bool operator==(const TMergeRegion&) const = default;
};

class CTextMerge {
 public:
  CTextMerge() = default;
  CTextMerge(const CTextMerge&) = delete;
  CTextMerge& operator=(const CTextMerge&) = delete;

  // Fills the regions for three texts with current hashes; true when none is a Conflict.
  bool Merge(const CTextLines& base, const CTextLines& theirs, const CTextLines& mine);

  // Writes the regions of the last Merge of the same three texts. The stream writes UTF-16
  // text (its source encoding is set to UTF-16 and its file encoding to `encoding`) with LF
  // line breaks when useLF is set, CR LF otherwise. False when a region has an unknown type
  // (writing stops there).
  bool Write(const CTextLines& base, const CTextLines& theirs, const CTextLines& mine,
             VFH::CWriteStream& stream, std::u16string_view label, std::int32_t number,
             int encoding, bool useLF);

  const CArray<TMergeRegion>& GetRegions() const { return m_regions; }
  CArray<TMergeRegion>& GetRegions() { return m_regions; }
  const CArray<TSyncPoint>& GetSyncPoints() const { return m_syncPoints; }

 private:
  struct TRange {
    std::int32_t Start = -1;
    std::int32_t Count = 0;
  };

  void FindSyncPoints(const CTextLines& base);
  // The line range of one text between two sync points, through the blocks that hold them.
  static TRange ComputeRange(std::int32_t from, std::int32_t to);
  void ClassifyChange(const TSyncPoint& prev, const TSyncPoint& cur, const CTextLines& theirs,
                      const CTextLines& mine, bool& conflict);
  void AddRegion(std::int32_t type, TRange base, TRange theirs, TRange mine);

  CLineLCS m_baseTheirs;
  CLineLCS m_baseMine;
  CArray<TSyncPoint> m_syncPoints;
  CArray<TMergeRegion> m_regions;
};

}  // namespace KORVAN::VCM
