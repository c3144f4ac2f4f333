// CReposView: the change reference format, integration ranges, the latest-change and
// folder-by-path questions, and the review, shelveset and workspace change item lists.
//
// Request 37 answers, per integration entry whose file revision the stream sees:
//
//   FIELD        SIZE  DESCRIPTION
//   stream id      4   the entry's stream
//   path         2+n   the path of the change item that made the file's head revision in
//                      that stream (empty when the change or its item is gone)
//   range text   2+n   the integrated revisions compacted: "1" or "1-b" for base revision b,
//                      then runs of consecutive revisions "f-l" and single ones "r", joined by
//                      ","; base 4 with revisions 5, 6 gives "1-4,5-6"
//
// behind {u8 0, u32 count}; a failure appends {u8 1} to what was written.

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/lists/CChangeEnum.h"
#include "serverobjects/lists/CChangeItemEnum.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vcm/TIntegration.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

// Property of the configuration record that holds the item change reference format.
constexpr std::uint16_t kItemChangeRefFormat = 18;

// One answer entry of request 37.
struct TIntegrationRange {
  std::uint32_t Stream = 0;
  VCM::CFilePath Path;
  std::string Range;
};

// Property 0 of a list request: the maximum count, 0 when absent.
std::uint32_t ReadMaximum(VCM::CBuffer& request) {
  VCM::CPropertyList properties;
  request.ReadPropertyList(properties);
  std::uint32_t maximum = 0;
  return properties.GetUInt32(0, maximum) ? maximum : 0;
}

std::string FormatIntegrationRange(const VCM::TIntegration& entry) {
  std::string text;
  if (entry.BaseRevision == 1) text = "1";
  if (entry.BaseRevision > 1) text = "1-" + std::to_string(entry.BaseRevision);
  const CArray<std::uint32_t>& revisions = entry.Revisions;
  for (std::int32_t i = 0; i < revisions.GetCount();) {
    std::int32_t last = i;
    while (last + 1 < revisions.GetCount() && revisions[last + 1] == revisions[last] + 1) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(revisions[i]);
    if (last > i) text += "-" + std::to_string(revisions[last]);
    i = last + 1;
  }
  return text;
}

}  // namespace

std::uint8_t CReposView::SetChangeRefFormat(VCM::CBuffer& request) {
  const std::string repository = m_repository.GetName();
  if (!HasPolicy(VSM::Policy::kRepositoryAdministration, 0)) {
    ReportEvent(VSM::Event::W0147, repository);
    return kRefused;
  }
  try {
    VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator configs(m_repository.GetConfigTable(), 0, &transaction);
    VDB::TReposConfigRecord config;
    if (!configs.GetFirst(config, true)) {
      ReportEvent(VSM::Event::W0149, repository);
      return kFailed;
    }
    const std::string format = request.ReadString();
    const bool item = m_clientConnection != nullptr &&
                      m_clientConnection->ClientVersionAtLeast(2013, 2, 0) &&
                      request.GetReadPosition() < request.GetLength() && request.ReadBool();
    if (item) {
      config.Props.SetString(kItemChangeRefFormat, format);
    } else {
      config.ChangeRefFormat = format;
    }
    configs.Update(config);
    // Readers of the format take it from the cached record; it must not lag behind the table.
    m_repository.SetConfigRecord(config, transaction);
    configs.Close();
    transaction.Commit();
    return kDone;
  } catch (const EBaseException&) {
    ReportEvent(VSM::Event::W0148, repository);
    return kFailed;
  }
}

void CReposView::SendIntegrationRanges(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    VDB::CIterator files(m_repository.GetFileTable(), 0);
    VDB::CIterator revisions(m_repository.GetFileRevTable(), 0);
    CArray<VCM::TIntegration> entries;
    request.ReadIntegrations(entries);
    CArray<TIntegrationRange> answer;
    CSight sight(*this);
    for (std::int32_t i = 0; i < entries.GetCount(); ++i) {
      const VCM::TIntegration& entry = entries[i];
      VDB::TFileRecord file;
      file.ID = entry.File;
      VDB::TStreamRecord stream;
      VDB::TFileRevRecord revision;
      revision.ID = entry.File;
      // A file the user may not read in the stream is passed over as a missing one: its path
      // is no answer for him.
      if (!files.GetEqual(file) || !sight.ReadStream(entry.Stream, stream) ||
          file.FindStreamHead(stream, revision.StreamID, revision.Revision) < 0 ||
          !revisions.GetEqual(revision) || !MayReadFile(file, stream))
        continue;
      TIntegrationRange range;
      range.Stream = entry.Stream;
      // The item that made the revision names its path, and its old one when it renamed the
      // file: both must be the user's to read, else the path stays empty as for a missing item.
      VDB::TChangeItemRecord item;
      if (FindRevisionItem(revision.ChangeRef, revision.ChangeItem, item) &&
          MayReadChangeItem(*this, stream.ID, item, file.ID))
        range.Path = item.Path;
      range.Range = FormatIntegrationRange(entry);
      answer.Add(range);
    }
    reply.WriteUInt8(kDone);
    reply.WriteUInt32(static_cast<std::uint32_t>(answer.GetCount()));
    for (std::int32_t i = 0; i < answer.GetCount(); ++i) {
      reply.WriteUInt32(answer[i].Stream);
      reply.WriteFilePath(answer[i].Path);
      reply.WriteString(answer[i].Range);
    }
  } catch (const EBaseException&) {
    reply.WriteUInt8(kFailed);
  }
}

std::uint8_t CReposView::IsLatestChange(std::uint32_t streamId, std::uint32_t number, bool& last) {
  // A stream out of the user's sight answers as a missing one: every number is its last.
  last = true;
  if (!CSight(*this).MaySeeStream(streamId)) return kDone;
  VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
  VDB::TChangeRecord change;
  change.StreamID = streamId;
  change.RefNo = number;
  changes.SetKeyFilter(change, 2, VDB::KeyFilterMode::Upward);
  changes.SetMaxRecords(2);
  if (changes.GetFirst(change) && changes.GetNext(change) && change.StreamID == streamId)
    last = false;
  return kDone;
}

std::uint8_t CReposView::GetFolderIdByPath(std::uint32_t streamId, const VCM::CFilePath& path,
                                           std::uint32_t& folderId) {
  const std::string name = path.GetName();
  VCM::CFilePath parent;
  for (std::uint32_t i = 0; i + 1 < path.GetCount(); ++i)
    parent.AppendComponent(path.GetComponent(i));
  VDB::TFolderRevRecord revision;
  TAccessList access;
  if (FindFolder(parent, streamId, true, true, &access, revision) == 0) return kFailed;
  std::uint32_t id = 0;
  if (!revision.SubFolders.Find(name, id) && !revision.DeletedSubFolders.Find(name, id))
    return kFailed;
  // The folder's own list (as the stream sees it) decides, else the one it inherits; a folder
  // the user may not read answers as a missing one.
  VDB::TStreamRecord stream;
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  if (!m_repository.FindStream(streamId, stream)) return kFailed;
  ReadOwnFolderList(folderPermissions, stream, id, access);
  if (!MayRead(access, stream)) return kFailed;
  folderId = id;
  return kDone;
}

// ---- review, shelveset and workspace change item lists ---------------------------------------

CChangeItemEnum& CReposView::NewChangeItems() {
  delete m_changeItems;
  m_changeItems = nullptr;
  m_changeItems = new CChangeItemEnum(GetConnection(), *this);
  return *m_changeItems;
}

void CReposView::OpenReviewList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  CChangeEnum& list = NewChangeList();
  const std::uint32_t streamId = request.ReadUInt32();
  if (list.SendReviews(streamId, ReadMaximum(request))) {
    WriteOpenedTarget(reply, list);
  } else {
    reply.WriteUInt8(kRefused);
  }
  HandOverChangeList();
}

void CReposView::OpenShelvesetList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  CChangeEnum& list = NewChangeList();
  const std::uint32_t streamId = request.ReadUInt32();
  list.SendShelvesets(streamId, ReadMaximum(request));
  WriteOpenedTarget(reply, list);
  HandOverChangeList();
}

void CReposView::OpenReviewItems(VCM::CBuffer& request, VCM::CBuffer& reply) {
  CChangeItemEnum& items = NewChangeItems();
  const std::uint32_t wsChangeId = request.ReadUInt32();
  static_cast<void>(items.SendReviewItems(wsChangeId, ReadMaximum(request)));
  WriteOpenedTarget(reply, items);
}

void CReposView::OpenCurrentChangeItems(VCM::CBuffer& request, VCM::CBuffer& reply) {
  CChangeItemEnum& items = NewChangeItems();
  const std::uint32_t wsChangeId = request.ReadUInt32();
  items.SendCurrentChangeItems(wsChangeId, ReadMaximum(request));
  WriteOpenedTarget(reply, items);
}

void CReposView::OpenShelvesetItems(VCM::CBuffer& request, VCM::CBuffer& reply) {
  CChangeItemEnum& items = NewChangeItems();
  const std::uint32_t wsChangeId = request.ReadUInt32();
  items.SendShelvesetItems(wsChangeId, ReadMaximum(request));
  WriteOpenedTarget(reply, items);
}

}  // namespace KORVAN::VSO
