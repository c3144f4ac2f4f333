/*
 * Takes a stream out of the stream tree inside a transaction that the caller owns. DeleteStream
 * wraps DeleteStreamRecords and turns an exception into a reported false. The inner method checks
 * that the stream exists and that the user may delete it, then removes its links and merge paths,
 * and rewrites its record last. An exception can strike after links are already gone, so a false
 * must lead to a rollback.
 */
#include "serverobjects/streams/CStreamDeleter.h"

#include <string>

#include "repository/CRepository.h"
#include "repository/StreamPath.h"
#include "server/EventRows.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

CStreamDeleter::CStreamDeleter(VDB::CTransaction& transaction, CReposView& view)
    : m_transaction(transaction), m_view(view) {}

bool CStreamDeleter::DeleteStream(std::uint32_t streamId) {
  try {
    return DeleteStreamRecords(streamId);
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0192, std::to_string(streamId), error.GetMessageText());
    return false;
  }
}

bool CStreamDeleter::DeleteStreamRecords(std::uint32_t streamId) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID, &m_transaction);
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder, &m_transaction);

  VDB::TStreamRecord stream;
  stream.ID = streamId;
  if (!streams.GetEqual(stream)) {
    m_view.ReportEvent(VSM::Event::W0334, std::to_string(streamId));
    return false;
  }
  std::string path;
  // The path has to be built now, while ParentID and Name still place the stream in the tree; both
  // are overwritten below.
  BuildStreamPath(path, stream, &streams);
  // The path was built with the same iterator, so the record is read afresh by its ID before it is
  // changed.
  stream.ID = streamId;
  if (!streams.GetEqual(stream, true)) {
    m_view.ReportEvent(VSM::Event::W0334, std::to_string(streamId));
    return false;
  }
  // A stream out of the user's sight is refused as one he may not delete.
  if (!m_view.HoldsStreamRights(stream, Access::kDeleteStream, permissions, streams)) {
    m_view.ReportEvent(VSM::Event::W0237);
    return false;
  }

  // Shared folders shown in the stream, then those it lends to others.
  for (const std::int32_t index : {VDB::CStreamComponentTable::kIndexDstStreamID,
                                   VDB::CStreamComponentTable::kIndexSrcStreamID}) {
    VDB::CIterator links(repository.GetStreamComponentTable(), index, &m_transaction);
    VDB::TStreamComponentRecord link;
    // Both fields are set, but the filter uses one key field, so the index of this round decides
    // whether the destination or the source counts.
    link.DstStreamID = streamId;
    link.SrcStreamID = streamId;
    // Each deletion removes the first match, so the loop asks for the first again: three links
    // take three deletions, and the fourth read ends it.
    links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    while (links.GetFirst(link, true)) links.Delete(link);
  }
  CStreamProxy(m_view).DeleteMergePaths(m_transaction, streamId);

  stream.ParentID = VDB::TStreamRecord::kPendingDeletionParentID;
  // The ID keeps the names of deleted streams apart, since they all share one ParentID.
  stream.Name = std::string(VDB::TStreamRecord::kPendingDeletionPrefix) + std::to_string(streamId);
  stream.Description = path;
  streams.Update(stream);
  return true;
}

}  // namespace KORVAN::VSO
