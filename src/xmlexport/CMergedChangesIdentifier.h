#pragma once
// CMergedChangesIdentifier: which changes of a second stream are not yet in a first stream,
// neither directly nor through merges.
//
// Visibility of a stream is a list of change ranges (TStreamRange): the stream itself from its
// BaseChangeRefNo to its LastChangeRefNo, then each ancestor (first entry of BaseStreams, walked
// upwards) from the ancestor's BaseChangeRefNo to the point where the branch below it left it.
// The two lists are trimmed at the first stream they share, so that only what the second stream
// sees beyond the common history is a candidate.
//
// A candidate is present in the first stream, and not listed, when a chain of cross-references
// ("cxref" rows, written when a change merges other changes) connects it to a change the first
// stream sees. A chain may change direction at every step; each search path keeps its own set of
// visited changes, so every path ends, cycles included.
//
// Results, in the order found: the change numbers (RefNo) of the missing changes, the streams
// they belong to (each once), and optionally the issues linked to them and to every change
// reachable from them by following cross-references in one direction (each once).
//
// Changes whose property 3 (one byte) is non-zero are never listed.

#include <cstdint>

#include "vcm/CArray.h"
#include "vdb/CIterator.h"

namespace KORVAN::VDB {
class CStreamTable;
class CChangeTable;
class CChangeXRefTable;
class CIssueXRefTable;
struct TChangeRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

class CVisitedChanges;

// The changes of stream StreamID with RefNo in [First, Last] (unsigned).
struct TStreamRange {
  std::uint32_t StreamID = 0;
  std::uint32_t First = 0;
  std::uint32_t Last = 0;

  bool operator==(const TStreamRange&) const = default;
};

class CMergedChangesIdentifier {
 public:
  // Property of a change record: one byte, non-zero when the change is never to be listed.
  static constexpr std::uint16_t kChangePropExcluded = 3;

  // Opens the iterators without a transaction; the tables must outlive the identifier.
  CMergedChangesIdentifier(VDB::CStreamTable* streams, VDB::CChangeTable* changes,
                           VDB::CChangeXRefTable* changeXRefs, VDB::CIssueXRefTable* issueXRefs);
  virtual ~CMergedChangesIdentifier();

  CMergedChangesIdentifier(const CMergedChangesIdentifier&) = delete;
  CMergedChangesIdentifier& operator=(const CMergedChangesIdentifier&) = delete;

  // Appends to the result lists (they are not emptied: use one identifier for one call). A
  // second stream that does not exist adds nothing.
  void Identify(std::uint32_t firstStreamId, std::uint32_t secondStreamId, bool collectIssues);

  const CArray<std::uint32_t>& GetChangeNumbers() const { return m_changeNumbers; }
  const CArray<std::uint32_t>& GetStreamIDs() const { return m_streamIds; }
  const CArray<std::uint32_t>& GetIssueIDs() const { return m_issueIds; }

  // The visibility ranges of a stream, appended to the list: nothing when the stream does not
  // exist. A BaseStreams chain that comes back to a stream ends the walk there.
  void StreamRanges(std::uint32_t streamId, CArray<TStreamRange>& ranges);
  // Cuts both lists after the first stream they share and starts the second list's entry for
  // it after the later of the two ends. Lists without a common stream are left alone.
  static void TrimRanges(CArray<TStreamRange>& second, CArray<TStreamRange>& first);
  // Decided by the first range of the change's stream; false when no range names it.
  static bool InRanges(const VDB::TChangeRecord& change, const CArray<TStreamRange>& ranges);

 private:
  enum class EDirection { kForward, kBackward };

  bool Reaches(const VDB::TChangeRecord& change, const CVisitedChanges& visited,
               const CArray<TStreamRange>& ranges);
  bool ReachesAlong(EDirection direction, const VDB::TChangeRecord& change,
                    CVisitedChanges& visited, const CArray<TStreamRange>& ranges);
  // The changes linked to a change by "cxref" rows: those it merged (forward, index 0) or those
  // that merged it (backward, index 1), in index order.
  CArray<std::uint32_t> LinkedChanges(EDirection direction, std::uint32_t changeId);
  void CollectIssues(std::uint32_t changeId);
  void CollectIssuesAlong(EDirection direction, std::uint32_t changeId);
  void AddIssuesOf(std::uint32_t changeId);

  VDB::CChangeXRefTable* m_xrefTable;
  VDB::CIterator m_streamIterator;
  VDB::CIterator m_changeIterator;
  VDB::CIterator m_streamChangeIterator;
  VDB::CIterator m_issueXRefIterator;
  CArray<std::uint32_t> m_changeNumbers;
  CArray<std::uint32_t> m_streamIds;
  CArray<std::uint32_t> m_issueIds;
};

}  // namespace KORVAN::VSO
