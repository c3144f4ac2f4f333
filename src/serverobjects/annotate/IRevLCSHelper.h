#pragma once
// IRevLCSHelper: what the annotation walk (CAnnotateEngine) needs from a repository: the texts
// of file revisions, the revision before a revision, and the store of line blocks already
// computed for a pair of revisions. CRevLCSHelper serves it from the repository's tables.
//
// A revision is named by (stream id, revision number) of one file. Operations that may land on
// another revision than the one asked for (a stream without an entry of its own for the file,
// a revision that continues in the stream it was branched from) update the caller's pair.

#include <cstdint>
#include <memory>

#include "vcm/CArray.h"
#include "vcm/TLCSBlock.h"

namespace KORVAN::VFH {
class CReadStream;
}

namespace KORVAN::VWA {

// One result of a walk step: the line blocks a revision has in common with the revision before
// it, as the line comparison gave them (first text: this revision, second: the one before).
// The oldest revision a walk reaches has no blocks.
struct TRevisionLCS {
  std::uint32_t StreamID = 0;
  std::uint32_t Revision = 0;
  std::uint32_t ChangeRef = 0;  // of the revision; 0 when unknown
  CArray<VCM::TLCSBlock> Blocks;
};

class IRevLCSHelper {
 public:
  virtual ~IRevLCSHelper() = default;

  // The text of a revision, or null when it cannot be opened. streamId and revision become the
  // revision actually opened; changeRef receives its ChangeRef.
  virtual std::unique_ptr<VFH::CReadStream> GetRevisionStream(std::uint32_t fileId,
                                                              std::uint32_t& streamId,
                                                              std::uint32_t& revision,
                                                              std::uint32_t& changeRef) = 0;
  // The revision before (streamId, revision), when there is one and neither is binary. With
  // followOrigins a revision 1 first moves (streamId, revision) to the revision it was
  // branched from.
  virtual bool GetPreviousRevision(std::uint32_t fileId, std::uint32_t& streamId,
                                   std::uint32_t& revision, std::uint32_t& previousStreamId,
                                   std::uint32_t& previousRevision, bool followOrigins) = 0;
  // The revision's ChangeRef; 0 when its record is missing.
  virtual std::uint32_t GetChangeRef(std::uint32_t fileId, std::uint32_t streamId,
                                     std::uint32_t revision) = 0;
  // The blocks stored for the revision under the two ignore flags.
  virtual bool FindCachedLCS(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                             bool ignoreWhitespace, bool ignoreCase, TRevisionLCS& result) = 0;
  // Stores the result's blocks for later walks.
  virtual void StoreLCS(std::uint32_t fileId, bool ignoreWhitespace, bool ignoreCase,
                        const TRevisionLCS& result) = 0;
};

}  // namespace KORVAN::VWA
