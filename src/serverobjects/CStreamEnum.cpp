// CStreamEnum: the stream list and the requests it answers.

#include "serverobjects/CStreamEnum.h"

#include <algorithm>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/AccessList.h"
#include "serverobjects/CReposView.h"
#include "serverobjects/CStreamDeleter.h"
#include "serverobjects/StreamListEntry.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

// Passed to opening each of the two transactions and to each request for exclusive use, so the
// waits of one deletion can add up to several times this value.
constexpr std::uint32_t kTransactionWaitMs = VDB::CTransaction::kDefaultTimeoutMs;

}  // namespace

CStreamEnum::CStreamEnum(VSM::CConnection* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kStreamEnum), m_view(view) {}

// The list goes out as separate messages before its reply, so a client that has the reply to code
// 0 already has the whole list.
void CStreamEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case StreamListRequest::kList:
      SendStreamList();
      SendReply(request, reply);
      return;
    case StreamListRequest::kDeleteStream: {
      const std::uint32_t streamId = request.ReadUInt32();
      reply.WriteUInt8(DeleteStreamRequest(streamId));
      SendReply(request, reply);
      return;
    }
    case StreamListRequest::kSharedFolders6:
    case StreamListRequest::kSharedFolders7:
    case StreamListRequest::kSharedFolders9:
      m_view.ReportEvent(VSM::Event::E0444);
      reply.WriteUInt8(StreamListResult::kFailed);
      SendReply(request, reply);
      return;
    default:
      // Not answered by this target.
      return;
  }
}

// Walks the view's rows with one iterator and looks up permissions, parent streams and project
// items with three others, opened once and reused for each row.
void CStreamEnum::SendStreamList() {
  VSM::CConnection* connection = m_view.GetClientConnection();
  VCM_ASSERT(connection != nullptr);
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator rows(repository.GetStreamViewTable(), VDB::CStreamViewTable::kProcedureShow);
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder);
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);

  VCM::CBuffer begin;
  Send(VSM::TargetMessage::kListBegin, begin);

  // The view yields one row per joined project item and pending merge, rows of one stream next
  // to each other: a stream goes out once.
  std::uint32_t lastId = 0;
  VDB::TStreamViewRecord row;
  for (bool found = rows.Execute(row, 0); found; found = rows.GetNext(row)) {
    // Rows with stream ids 5, 5, 7 send stream 5 from its first row, skip the second and go on to
    // 7. The id is remembered once the cache knows the stream but before the checks below, so a
    // stream they reject is not checked again on its next row. As lastId starts at 0, a row with
    // id 0 is never listed.
    if (row.ID == lastId) continue;
    TStreamListEntry entry;
    if (!repository.FindStream(row.ID, entry.Stream)) continue;
    lastId = row.ID;
    const VDB::TStreamRecord& stream = entry.Stream;
    if (stream.IsFolder == 0 && stream.RootFolderID == 0) continue;
    if (stream.IsPendingDeletion()) continue;
    TAccessList visible;
    // Worked out before the other lists, so a stream the user may not see costs no further reads.
    // This list only decides visibility and is not sent.
    m_view.GetFolderPermissions(stream.ID, visible, permissions, streams);
    if ((GetAccessRights(m_view.GetUser(), visible, stream) & Access::kSeeStream) == 0) continue;

    // Four lists go with the entry: the stream's own at its root folder and at the stream level,
    // and its parent's at the same two places.
    ReadFolderPermissions(permissions, stream.ID, stream.RootFolderID, entry.RootFolder);
    m_view.GetRootFolderPermissions(stream.ParentID, entry.ParentRootFolder, permissions);
    ReadFolderPermissions(permissions, stream.ID, kStreamLevelFolderID, entry.StreamLevel);
    m_view.GetFolderPermissions(stream.ParentID, entry.ParentStreamLevel, permissions, streams);
    // These two ids come from the view row, not from the cached stream, so when a stream has
    // several rows the client gets those of the first.
    entry.StreamDataID = row.StreamDataID;
    entry.MergePathChangeID = row.MergePathChangeID;
    BuildProjectPath(row.StreamDataID, items, entry.ProjectPath);

    VCM::CBuffer message;
    WriteStreamListEntry(message, entry, *connection);
    Send(VSM::TargetMessage::kListItem, message);
  }

  VCM::CBuffer end;
  Send(VSM::TargetMessage::kListEnd, end);
}

// Exclusive use of both databases must be granted before anything is deleted. The repository comes
// first and the server second, both when opening and when asking for exclusive use; keep that
// order in new code that needs both.
std::uint8_t CStreamEnum::DeleteStreamRequest(std::uint32_t streamId) {
  VSM::CRepository& repository = m_view.GetRepository();
  const std::string id = std::to_string(streamId);
  try {
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionWaitMs);
    VDB::CTransaction serverTransaction(*m_view.GetApplication().GetDatabase(), kTransactionWaitMs);
    // The event tells which database could not be had alone, W0513 for the repository and W0512
    // for the server, while the client gets the same result for both.
    if (!transaction.GetPeer()->SetExclusive(true, kTransactionWaitMs)) {
      m_view.ReportEvent(VSM::Event::W0513, id);
      return StreamListResult::kNotIsolated;
    }
    if (!serverTransaction.GetPeer()->SetExclusive(true, kTransactionWaitMs)) {
      m_view.ReportEvent(VSM::Event::W0512, id);
      return StreamListResult::kNotIsolated;
    }
    const std::uint8_t result = DeleteStream(transaction, streamId);
    // Otherwise both transactions roll back as they go.
    if (result != StreamListResult::kDone) return result;
    transaction.Commit();
    serverTransaction.Commit();
    // Emptied after the commit, so that no reader refills it from the old records meanwhile.
    repository.ClearStreamCache();
    return StreamListResult::kDone;
  } catch (const EBaseException& error) {
    // Both transactions were declared inside the try block, so they are already gone when this
    // event is reported.
    m_view.ReportEvent(VSM::Event::W0152, id, error.GetMessageText());
    return StreamListResult::kFailed;
  }
}

// Reads the stream through the caller's transaction rather than from the stream cache, so the
// checks see the record as it stands under exclusive use.
std::uint8_t CStreamEnum::DeleteStream(VDB::CTransaction& transaction, std::uint32_t streamId) {
  VDB::CIterator streams(m_view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID,
                         &transaction);
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  if (!streams.GetEqual(stream)) {
    m_view.ReportEvent(VSM::Event::W0334, std::to_string(streamId));
    return StreamListResult::kFailed;
  }
  // The record was copied into stream, so the checks below still work after the iterator is
  // closed, and no open position is left on the table when the deleter starts.
  streams.Close();
  if (stream.IsFolder != 0) {
    m_view.ReportEvent(VSM::Event::W0335, stream.Name);
    return StreamListResult::kFailed;
  }
  if (stream.IsPendingDeletion()) {
    m_view.ReportEvent(VSM::Event::W0516, stream.Name);
    return StreamListResult::kFailed;
  }
  // The deleter works in the same transaction and lives only for this call. A false result becomes
  // kFailed, on which the caller leaves without committing.
  return CStreamDeleter(transaction, m_view).DeleteStream(streamId) ? StreamListResult::kDone
                                                                    : StreamListResult::kFailed;
}

// Collects names from the item upwards and appends them in reverse. If item 12 "src" has parent 7
// "Main" and 7 has parent 0, the names are gathered as src, Main and the path becomes Main, src.
void CStreamEnum::BuildProjectPath(std::uint32_t itemId, VDB::CIterator& items,
                                   VCM::CFilePath& path) {
  std::vector<std::uint32_t> visited;
  std::vector<std::string> names;
  while (itemId != 0 && std::find(visited.begin(), visited.end(), itemId) == visited.end()) {
    visited.push_back(itemId);
    VDB::TStreamDataRecord item(itemId);
    // The names found below a missing item are kept, so the path then starts at the highest item
    // that could be read.
    if (!items.GetEqual(item)) break;
    names.push_back(item.Name);
    itemId = item.ParentID;
  }
  path.Clear();
  for (auto name = names.rbegin(); name != names.rend(); ++name) path.AppendComponent(*name);
}

}  // namespace KORVAN::VSO
