/*
 * Sends the history of one file from the newest revision back, as items that are either revisions
 * or stream names. Query checks the read right and starts Walk, which sends a stream's revisions,
 * places child streams between them by creation change and, when asked to follow the base, calls
 * itself for the base stream or for the file this one was copied from. The member records for
 * file, revision, change and change item are scratch space that a later lookup overwrites, so
 * their content holds only until then. A missing record is reported through Fail and the walk goes
 * on where it can; an exception ends the query.
 */
#include "serverobjects/lists/CFileHistoryEnum.h"

#include <algorithm>
#include <string>
#include <utility>

#include "repository/CRepository.h"
#include "repository/StreamPath.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSO {

CFileHistoryEnum::CFileHistoryEnum(VSM::CConnectBase* connection, CReposView& view,
                                   std::uint32_t streamId, std::uint32_t fileId,
                                   std::uint32_t options)
    : CEnumBase<VRO::THistoryItem>(connection, VSM::ObjectKind::kFileHistoryEnum),
      m_view(view),
      m_streamId(streamId),
      m_fileId(fileId),
      m_options(options) {}

CFileHistoryEnum::~CFileHistoryEnum() { CloseIterators(); }

// The criteria play no part: stream, file and options come from the constructor.
std::uint8_t CFileHistoryEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  try {
    OpenIterators();
    // A file the user may not read in the stream has no history to show: refused, with nothing
    // sent. A missing file or stream goes on to the walk, which reports it.
    VDB::TFileRecord file;
    file.ID = m_fileId;
    VDB::TStreamRecord stream;
    if (m_files.GetEqual(file) && file.ID == m_fileId &&
        m_view.GetRepository().FindStream(m_streamId, stream) && !m_view.MayReadFile(file, stream)) {
      CloseIterators();
      return EnumStatus::kRefused;
    }
    // Starts without a change limit (0) and with no visited streams.
    Walk(m_fileId, m_streamId, 0, (m_options & FileHistory::kShowChildren) != 0, {});
    CloseIterators();
    return EnumStatus::kDone;
  } catch (const EBaseException& /*exception*/) {
    CloseIterators();
    Fail(VSM::Event::E0385, std::to_string(m_fileId), std::to_string(m_streamId));
    return EnumStatus::kFailed;
  }
}

// The iterators stay open for the whole walk, its recursive calls included. Changes are opened by
// RefNo because revision records name their change by it, not by its ID.
void CFileHistoryEnum::OpenIterators() {
  VSM::CRepository& repository = m_view.GetRepository();
  m_files.Open(repository.GetFileTable(), 0);
  m_revisions.Open(repository.GetFileRevTable(), 0);
  m_streams.Open(repository.GetStreamTable(), 0);
  m_changes.Open(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  m_items.Open(repository.GetChangeItemTable(), VDB::CChangeItemTable::kIndexChangeItem);
}

void CFileHistoryEnum::CloseIterators() {
  m_files.Close();
  m_revisions.Close();
  m_streams.Close();
  m_changes.Close();
  m_items.Close();
}

// Each failure is reported as an event, but the client gets the notice only for the first one.
void CFileHistoryEnum::Fail(VSM::TEventRow event, std::string_view p1, std::string_view p2,
                            std::string_view p3) {
  m_view.ReportEvent(event, p1, p2, p3);
  if (m_noticeSent) return;
  m_noticeSent = true;
  VCM::CBuffer notice;
  notice.WriteString(FileHistory::kFailureNoticeText);
  CMsgTarget::Send(FileHistory::kFailureNotice, notice);
}

// The whole key is compared after the lookup, so a neighbouring record does not pass for the one
// wanted. The key fields of record are overwritten even when the result is false.
bool CFileHistoryEnum::ReadRevision(std::uint32_t fileId, std::uint32_t streamId,
                                    std::uint32_t revision, VDB::TFileRevRecord& record) {
  record.ID = fileId;
  record.StreamID = streamId;
  record.Revision = revision;
  return m_revisions.GetEqual(record) && record.ID == fileId && record.StreamID == streamId &&
         record.Revision == revision;
}

// The result stays in m_change, where TakeChange and the callers read it; the next call replaces
// it.
bool CFileHistoryEnum::ReadChange(std::uint32_t refNo) {
  m_change.RefNo = refNo;
  return m_changes.GetEqual(m_change) && m_change.RefNo == refNo;
}

// A changeLimit other than 0 hides revisions made by later changes. The recursive calls are the
// last thing done here, so their overwriting of m_file harms nothing.
void CFileHistoryEnum::Walk(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t changeLimit,
                            bool children, std::vector<std::uint32_t> visited) {
  VSM::CRepository& repository = m_view.GetRepository();
  m_file.ID = fileId;
  if (!m_files.GetEqual(m_file) || m_file.ID != fileId) {
    Fail(VSM::Event::E0384, std::to_string(fileId));
    return;
  }
  // A missing stream leaves an empty record: it has no children and holds no head of the
  // file, so the walk ends below with the missing head reported too.
  VDB::TStreamRecord stream;
  if (!repository.FindStream(streamId, stream)) {
    stream = VDB::TStreamRecord();
    Fail(VSM::Event::E0383, std::to_string(fileId), std::to_string(streamId));
  } else if (!m_view.MayReadFile(m_file, stream)) {
    // The parent or origin stream's part of a history the user may not read there is left
    // out, as a folder listing leaves out what the user may not read.
    return;
  }

  // Child streams branched from this one, in ChildStreams order, with their creation changes.
  std::vector<VDB::TStreamRecord> kept;
  // Runs parallel to kept: entry i of both belongs to the same child, so they must be pushed and
  // popped together.
  std::vector<std::uint32_t> created;
  if (children) {
    for (const std::uint32_t childId : stream.ChildStreams) {
      VDB::TStreamRecord child;
      if (!repository.FindStream(childId, child)) {
        Fail(VSM::Event::E0387, std::to_string(childId), std::to_string(fileId), stream.Name);
        continue;
      }
      // Keeps only children whose first base is this stream.
      if (child.BaseStreams.IsEmpty() || child.BaseStreams[0] != stream.ID) continue;
      // A child the user may not see is not there for him: not even its name goes out.
      if (!MaySeeStream(m_view, child)) continue;
      created.push_back(child.GetCreateChangeRefNo());
      kept.push_back(std::move(child));
    }
  }

  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  // The head may lie in this stream or in an ancestor; headStream tells which, and the branches
  // below depend on it.
  if (m_file.FindStreamHead(stream, headStream, headRevision) < 0) {
    Fail(VSM::Event::E0390, std::to_string(fileId), stream.Name);
    return;
  }

  const bool followBase = (m_options & FileHistory::kFollowBase) != 0;
  // The oldest revision read in this stream: a stream without base names its origin in it.
  bool revisionRead = false;
  VDB::TFileRevRecord oldest;
  if (headStream == stream.ID) {
    // Counts down to 1 and stops when number reaches 0, before the unsigned value could wrap. A
    // head revision of 0 gives no round.
    for (std::uint32_t number = headRevision; number >= 1; --number) {
      VDB::TFileRevRecord& revision = m_revision;
      if (!ReadRevision(fileId, stream.ID, number, revision)) {
        Fail(VSM::Event::E0388, std::to_string(number), std::to_string(fileId), stream.Name);
        continue;
      }
      // A copy, since m_revision is reused. It is taken before the limit check, so the oldest
      // revision is known further down even if it is itself too new to be sent.
      oldest = revision;
      revisionRead = true;
      // With limit 40, a revision made by change 55 is passed over and one made by change 38 is
      // sent.
      if (changeLimit != 0 && revision.ChangeRef > changeLimit) continue;
      // Sends the children created after this revision just ahead of it. With children created by
      // changes 20 and 45 and revisions from changes 50, 30 and 15, the order is 50, child 45, 30,
      // child 20, 15. Only the back is compared, so this relies on ChildStreams being in creation
      // order.
      while (!kept.empty() && created.back() > revision.ChangeRef) {
        SendStream(kept.back(), FileHistory::kChildStreamItem);
        kept.pop_back();
        created.pop_back();
      }
      SendRevision(oldest, stream);
    }
  } else if (!followBase) {
    // The file has no revision of its own here, so a single item describing the branch stands for
    // its history.
    SendBranchBase(stream, fileId);
    return;
  }
  if (!followBase) return;

  if (!stream.BaseStreams.IsEmpty()) {
    VDB::TStreamRecord base;
    if (!repository.FindStream(stream.BaseStreams[0], base)) {
      Fail(VSM::Event::E0389, std::to_string(fileId), stream.Name);
      return;
    }
    // A base the user may not see ends the history, its name unsent.
    if (m_file.FindStreamHead(base, headStream, headRevision) < 0 || !MaySeeStream(m_view, base))
      return;
    // The stream's name goes out first, as a heading for the revisions that Walk sends next.
    SendStream(base, FileHistory::kBaseStreamItem);
    // The base is read only up to the change this stream branched at. Its other child streams are
    // not listed.
    Walk(fileId, base.ID, stream.BaseChangeRefNo, false, {});
    return;
  }

  // A stream without base: the file may have been copied from another stream's file.
  if (!revisionRead || oldest.Integrations.IsEmpty()) return;
  // Guards against copies that lead in a circle: if A's file came from B and B's from A, the
  // second step finds A here and stops.
  visited.push_back(stream.ID);
  const VCM::TIntegration& source = oldest.Integrations[0];
  if (std::find(visited.begin(), visited.end(), source.Stream) != visited.end()) return;
  // The first listed revision is taken, else the base revision; 0 names no revision and ends the
  // history.
  const std::uint32_t number =
      source.Revisions.IsEmpty() ? source.BaseRevision : source.Revisions[0];
  VDB::TFileRevRecord copied;
  if (number == 0 || !ReadRevision(source.File, source.Stream, number, copied)) return;
  VDB::TStreamRecord origin;
  // When the origin's record is missing no name is sent, but Walk is still called and reports it.
  if (repository.FindStream(source.Stream, origin)) {
    if (!MaySeeStream(m_view, origin)) return;
    SendStream(origin, FileHistory::kBaseStreamItem);
  }
  // The change that made the copied revision becomes the limit, so what happened to the source
  // file afterwards stays out.
  Walk(source.File, source.Stream, copied.ChangeRef, children, visited);
}

// Needs a successful ReadChange right before it, as it copies from m_change.
void CFileHistoryEnum::TakeChange(VRO::THistoryItem& item) const {
  item.ChangeID = m_change.ChangeID;
  item.Description = m_change.Description;
  item.Time = m_change.Timestamp;
  item.Client = m_change.Client;
}

void CFileHistoryEnum::SendRevision(const VDB::TFileRevRecord& revision,
                                    const VDB::TStreamRecord& stream) {
  VRO::THistoryItem item;
  item.Kind = FileHistory::kRevisionItem;
  item.Revision = revision.Revision;
  item.StreamID = revision.StreamID;
  item.FileID = revision.ID;
  item.FileType = revision.MIMEType;
  // Without its change the revision is still sent, with number, stream, file and type only.
  if (!ReadChange(revision.ChangeRef)) {
    Fail(VSM::Event::E0392, std::to_string(revision.Revision), std::to_string(revision.ID),
         stream.Name);
    SendItem(m_message, item);
    return;
  }
  // A revision made by the stream's creation change is not sent as such. When the base is
  // followed, the base's own revisions show the content's origin; otherwise SendBranchBase sends
  // an item in its place.
  if (m_change.RefNo == stream.GetCreateChangeRefNo()) {
    // The stream's branch copy of the file.
    if ((m_options & FileHistory::kFollowBase) == 0) SendBranchBase(stream, revision.ID);
    return;
  }
  TakeChange(item);
  // Change items are keyed by the change's ID, while the revision refers to the change by RefNo,
  // so the change has to be read first.
  m_item.ChangeID = m_change.ID;
  m_item.Item = revision.ChangeItem;
  if (m_items.GetEqual(m_item) && m_item.ChangeID == m_change.ID &&
      m_item.Item == revision.ChangeItem) {
    item.ItemType = m_item.Type;
    item.Path = m_item.RenamePath;
    item.Integrations = m_item.PartialIntegs;
  } else {
    // The item then goes out with its change data but without type, path and integrations.
    Fail(VSM::Event::E0391, std::to_string(revision.Revision), std::to_string(revision.ID),
         stream.Name);
  }
  SendItem(m_message, item);
}

// Builds the item for a file as the stream got it at its creation: revision 1, the creation
// change, and an integration naming the source. Takes the head from m_file, which must hold the
// record of fileId. If no source is found, the item is sent without integrations.
void CFileHistoryEnum::SendBranchBase(const VDB::TStreamRecord& stream, std::uint32_t fileId) {
  VRO::THistoryItem item;
  item.Kind = FileHistory::kRevisionItem;
  item.StreamID = stream.ID;
  item.Revision = 1;
  if (ReadChange(stream.GetCreateChangeRefNo())) {
    TakeChange(item);
  } else {
    Fail(VSM::Event::E0393, std::to_string(fileId), stream.Name);
  }

  VSM::CRepository& repository = m_view.GetRepository();
  VDB::TStreamRecord base;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (!stream.BaseStreams.IsEmpty() && repository.FindStream(stream.BaseStreams[0], base) &&
      m_file.FindStreamHead(base, headStream, headRevision) >= 0) {
    // The parent's revision at the branch point: the newest one not made after it.
    VDB::TFileRevRecord revision;
    bool found = false;
    // For a branch at change 40 and parent revisions 3, 2 and 1 made by changes 52, 38 and 12,
    // revision 2 is chosen. An unreadable revision ends the search with nothing found.
    for (std::uint32_t number = headRevision; number >= 1; --number) {
      if (!ReadRevision(fileId, headStream, number, revision)) break;
      if (revision.ChangeRef <= stream.BaseChangeRefNo) {
        found = true;
        break;
      }
    }
    // A revision with a change item was made in that stream, so it is itself the origin to name.
    if (found && revision.ChangeItem != 0) {
      VCM::TIntegration origin;
      origin.Stream = headStream;
      origin.File = fileId;
      origin.BaseRevision = revision.Revision;
      item.Integrations.Add(origin);
      item.FileType = revision.MIMEType;
    } else if (found) {
      // A branch copy itself: follow single copies of revision 1 to where the content was made.
      std::vector<std::uint32_t> seen{revision.StreamID};
      VDB::TFileRevRecord next;
      // Goes on only while there is exactly one integration, based on revision 1, from a stream
      // not yet seen. The last condition ends the loop if the copies form a circle.
      while (revision.Integrations.GetCount() == 1 && revision.Integrations[0].BaseRevision == 1 &&
             std::find(seen.begin(), seen.end(), revision.Integrations[0].Stream) == seen.end()) {
        const VCM::TIntegration source = revision.Integrations[0];
        seen.push_back(source.Stream);
        // Read into a separate record, so a failed read leaves revision at the last good step,
        // whose integrations are then sent.
        if (!ReadRevision(source.File, source.Stream, 1, next)) break;
        revision = next;
      }
      item.Integrations = revision.Integrations;
      item.FileType = revision.MIMEType;
    }
  }
  SendItem(m_message, item);
}

// A stream item has no change: its ChangeID field carries the stream's path instead.
void CFileHistoryEnum::SendStream(const VDB::TStreamRecord& stream, std::uint8_t kind) {
  VRO::THistoryItem item;
  item.Kind = kind;
  BuildStreamPath(item.ChangeID, stream, &m_streams);
  item.StreamID = stream.ID;
  SendItem(m_message, item);
}

// The field order is the message format and has to match ReadItem, which reads the same fields in
// the same order.
void CFileHistoryEnum::WriteItem(VCM::CBuffer& message, const VRO::THistoryItem& item) {
  message.WriteUInt8(item.Kind);
  message.WriteString(item.ChangeID);
  message.WriteString(item.Description);
  message.WriteUInt32(item.Revision);
  VCM::WriteDateTimeToBuffer(item.Time, message);
  message.WriteString(item.FileType);
  message.WriteString(item.Client);
  message.WriteUInt16(item.ItemType);
  message.WriteFilePath(item.Path);
  message.WriteIntegrations(item.Integrations);
  message.WriteUInt32(item.StreamID);
  message.WriteUInt32(item.FileID);
}

void CFileHistoryEnum::ReadItem(VCM::CBuffer& request, VRO::THistoryItem& item) {
  item.Kind = request.ReadUInt8();
  item.ChangeID = request.ReadString();
  item.Description = request.ReadString();
  item.Revision = request.ReadUInt32();
  item.Time = VCM::ReadDateTimeFromBuffer(request);
  item.FileType = request.ReadString();
  item.Client = request.ReadString();
  item.ItemType = request.ReadUInt16();
  request.ReadFilePath(item.Path);
  request.ReadIntegrations(item.Integrations);
  item.StreamID = request.ReadUInt32();
  const VSM::CConnection* connection = m_view.GetClientConnection();
  // Clients before 2008.1 send no file id at the end, so the file this target was made for is used
  // and nothing more is read. Without a connection the id is expected.
  const bool withFileId = connection == nullptr || connection->ClientVersionAtLeast(2008, 1, 0);
  item.FileID = withFileId ? request.ReadUInt32() : m_fileId;
}

}  // namespace KORVAN::VSO
