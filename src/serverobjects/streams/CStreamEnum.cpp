// CStreamEnum: the stream list and the requests it answers.

#include "serverobjects/streams/CStreamEnum.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "repository/StreamPath.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/streams/CStreamDeleter.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/streams/StreamListEntry.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

// Serves both as the timeout of the transactions opened here and as the wait for exclusive access
// in RunDeletion.
constexpr std::uint32_t kTransactionWaitMs = VDB::CTransaction::kDefaultTimeoutMs;
// Above this many folders the chain above a new parent counts as damaged (a cycle).
constexpr std::uint32_t kMaxFolderDepth = 10000;
// Policy 34 "Stream Locking".

// The change of one stream record in a transaction of its own, with iterators on the stream
// and folder-permission tables in it. Commit writes the record back and commits; the cached
// stream changes with the commit, so that a change rolled back never reaches the cache.
struct CStreamEdit {
  explicit CStreamEdit(VSM::CRepository& repository)
      : Repository(repository),
        Transaction(*repository.GetDatabase(), kTransactionWaitMs),
        Streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID, &Transaction),
        Permissions(repository.GetFolderPermissionsTable(),
                    VDB::CFolderPermissionsTable::kIndexStreamFolder, &Transaction) {}

  // The callers read the row again through Streams just before this, so that Update works on the
  // current record. Leaving without this call drops the change, because the transaction then ends
  // uncommitted.
  void Commit(VDB::TStreamRecord& stream) {
    Streams.Update(stream);
    Repository.UpdateCachedStream(stream, Transaction);
    // Both iterators work inside the transaction, so they are closed before it ends.
    Streams.Close();
    Permissions.Close();
    Transaction.Commit();
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the iterators, which are given the transaction's address, are made after it and
  // gone before it.
  VSM::CRepository& Repository;
  VDB::CTransaction Transaction;
  VDB::CIterator Streams;
  VDB::CIterator Permissions;
};

// An access list as a request carries it: u32 n, then n pairs {user or group id, right bits}.
// A count the remaining bytes cannot hold throws VCM::EBufferCorruption, as a short read does.
void ReadAccessList(VCM::CBuffer& request, TAccessList& list) {
  constexpr std::uint32_t kPairSize = 8;
  // A pair is two u32 values, 8 bytes. If 20 bytes follow the count, at most 2 pairs fit and a
  // count of 3 throws before anything is added.
  const std::uint32_t count = request.ReadUInt32Count(kPairSize);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The two lists run in parallel: entry i of Permissions holds the rights of entry i of Users,
    // so they must grow together and in this order of reading.
    list.Users.Add(request.ReadUInt32());
    list.Permissions.Add(request.ReadUInt32());
  }
}

// The stream's record as if nobody held its lock: what its lists grant, before a lock withholds
// anything.
VDB::TStreamRecord WithoutLock(VDB::TStreamRecord stream) {
  // The stream is passed by value, so the caller's record keeps its lock, which
  // SetStreamProperties still compares after the rights check.
  stream.Props.RemoveProperty(VDB::TStreamRecord::kPropLockUserID);
  return stream;
}

// Stream property 6; 1 when absent.
std::uint32_t MergePathOptions(const VDB::TStreamRecord& stream) {
  // An absent property and a stored 1 count as equal, so a client that sends 1 for a stream
  // without the property asks for no change.
  std::uint32_t options = 1;
  return stream.Props.GetUInt32(kStreamPropMergePathOptions, options) ? options : 1;
}

}  // namespace

CStreamEnum::CStreamEnum(VSM::CConnection* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kStreamEnum), m_view(view) {}

// Fields are read into locals, one statement each, in the order of the wire. C++ leaves the order
// in which arguments are evaluated open, so reads placed inside a call's argument list could swap
// two fields.
void CStreamEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case StreamListRequest::kList:
      // The list travels in messages of its own; nothing is written to the reply, which is sent
      // once the list has gone out.
      SendStreamList();
      SendReply(request, reply);
      return;
    case StreamListRequest::kCreateStream: {
      // CreateStream fills the ID while its result is being written, so the ID has to be written
      // in a later statement. It is part of the reply on failure too, as 0.
      std::uint32_t newStreamId = 0;
      reply.WriteUInt8(CreateStream(request, newStreamId));
      reply.WriteUInt32(newStreamId);
      SendReply(request, reply);
      return;
    }
    case StreamListRequest::kDeleteStream:
    case StreamListRequest::kDeleteFolder: {
      const std::uint32_t id = request.ReadUInt32();
      // Both requests have the same layout, and the message ID alone tells whether a folder or a
      // stream is to go.
      reply.WriteUInt8(RunDeletion(id, request.GetMessageId() == StreamListRequest::kDeleteFolder));
      SendReply(request, reply);
      return;
    }
    case StreamListRequest::kMoveStream: {
      const std::uint32_t streamId = request.ReadUInt32();
      const std::uint32_t parentId = request.ReadUInt32();
      const std::string name = request.ReadString();
      reply.WriteUInt8(MoveStream(streamId, parentId, name));
      SendReply(request, reply);
      return;
    }
    case StreamListRequest::kSetProperties: {
      const VSM::CConnection* connection = m_view.GetClientConnection();
      const std::uint32_t streamId = request.ReadUInt32();
      const std::string description = request.ReadString();
      // An empty optional means that the client did not send the field, and the stored value then
      // stays. A 2007 client sends the lock user but no merge-path options; reading the options
      // anyway would run past the fields it sent. Without a client connection neither is read.
      std::optional<std::uint32_t> lockUser;
      std::optional<std::uint32_t> mergePathOptions;
      if (connection != nullptr && connection->ClientVersionAtLeast(2006, 1, 0))
        lockUser = request.ReadUInt32();
      if (connection != nullptr && connection->ClientVersionAtLeast(2008, 4, 0))
        mergePathOptions = request.ReadUInt32();
      reply.WriteUInt8(SetStreamProperties(streamId, description, lockUser, mergePathOptions));
      SendReply(request, reply);
      return;
    }
    case StreamListRequest::kLockStream: {
      const std::uint32_t streamId = request.ReadUInt32();
      const bool lock = request.ReadUInt8() != 0;
      reply.WriteUInt8(LockStream(streamId, lock));
      SendReply(request, reply);
      return;
    }
    case StreamListRequest::kSharedFolders6:
    case StreamListRequest::kSharedFolders7:
    case StreamListRequest::kSharedFolders9:
      // These three requests are refused with an event and a failed status; their contents are not
      // read.
      m_view.ReportEvent(VSM::Event::E0444);
      reply.WriteUInt8(StreamListResult::kFailed);
      SendReply(request, reply);
      return;
    default:
      // Not answered by this target.
      return;
  }
}

// Walks the stream view and sends one message for each stream the user may see, between a begin
// and an end message. Streams that are left out cause no event, and an empty list still consists
// of begin and end.
void CStreamEnum::SendStreamList() {
  VSM::CConnection* connection = m_view.GetClientConnection();
  // The connection is dereferenced below to write each entry for this client.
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
    // Comparing with the last stream is enough because rows of one stream are adjacent: IDs 5, 5,
    // 8 give at most two entries. The first row of a stream supplies its StreamDataID and
    // MergePathChangeID, and later ones are ignored.
    if (row.ID == lastId) continue;
    TStreamListEntry entry;
    // The record comes from the repository, not from the view's row; a row whose stream is not
    // found there is passed over.
    if (!repository.FindStream(row.ID, entry.Stream)) continue;
    lastId = row.ID;
    const VDB::TStreamRecord& stream = entry.Stream;
    // Only a folder may be without a root folder; a stream lacking one is not listed.
    if (stream.IsFolder == 0 && stream.RootFolderID == 0) continue;
    if (stream.IsPendingDeletion()) continue;
    TAccessList visible;
    // This list serves the sight test alone. The lists that travel with the entry are read
    // separately below, and only for streams that pass.
    m_view.GetFolderPermissions(stream.ID, visible, permissions, streams);
    if ((GetAccessRights(m_view.GetUser(), visible, stream) & Access::kSeeStream) == 0) continue;

    // The stream's own two lists are read under its ID, one for its root folder and one for the
    // stream level; the two of the parent come through the view.
    ReadFolderPermissions(permissions, stream.ID, stream.RootFolderID, entry.RootFolder);
    m_view.GetRootFolderPermissions(stream.ParentID, entry.ParentRootFolder, permissions);
    ReadFolderPermissions(permissions, stream.ID, kStreamLevelFolderID, entry.StreamLevel);
    m_view.GetFolderPermissions(stream.ParentID, entry.ParentStreamLevel, permissions, streams);
    entry.StreamDataID = row.StreamDataID;
    entry.MergePathChangeID = row.MergePathChangeID;
    // A stream without a project item has StreamDataID 0 and gets an empty path.
    BuildProjectPath(row.StreamDataID, items, entry.ProjectPath);

    VCM::CBuffer message;
    WriteStreamListEntry(message, entry, *connection);
    Send(VSM::TargetMessage::kListItem, message);
  }

  VCM::CBuffer end;
  Send(VSM::TargetMessage::kListEnd, end);
}

// Reads the whole request before the transaction opens, so a malformed one throws to the caller of
// OnMessage with no transaction begun. The reads must keep this order, with the root folder's
// access list ahead of the stream's.
std::uint8_t CStreamEnum::CreateStream(VCM::CBuffer& request, std::uint32_t& newStreamId) {
  TNewStream stream;
  stream.IsFolder = request.ReadUInt8() != 0;
  stream.ParentID = request.ReadUInt32();
  stream.BaseStreamID = request.ReadUInt32();
  stream.BaseChange = request.ReadUInt32();
  stream.Name = request.ReadString();
  stream.Description = request.ReadString();
  TAccessList rootFolderAccess;
  TAccessList streamAccess;
  ReadAccessList(request, rootFolderAccess);
  ReadAccessList(request, streamAccess);
  const VSM::CConnection* connection = m_view.GetClientConnection();
  if (connection != nullptr && connection->ClientVersionAtLeast(2009, 1, 0))
    stream.KeepLinks = request.ReadUInt8() != 0;

  VSM::CRepository& repository = m_view.GetRepository();
  newStreamId = 0;
  std::uint8_t result = StreamListResult::kFailed;
  try {
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionWaitMs);
    // Only kDone is committed. With any other result the transaction ends uncommitted, and
    // whatever was written in it is dropped.
    result = CStreamProxy(m_view).CreateStream(transaction, stream, rootFolderAccess, streamAccess,
                                               newStreamId);
    if (result == StreamListResult::kDone) transaction.Commit();
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0142, stream.Name, error.GetMessageText());
    result = StreamListResult::kFailed;
  }
  // The ID may already be set when a later step or the commit fails; it is cleared so that the
  // client does not get the ID of a stream that was not created.
  if (result != StreamListResult::kDone) newStreamId = 0;
  return result;
}

// Frames the deletion of a stream or a folder: it opens a transaction on the repository's and on
// the server's database, makes both exclusive, runs the deletion and commits. A refusal at any
// depth of a folder leaves everything in place, since all of the work shares the one repository
// transaction.
std::uint8_t CStreamEnum::RunDeletion(std::uint32_t id, bool folder) {
  struct TEvents {
    VSM::TEventRow RepositoryBusy;
    VSM::TEventRow ServerBusy;
    VSM::TEventRow Exception;
  };
  // The same three situations are reported under different events for folders and for streams.
  const TEvents events = folder ? TEvents{VSM::Event::W0515, VSM::Event::W0514, VSM::Event::W0151}
                                : TEvents{VSM::Event::W0513, VSM::Event::W0512, VSM::Event::W0152};
  VSM::CRepository& repository = m_view.GetRepository();
  const std::string idText = std::to_string(id);
  try {
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionWaitMs);
    VDB::CTransaction serverTransaction(*m_view.GetApplication().GetDatabase(), kTransactionWaitMs);
    // Being unable to get exclusive access has a status of its own, kNotIsolated, which tells the
    // client that the database was busy and not that the deletion was refused. Nothing has been
    // changed at this point.
    if (!transaction.GetPeer()->SetExclusive(true, kTransactionWaitMs)) {
      m_view.ReportEvent(events.RepositoryBusy, idText);
      return StreamListResult::kNotIsolated;
    }
    // Every deletion run here asks for the repository first and the server second, so two of them
    // cannot each hold one and wait for the other.
    if (!serverTransaction.GetPeer()->SetExclusive(true, kTransactionWaitMs)) {
      m_view.ReportEvent(events.ServerBusy, idText);
      return StreamListResult::kNotIsolated;
    }
    // The deletion gets the repository transaction only; the server's serves to hold its database
    // exclusively until the work is done.
    const std::uint8_t result =
        folder ? DeleteFolder(transaction, id) : DeleteStream(transaction, id);
    // Otherwise both transactions roll back as they go.
    if (result != StreamListResult::kDone) return result;
    transaction.Commit();
    serverTransaction.Commit();
    // Emptied after the commit, so that no reader refills it from the old records meanwhile.
    repository.ClearStreamCache();
    return StreamListResult::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(events.Exception, idText, error.GetMessageText());
    return StreamListResult::kFailed;
  }
}

// Makes the checks that CStreamDeleter leaves to its caller, namely that the record is no folder
// and not deleted already. It serves both the direct request and the children found by
// DeleteFolder, in the transaction of the caller.
std::uint8_t CStreamEnum::DeleteStream(VDB::CTransaction& transaction, std::uint32_t streamId) {
  VDB::CIterator streams(m_view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID,
                         &transaction);
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  if (!streams.GetEqual(stream)) {
    m_view.ReportEvent(VSM::Event::W0334, std::to_string(streamId));
    return StreamListResult::kFailed;
  }
  // The deleter opens an iterator of its own on this table, so this one is closed first.
  streams.Close();
  if (stream.IsFolder != 0) {
    m_view.ReportEvent(VSM::Event::W0335, stream.Name);
    return StreamListResult::kFailed;
  }
  // A second deletion would overwrite the Description, where the first one saved the stream's
  // former path.
  if (stream.IsPendingDeletion()) {
    m_view.ReportEvent(VSM::Event::W0516, stream.Name);
    return StreamListResult::kFailed;
  }
  // The deleter answers only true or false, so a missing right ends as kFailed here, with the
  // event telling the reason.
  return CStreamDeleter(transaction, m_view).DeleteStream(streamId) ? StreamListResult::kDone
                                                                    : StreamListResult::kFailed;
}

// Deletes the contents first and the folder's own record last, calling itself for folders inside.
// The first child that is refused ends the whole run: its status passes up through all levels and
// RunDeletion does not commit.
std::uint8_t CStreamEnum::DeleteFolder(VDB::CTransaction& transaction, std::uint32_t folderId) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID, &transaction);
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder, &transaction);
  VDB::TStreamRecord folder;
  folder.ID = folderId;
  if (!streams.GetEqual(folder)) {
    m_view.ReportEvent(VSM::Event::W0153, std::to_string(folderId));
    return StreamListResult::kFailed;
  }
  if (folder.IsFolder == 0) {
    m_view.ReportEvent(VSM::Event::W0336, folder.Name);
    return StreamListResult::kFailed;
  }
  // Folders inside come through here as well, so the right is asked for each of them and not just
  // for the one the client named.
  if (!m_view.HoldsStreamRights(folder, Access::kDeleteFolder, permissions, streams)) {
    m_view.ReportEvent(VSM::Event::W0176);
    return StreamListResult::kNoRight;
  }
  // Each deletion takes its child out of the folder (a deleted stream's ParentID is
  // 0xFFFFFFFF, a deleted folder's record is gone), so the scan starts again until none is left.
  for (;;) {
    // With streams 11 and 12 in folder 10, the first scan finds one, the second the other, and the
    // third runs to the end of the table and leaves the loop. A child that stayed in the folder
    // after a kDone would be found again without end.
    VDB::TStreamRecord child;
    bool found = streams.GetFirst(child);
    while (found && child.ParentID != folderId) found = streams.GetNext(child);
    if (!found) break;
    const std::uint8_t result = child.IsFolder != 0 ? DeleteFolder(transaction, child.ID)
                                                    : DeleteStream(transaction, child.ID);
    if (result != StreamListResult::kDone) return result;
  }
  // The scans have moved the iterator away from the folder, so its record is read again by ID
  // before it is deleted.
  folder.ID = folderId;
  if (!streams.GetEqual(folder, true)) {
    m_view.ReportEvent(VSM::Event::W0153, std::to_string(folderId));
    return StreamListResult::kFailed;
  }
  streams.Delete(folder);
  return StreamListResult::kDone;
}

// Moves and renames in one step, as parent and name are written together: a plain rename passes
// the present parent, a plain move the present name.
std::uint8_t CStreamEnum::MoveStream(std::uint32_t streamId, std::uint32_t parentId,
                                     const std::string& name) {
  // The name is checked before a transaction is opened, since this needs no database.
  if (name.empty() || !VDB::TStreamRecord::IsValidName(name)) {
    m_view.ReportEvent(VSM::Event::W0212, name);
    return StreamListResult::kFailed;
  }
  // A name of exactly kMaxStreamNameLength is still accepted.
  if (VCM::CharacterCount(name) > kMaxStreamNameLength) {
    m_view.ReportEvent(VSM::Event::W0382, name);
    return StreamListResult::kFailed;
  }
  VSM::CRepository& repository = m_view.GetRepository();
  try {
    CStreamEdit edit(repository);
    VDB::CIterator& streams = edit.Streams;
    VDB::CIterator& permissions = edit.Permissions;
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!streams.GetEqual(stream)) {
      m_view.ReportEvent(VSM::Event::W0337, std::to_string(streamId));
      return StreamListResult::kFailed;
    }
    // Taken before parent and name change, because the closing event names both the old and the
    // new path.
    std::string oldPath;
    m_view.GetStreamPath(oldPath, stream);

    // Stays as constructed when parentId is 0, and that is how the rights check below receives the
    // top level.
    VDB::TStreamRecord parent;
    if (parentId != 0) {
      parent.ID = parentId;
      if (!streams.GetEqual(parent)) {
        m_view.ReportEvent(VSM::Event::W0338, stream.Name, std::to_string(parentId));
        return StreamListResult::kFailed;
      }
      // Only folders can hold streams, so a stream as the new parent is refused.
      if (parent.IsFolder == 0) {
        m_view.ReportEvent(VSM::Event::W0339, stream.Name, parent.Name);
        return StreamListResult::kFailed;
      }
      // A folder may not go below itself. The walk starts at the new parent, so that moving a
      // folder into itself is refused too; a chain that cannot be read to the top is refused.
      if (stream.IsFolder != 0) {
        std::uint32_t above = parentId;
        for (std::uint32_t steps = 0; above != 0; ++steps) {
          VDB::TStreamRecord step;
          step.ID = above;
          // If folder 5 is to go under 9 and the chain above is 9, 7, 5, the third step meets 5
          // and refuses. The step limit ends a walk through a cycle that does not contain the
          // moved folder, which would otherwise never reach 0.
          if (above == streamId || steps > kMaxFolderDepth || !streams.GetEqual(step)) {
            m_view.ReportEvent(VSM::Event::W0340, stream.Name, parent.Name);
            return StreamListResult::kFailed;
          }
          above = step.ParentID;
        }
      }
    }
    // The new parent (0: the top level, under the repository's defaults) is named too.
    VSM::TEventRow refusal = VSM::Event::W0238;
    if (!m_view.MayMoveStream(stream, parent, permissions, streams, refusal)) {
      m_view.ReportEvent(refusal);
      return StreamListResult::kNoRight;
    }

    // Reading the parents and checking the rights used the same iterator, so the stream's row is
    // read again before it is written.
    stream.ID = streamId;
    if (!streams.GetEqual(stream, true)) {
      m_view.ReportEvent(VSM::Event::W0337, std::to_string(streamId));
      return StreamListResult::kFailed;
    }
    stream.ParentID = parentId;
    stream.Name = name;
    edit.Commit(stream);
    std::string newPath;
    // Reported after the commit, so the event tells only of moves that took effect.
    m_view.ReportEvent(VSM::Event::I0050, oldPath, m_view.GetStreamPath(newPath, stream));
    return StreamListResult::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0193, std::to_string(streamId), error.GetMessageText());
    return StreamListResult::kFailed;
  }
}

// Writes the description in any case, but the lock user and the merge-path options only when
// given. Sight and rights are checked first, then the policies for the values that really change,
// and the record is read again before it is written.
std::uint8_t CStreamEnum::SetStreamProperties(std::uint32_t streamId,
                                              const std::string& description,
                                              std::optional<std::uint32_t> lockUser,
                                              std::optional<std::uint32_t> mergePathOptions) {
  VSM::CRepository& repository = m_view.GetRepository();
  try {
    CStreamEdit edit(repository);
    VDB::CIterator& streams = edit.Streams;
    VDB::CIterator& permissions = edit.Permissions;
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!streams.GetEqual(stream)) {
      m_view.ReportEvent(VSM::Event::W0314);
      return StreamListResult::kFailed;
    }
    // Every change of the stream's record (its description, lock or merge-path options) edits
    // the stream: the right to see it and to move, rename or edit it; asking without a change
    // still needs the sight of it.
    const bool changes = description != stream.Description ||
                         (lockUser && *lockUser != stream.GetLockUserID()) ||
                         (mergePathOptions && *mergePathOptions != MergePathOptions(stream));
    // A new description is judged under the lock in force; a change of the lock or the options
    // alone without it, as a lock is.
    const bool describes = description != stream.Description;
    // If the description stays and the lock user goes from 3 to 0, the user needs the move right,
    // judged without the lock. If the description changes as well, the lock of user 3 counts. If
    // nothing changes, no right beyond the sight is asked.
    if (!m_view.HoldsStreamRights(describes ? stream : WithoutLock(stream),
                                  changes ? Access::kMoveStream : 0, permissions, streams)) {
      m_view.ReportEvent(VSM::Event::W0313);
      return StreamListResult::kNoRight;
    }
    // Newer clients send the lock user with each request, even one that only edits the
    // description, so the policy is asked only when the value differs.
    if (lockUser && *lockUser != stream.GetLockUserID() &&
        !m_view.HasPolicy(VSM::Policy::kStreamLocking, streamId)) {
      m_view.ReportEvent(VSM::Event::W0319);
      return StreamListResult::kFailed;
    }
    // The same holds for the options, where an absent property compares as 1.
    if (mergePathOptions && *mergePathOptions != MergePathOptions(stream) &&
        !m_view.HasPolicy(VSM::Policy::kMergeRuleAdministration, streamId)) {
      m_view.ReportEvent(VSM::Event::W0404);
      return StreamListResult::kFailed;
    }
    // The checks shared this iterator, so the row is fetched anew; a stream that has gone by now
    // is refused as at the first read.
    stream.ID = streamId;
    if (!streams.GetEqual(stream, true)) {
      m_view.ReportEvent(VSM::Event::W0314);
      return StreamListResult::kFailed;
    }
    stream.Description = description;
    // A lock user of 0 is stored as such and means that nobody holds the lock, as in LockStream.
    if (lockUser) stream.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, *lockUser);
    if (mergePathOptions) stream.Props.SetUInt32(kStreamPropMergePathOptions, *mergePathOptions);
    edit.Commit(stream);
    return StreamListResult::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0315, error.GetMessageText());
    return StreamListResult::kFailed;
  }
}

// Sets or clears the lock after three hurdles in turn: the locking policy, the right to edit the
// stream and, for locking only, the absence of another holder. Each has its own event, so their
// order decides which reason is reported.
std::uint8_t CStreamEnum::LockStream(std::uint32_t streamId, bool lock) {
  VSM::CRepository& repository = m_view.GetRepository();
  try {
    CStreamEdit edit(repository);
    // Asked before the stream is read, so a user without the policy gets the same answer whether
    // or not the stream exists.
    if (!m_view.HasPolicy(VSM::Policy::kStreamLocking, streamId)) {
      m_view.ReportEvent(VSM::Event::W0319);
      return StreamListResult::kFailed;
    }
    VDB::CIterator& streams = edit.Streams;
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!streams.GetEqual(stream)) {
      m_view.ReportEvent(VSM::Event::W0317);
      return StreamListResult::kFailed;
    }
    // Locking edits the stream. The right is judged without the lock in force, which
    // withholds it from everybody but the holder: another user with the policy still unlocks,
    // and a lock of another user is refused as such.
    if (!m_view.HoldsStreamRights(WithoutLock(stream), Access::kMoveStream, edit.Permissions,
                                  streams)) {
      m_view.ReportEvent(VSM::Event::W0313);
      return StreamListResult::kNoRight;
    }
    // The holder must come from this second read, as it decides below whether the lock may be
    // taken.
    stream.ID = streamId;
    if (!streams.GetEqual(stream, true)) {
      m_view.ReportEvent(VSM::Event::W0317);
      return StreamListResult::kFailed;
    }
    const std::uint32_t user = m_view.GetUser().ID;
    const std::uint32_t holder = stream.GetLockUserID();
    // For user 4, locking works when the holder is 0 or 4 and is refused when it is 9; locking a
    // stream one already holds is therefore no error.
    if (lock && holder != 0 && holder != user) {
      m_view.ReportEvent(VSM::Event::W0320);
      return StreamListResult::kFailed;
    }
    // Any user with the policy may unlock, also a stream another user locked.
    stream.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, lock ? user : 0);
    edit.Commit(stream);
    return StreamListResult::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0318, error.GetMessageText());
    return StreamListResult::kFailed;
  }
}

// Climbs from the item to the top through the ParentIDs, collecting names, and then joins them in
// reverse, so that the path starts at the topmost item.
void CStreamEnum::BuildProjectPath(std::uint32_t itemId, VDB::CIterator& items,
                                   VCM::CFilePath& path) {
  std::vector<std::uint32_t> visited;
  std::vector<std::string> names;
  // Items already visited end the climb, so a cycle cannot hold it up: with 3 below 2 and 2 below
  // 3, starting at 3 gives the names of 2 and 3 and stops.
  while (itemId != 0 && std::find(visited.begin(), visited.end(), itemId) == visited.end()) {
    visited.push_back(itemId);
    VDB::TStreamDataRecord item(itemId);
    // A parent that is not found also ends the climb; the path then begins at the highest item
    // that could be read.
    if (!items.GetEqual(item)) break;
    names.push_back(item.Name);
    itemId = item.ParentID;
  }
  // Cleared even when no name was collected, so the caller's path does not keep earlier contents.
  path.Clear();
  // For an item "Login" in "Release" in "Shop", the names were collected in that order and are
  // appended as Shop, Release, Login.
  for (auto name = names.rbegin(); name != names.rend(); ++name) path.AppendComponent(*name);
}

}  // namespace KORVAN::VSO
