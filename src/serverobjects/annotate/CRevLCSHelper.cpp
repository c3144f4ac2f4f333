/*
 * Answers the annotation walk's questions about revisions from the repository's tables.
 * ReadRevision is the common lookup; GetPreviousRevision builds on it and on MoveToOrigin to find
 * the next older revision, and GetRevisionStream opens a revision's text. Comparisons go two ways:
 * FindCachedLCS reads rows already in the table, while StoreLCS only collects new ones in memory
 * until WriteStored is called. Several methods change the stream and revision they are given, so
 * callers must go on with the changed values.
 */
#include "serverobjects/annotate/CRevLCSHelper.h"

#include "repository/CRepository.h"
#include "streams/CReadStream.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSM {

// The iterators get no transaction and stay in use for the helper's whole life, so the repository
// must outlive it.
CRevLCSHelper::CRevLCSHelper(CRepository& repository, bool store)
    : m_repository(repository),
      m_store(store),
      m_files(repository.GetFileTable(), VDB::CFileTable::kIndexID),
      m_fileRevisions(repository.GetFileRevTable(), VDB::CFileRevTable::kIndexFileStreamRevision),
      m_streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID),
      m_blocks(repository.GetAnnotateLCSTable(), VDB::CAnnotateLCSTable::kIndexRevisionOptions) {}

CRevLCSHelper::~CRevLCSHelper() = default;

// Sets the complete key on every call, so no caller depends on where the shared iterator was left.
bool CRevLCSHelper::ReadRevision(std::uint32_t fileId, std::uint32_t streamId,
                                 std::uint32_t revision, VDB::TFileRevRecord& record) {
  record.ID = fileId;
  record.StreamID = streamId;
  record.Revision = revision;
  return m_fileRevisions.GetEqual(record);
}

bool CRevLCSHelper::IsBinary(const VDB::TFileRevRecord& record) {
  return m_repository.GetMIMERecord(record.MIMEType).GetFileType() ==
         VDB::TMIMERecord::kFileTypeBinary;
}

// Opens the text of a revision, or returns null when a record is missing. If the file is absent
// from the stream, the head found for that stream takes its place, and streamId and revision are
// changed to match.
std::unique_ptr<VFH::CReadStream> CRevLCSHelper::GetRevisionStream(std::uint32_t fileId,
                                                                   std::uint32_t& streamId,
                                                                   std::uint32_t& revision,
                                                                   std::uint32_t& changeRef) {
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!m_streams.GetEqual(stream) || !m_files.GetEqual(file)) return nullptr;
  if (file.IsAbsentFromStream(streamId)) {
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (file.FindStreamHead(stream, headStream, headRevision) < 0) return nullptr;
    streamId = headStream;
    revision = headRevision;
    // The stream record must belong to the head's stream, since it is passed to RebuildRevision
    // along with that stream's revision.
    stream.ID = headStream;
    if (!m_streams.GetEqual(stream)) return nullptr;
  }
  VDB::TFileRevRecord record;
  if (!ReadRevision(fileId, streamId, revision, record)) return nullptr;
  changeRef = record.ChangeRef;
  return m_repository.RebuildRevision(file, stream, record, revision, m_fileRevisions);
}

bool CRevLCSHelper::MoveToOrigin(std::uint32_t fileId, std::uint32_t& streamId,
                                 std::uint32_t& revision) {
  VDB::TFileRevRecord record;
  if (ReadRevision(fileId, streamId, revision, record)) {
    if (record.Integrations.IsEmpty()) return false;
    const VCM::TIntegration& first = record.Integrations[0];
    // Only an entry for the same file counts, as the walk keeps one file id throughout. An entry
    // with stream 7 and base revision 4 moves the walk to (7, 4).
    if (first.File != fileId || first.Stream == 0 || first.BaseRevision == 0) return false;
    streamId = first.Stream;
    revision = first.BaseRevision;
    return true;
  }
  // No revision of its own: the stream sees the file through its first base stream.
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  if (!m_streams.GetEqual(stream) || stream.BaseStreams.IsEmpty()) return false;
  VDB::TStreamRecord base;
  base.ID = stream.BaseStreams[0];
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!m_streams.GetEqual(base) || !m_files.GetEqual(file)) return false;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(base, headStream, headRevision) < 0) return false;
  // The arguments are written only after every lookup has succeeded, which lets callers ignore a
  // false result.
  streamId = headStream;
  revision = headRevision;
  return true;
}

bool CRevLCSHelper::GetPreviousRevision(std::uint32_t fileId, std::uint32_t& streamId,
                                        std::uint32_t& revision, std::uint32_t& previousStreamId,
                                        std::uint32_t& previousRevision, bool followOrigins) {
  // Revision 1 has no predecessor in its own stream. The move changes the caller's position, and
  // it stays moved even if a later test returns false.
  if (revision == 1 && (!followOrigins || !MoveToOrigin(fileId, streamId, revision))) return false;
  VDB::TFileRevRecord record;
  if (!ReadRevision(fileId, streamId, revision, record) || IsBinary(record)) return false;
  // Catches an origin that is itself a revision 1, where the walk ends, and revision 0, for which
  // the subtraction below would wrap around.
  if (revision < 2) return false;
  previousStreamId = streamId;
  previousRevision = revision - 1;
  // The result can be ignored: without an origin, (stream, 1) stays in place. If (5, 1) came from
  // (3, 8), the revision before (5, 2) is (3, 8), and (5, 1) is skipped.
  if (revision == 2 && followOrigins) MoveToOrigin(fileId, previousStreamId, previousRevision);
  return ReadRevision(fileId, previousStreamId, previousRevision, record) && !IsBinary(record);
}

// Returns 0 when the revision has no record.
std::uint32_t CRevLCSHelper::GetChangeRef(std::uint32_t fileId, std::uint32_t streamId,
                                          std::uint32_t revision) {
  VDB::TFileRevRecord record;
  return ReadRevision(fileId, streamId, revision, record) ? record.ChangeRef : 0;
}

bool CRevLCSHelper::FindCachedLCS(std::uint32_t fileId, std::uint32_t streamId,
                                  std::uint32_t revision, bool ignoreWhitespace, bool ignoreCase,
                                  VWA::TRevisionLCS& result) {
  VDB::TAnnotateLCSRecord record;
  record.FileID = fileId;
  record.StreamID = streamId;
  record.Revision = revision;
  record.IgnoreWhitespace = ignoreWhitespace ? 1 : 0;
  record.IgnoreCase = ignoreCase ? 1 : 0;
  // Looks only in the table: comparisons still waiting in m_stored are not found until WriteStored
  // has committed them.
  if (!m_blocks.GetEqual(record)) return false;
  result.StreamID = streamId;
  result.Revision = revision;
  result.ChangeRef = record.ChangeRef;
  record.GetBlocks(result.Blocks);
  return true;
}

void CRevLCSHelper::StoreLCS(std::uint32_t fileId, bool ignoreWhitespace, bool ignoreCase,
                             const VWA::TRevisionLCS& result) {
  if (!m_store) return;
  VDB::TAnnotateLCSRecord record;
  record.FileID = fileId;
  record.StreamID = result.StreamID;
  record.Revision = result.Revision;
  // The options are part of the key and must be encoded as in FindCachedLCS, or the row would not
  // be found again.
  record.IgnoreWhitespace = ignoreWhitespace ? 1 : 0;
  record.IgnoreCase = ignoreCase ? 1 : 0;
  record.ChangeRef = result.ChangeRef;
  record.SetBlocks(result.Blocks);
  m_stored.push_back(std::move(record));
}

void CRevLCSHelper::WriteStored(std::uint32_t timeoutMs) {
  std::vector<VDB::TAnnotateLCSRecord> stored;
  // Emptying the member first means a failed write is not tried again by a later call.
  stored.swap(m_stored);
  if (stored.empty()) return;
  VDB::CTransaction transaction(*m_repository.GetDatabase(), timeoutMs);
  // A separate iterator is needed because m_blocks was opened outside this transaction.
  VDB::CIterator blocks(m_repository.GetAnnotateLCSTable(),
                        VDB::CAnnotateLCSTable::kIndexRevisionOptions, &transaction);
  for (VDB::TAnnotateLCSRecord& record : stored) {
    // The lookup works on a copy, so a row it finds cannot overwrite the record to be added.
    VDB::TAnnotateLCSRecord existing = record;
    if (!blocks.GetEqual(existing, true)) blocks.Add(record);
  }
  blocks.Close();
  transaction.Commit();
}

}  // namespace KORVAN::VSM
