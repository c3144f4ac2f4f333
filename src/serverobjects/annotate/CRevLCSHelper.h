#pragma once
// CRevLCSHelper: the annotation walk's access to one repository. Everything is read without a
// transaction, each read on its own, so a walk that waits for its client between two steps
// holds no lock. The line blocks a walk computes are kept (StoreLCS) and written to
// "RevisionLCS" by WriteStored in one short transaction of its own; a walk that fails drops
// them, so it leaves none of them. A helper made without `store` keeps nothing.
//
// The revision before (stream, revision):
//   revision 3 or more     (stream, revision - 1)
//   revision 2             (stream, 1); with followOrigins the origin of (stream, 1) when it
//                          has one
//   revision 1             none; with followOrigins the walk first moves to the origin of
//                          (stream, 1) and continues from there
// There is none either when a record of the two is missing or its file type is binary.
//
// The origin of (stream, revision): with a revision record, its first integration entry when
// that names the same file, a stream and a base revision (both not 0); without a record, the
// file's head in the stream's first base stream.

#include <cstdint>
#include <memory>
#include <vector>

#include "serverobjects/annotate/IRevLCSHelper.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VDB {
struct TFileRevRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {

class CRepository;

class CRevLCSHelper : public VWA::IRevLCSHelper {
 public:
  CRevLCSHelper(CRepository& repository, bool store);
  ~CRevLCSHelper() override;

  std::unique_ptr<VFH::CReadStream> GetRevisionStream(std::uint32_t fileId, std::uint32_t& streamId,
                                                      std::uint32_t& revision,
                                                      std::uint32_t& changeRef) override;
  bool GetPreviousRevision(std::uint32_t fileId, std::uint32_t& streamId, std::uint32_t& revision,
                           std::uint32_t& previousStreamId, std::uint32_t& previousRevision,
                           bool followOrigins) override;
  std::uint32_t GetChangeRef(std::uint32_t fileId, std::uint32_t streamId,
                             std::uint32_t revision) override;
  bool FindCachedLCS(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                     bool ignoreWhitespace, bool ignoreCase, VWA::TRevisionLCS& result) override;
  void StoreLCS(std::uint32_t fileId, bool ignoreWhitespace, bool ignoreCase,
                const VWA::TRevisionLCS& result) override;

  // Writes the blocks kept since the last call in one transaction (waiting at most timeoutMs
  // for it) and forgets them; a key stored meanwhile (by another walk) keeps its row. Database
  // failures throw, and the blocks are forgotten all the same.
  void WriteStored(std::uint32_t timeoutMs);

 private:
  bool ReadRevision(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                    VDB::TFileRevRecord& record);
  bool IsBinary(const VDB::TFileRevRecord& record);
  // Moves (streamId, revision) to its origin; false, unchanged, when there is none.
  bool MoveToOrigin(std::uint32_t fileId, std::uint32_t& streamId, std::uint32_t& revision);

  CRepository& m_repository;
  bool m_store;
  std::vector<VDB::TAnnotateLCSRecord> m_stored;
  VDB::CIterator m_files;
  VDB::CIterator m_fileRevisions;
  VDB::CIterator m_streams;
  VDB::CIterator m_blocks;
};

}  // namespace KORVAN::VSM
