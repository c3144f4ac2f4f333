#pragma once
// CRevLCSHelper: the annotation walk's access to one repository. Revision texts, file,
// revision and stream records are read without a transaction; the stored line blocks
// ("RevisionLCS") are read and written in the transaction the helper is given, so a walk that
// fails leaves none of the blocks it computed. Without a transaction nothing is stored.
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

#include "serverobjects/annotate/IRevLCSHelper.h"
#include "vdb/CIterator.h"

namespace KORVAN::VDB {
class CTransaction;
struct TFileRevRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {

class CRepository;

class CRevLCSHelper : public VWA::IRevLCSHelper {
 public:
  // The transaction (may be null) must outlive the helper.
  CRevLCSHelper(CRepository& repository, VDB::CTransaction* transaction);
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

 private:
  bool ReadRevision(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                    VDB::TFileRevRecord& record);
  bool IsBinary(const VDB::TFileRevRecord& record);
  // Moves (streamId, revision) to its origin; false, unchanged, when there is none.
  bool MoveToOrigin(std::uint32_t fileId, std::uint32_t& streamId, std::uint32_t& revision);

  CRepository& m_repository;
  VDB::CTransaction* m_transaction;
  VDB::CIterator m_files;
  VDB::CIterator m_fileRevisions;
  VDB::CIterator m_streams;
  VDB::CIterator m_blocks;
};

}  // namespace KORVAN::VSM
