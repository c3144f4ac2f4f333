/*
 * Judges whether a shared folder may link two places, and lends its single tests to the code that
 * creates, re-bases, deletes and lists shared folders. CheckCreate runs them in a fixed order:
 * both streams exist, the rights, the occupied destination, the chain of links; the first that
 * fails ends it. Callers that are changing records pass their transaction to the lookups that take
 * one, which then read within it. Between calls the object holds nothing but its reference to the
 * view.
 */
#include "serverobjects/components/CComponentChecker.h"

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {
// The folder right that mirroring into the destination exercises first: adding a file.
constexpr std::uint32_t kAddFileRight = 0x8;
}  // namespace

std::uint8_t CComponentChecker::CheckCreate(std::uint32_t dstStreamId,
                                            const VCM::CFilePath& dstPath,
                                            std::uint32_t srcStreamId,
                                            const VCM::CFilePath& srcPath) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::TStreamRecord destination;
    VDB::TStreamRecord sourceStream;
    if (!repository.FindStream(dstStreamId, destination) ||
        !repository.FindStream(srcStreamId, sourceStream))
      return 1;
    // The rights come before anything is looked up at the two places: a refusal must not tell
    // the user what is there, and names a stream he may not see by its id.
    if ((StreamRights(destination) & Access::kModifySharedFolders) == 0 ||
        !MaySeePlace(dstStreamId, dstPath, true) || !MaySeePlace(srcStreamId, srcPath)) {
      // The destination's name goes into the event only if the user holds the stream with no
      // further right asked for. Otherwise the event repeats the id that the request itself
      // brought.
      m_view.ReportEvent(VSM::Event::W0383, VRO::PathTextOrRoot(dstPath),
                         m_view.HoldsStreamRights(dstStreamId, 0) ? destination.Name
                                                                  : std::to_string(dstStreamId));
      return 4;
    }
    if ((StreamRights(sourceStream) & Access::kShareFrom) == 0) {
      m_view.ReportEvent(VSM::Event::W0384, VRO::PathTextOrRoot(dstPath), destination.Name,
                         sourceStream.Name);
      return 4;
    }
    if (ExistsAtDestination(dstStreamId, dstPath)) {
      ReportFolder(VSM::Event::E0437, dstPath, dstStreamId);
      return 1;
    }
    // Only the second side is filled in: besides the ID, IsLinkedTo reads nothing else, and a
    // shared folder still to be created has no ID yet.
    VRO::TComponent source;
    source.SecondStreamID = srcStreamId;
    source.SecondPath = srcPath;
    std::uint32_t visits = 0;
    if (IsLinkedTo(source, dstStreamId, dstPath, visits)) {
      ReportFolder(VSM::Event::E0445, dstPath, dstStreamId);
      return 1;
    }
    return 0;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0273, error.GetMessageText());
    return 1;
  }
}

bool CComponentChecker::ExistsAtDestination(std::uint32_t streamId, const VCM::CFilePath& path,
                                            VDB::CTransaction* transaction) {
  VDB::CIterator records(m_view.GetRepository().GetStreamComponentTable(),
                         VDB::CStreamComponentTable::kIndexDstStreamID, transaction);
  VDB::TStreamComponentRecord record;
  record.DstStreamID = streamId;
  // The filter fixes just the first key field, the stream, so the loop reads the records with
  // their destination in that stream and compares the paths itself.
  records.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = records.GetFirst(record); found; found = records.GetNext(record))
    if (record.DstStreamPath.IsEqual(path)) return true;
  return false;
}

bool CComponentChecker::IsLinkedTo(const VRO::TComponent& component, std::uint32_t streamId,
                                   const VCM::CFilePath& path, std::uint32_t& visits,
                                   VDB::CTransaction* transaction) {
  // The count is a total over all branches, not a depth. Starting from 0, the calls that find 0 to
  // 250 search on, which makes 251; the next finds 251 and answers true. A wide set of links
  // without a cycle can reach the bound too.
  if (visits > kMaxLinkVisits) return true;
  ++visits;
  CComponentList list(m_view.GetRepository());
  list.Find(component.SecondStreamID, component.SecondPath, kMatchInside, false, component.ID,
            transaction);
  for (const VRO::TComponent& next : list.GetComponents()) {
    // The destination counts as reached when it lies at or below the next second side: for the
    // destination app/lib, a link leading to app ends the walk with true. One leading to app/lib/x
    // does not, but the walk goes on from there.
    if (next.SecondStreamID == streamId && path.StartsWith(next.SecondPath)) return true;
    if (IsLinkedTo(next, streamId, path, visits, transaction)) return true;
  }
  return false;
}

void CComponentChecker::ReportFolder(VSM::TEventRow row, const VCM::CFilePath& path,
                                     std::uint32_t streamId, VDB::CTransaction* transaction) {
  m_view.ReportEvent(row, path.ToWindowsString(), StreamName(streamId, transaction));
}

std::string CComponentChecker::StreamName(std::uint32_t streamId, VDB::CTransaction* transaction) {
  VDB::CIterator streams(m_view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID,
                         transaction);
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  if (!streams.GetEqual(stream)) return "Unknown";
  return stream.Name;
}

bool CComponentChecker::MaySeePlace(std::uint32_t streamId, const VCM::CFilePath& path,
                                    bool write) {
  // With write, two rights are needed, and comparing with the whole mask demands both. A mere test
  // for non-zero would let a user pass who holds one of them.
  const std::uint32_t needed = CReposView::kReadRight | (write ? kAddFileRight : 0);
  return m_view.HoldsStreamRights(streamId, 0) &&
         (m_view.GetItemRights(streamId, path, 0, true) & needed) == needed;
}

std::uint32_t CComponentChecker::StreamRights(const VDB::TStreamRecord& stream,
                                              VDB::CTransaction* transaction) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder, transaction);
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID, transaction);
  TAccessList list;
  m_view.GetFolderPermissions(stream.ID, list, permissions, streams);
  return GetAccessRights(m_view.GetUser(), list, stream);
}

}  // namespace KORVAN::VSO
