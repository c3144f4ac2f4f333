// CReposView: pinning a folder or file in the child streams that still see it through a stream
// about to give it a new revision.
//
// A child stream without a revision of its own sees an item through its nearest base stream
// that has one (FindStreamHead). Before a stream P writes a new revision of the item, every
// child X of P that sees the item through P (or one of P's bases) gets its own revision 1: a copy
// of the revision it sees, made at X's creation change, and X joins the item's Streams with head
// revision 1. So X keeps seeing what it branched from. A child that sees a revision newer than its
// branch point (a later addition) is left alone, as is one that sees the item through a stream
// outside P's line.
//
// A pinned file revision holds the source in its one integration entry and its content as
//   - nothing of its own (Options 0x10): readers follow the entry, when the revision store keeps
//     no shared fragments;
//   - the source's fragment references (Options (S & 0x180) | 0x2), when the source is stored as
//     full text in shared fragments;
//   - a full copy of the content (Options store options | 0x2), otherwise.

#include <cstdint>
#include <memory>
#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/TRecordBase.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

constexpr std::uint32_t kRevisionFullText = 0x2;
constexpr std::uint32_t kRevisionStoreBits = 0x180;
// The content copy's block.
constexpr std::uint32_t kCopyBlockSize = 512;

struct TChildEvents {
  VSM::TEventRow MissingStream;
  VSM::TEventRow BadHead;
};
constexpr TChildEvents kFolderEvents{VSM::Event::E0049, VSM::Event::E0048};
constexpr TChildEvents kFileEvents{VSM::Event::E0051, VSM::Event::E0050};

// The common steps for one child: whether it still sees the item through the changing stream,
// at a revision no newer than its branch point. `seen` tells whether the child sees the item
// through the stream's line at all; `holder` and `head` name the revision it sees.
template <typename Item>
bool SeesItemThrough(CReposView& view, const VDB::TStreamRecord& stream, const Item& item,
                     std::uint32_t childId, const TChildEvents& events, VDB::TStreamRecord& child,
                     std::uint32_t& holder, std::uint32_t& head, bool& seen) {
  seen = false;
  if (item.Streams.Contains(childId)) return false;
  if (!view.GetRepository().FindStream(childId, child)) {
    view.ReportEvent(events.MissingStream, std::to_string(static_cast<std::int32_t>(childId)));
    return false;
  }
  if (item.FindStreamHead(child, holder, head) < 0) {
    view.ReportEvent(events.BadHead, std::to_string(static_cast<std::int32_t>(item.ID)),
                     std::to_string(static_cast<std::int32_t>(childId)));
    return false;
  }
  if (holder == childId || (holder != stream.ID && !stream.BaseStreams.Contains(holder)))
    return false;
  seen = true;
  return true;
}

// Reads the item again with a lock, adds the child with head revision 1 and writes it back; the
// caller's record takes the new lists.
template <typename Item>
void AddChildHead(VDB::CIterator& items, Item& item, std::uint32_t childId) {
  Item stored;
  stored.ID = item.ID;
  if (!items.GetEqual(stored, true)) return;
  stored.Streams.Add(childId);
  stored.HeadRevisions.Add(1);
  items.Update(stored);
  item.Streams = stored.Streams;
  item.HeadRevisions = stored.HeadRevisions;
}

}  // namespace

void CReposView::UpdateFolderInChildStreams(const VDB::TStreamRecord& stream,
                                            VDB::TFolderRecord& folder, VDB::CIterator& folders,
                                            VDB::CIterator& folderRevisions) {
  VDB::CIterator revisions(folderRevisions.GetTable(), folderRevisions.GetIndex(),
                           folderRevisions.GetTransaction());
  const VDB::TFieldEntry* fields = m_repository.GetFolderRevTable()->GetFields();
  const CArray<std::uint32_t> children = stream.ChildStreams;
  for (std::uint32_t childId : children) {
    VDB::TStreamRecord child;
    std::uint32_t holder = 0;
    std::uint32_t head = 0;
    bool seen = false;
    if (!SeesItemThrough(*this, stream, folder, childId, kFolderEvents, child, holder, head, seen))
      continue;
    VDB::TFolderRevRecord source;
    source.ID = folder.ID;
    source.Stream = holder;
    source.Revision = head;
    if (!revisions.GetEqual(source) || source.ChangeRef > child.BaseChangeRefNo) continue;

    // The complete copy: the ordinary one leaves the property list behind.
    VDB::TFolderRevRecord pinned;
    CopyRecordFields(fields, source, pinned);
    pinned.Stream = childId;
    pinned.Revision = 1;
    pinned.ChangeRef = child.GetCreateChangeRefNo();
    pinned.ChangeItem = 0;
    pinned.DeletedSubFolders.Clear();
    pinned.DeletedFiles.Clear();
    revisions.Add(pinned);
    AddChildHead(folders, folder, childId);
  }
}

bool CReposView::UpdateFileInChildStreams(const VDB::TStreamRecord& stream, VDB::TFileRecord& file,
                                          VDB::CIterator& files, VDB::CIterator& fileRevisions,
                                          bool write) {
  VDB::CIterator revisions(fileRevisions.GetTable(), fileRevisions.GetIndex(),
                           fileRevisions.GetTransaction());

  bool seenThrough = false;
  const CArray<std::uint32_t> children = stream.ChildStreams;
  for (std::uint32_t childId : children) {
    VDB::TStreamRecord child;
    std::uint32_t holder = 0;
    std::uint32_t head = 0;
    bool seen = false;
    const bool pin =
        SeesItemThrough(*this, stream, file, childId, kFileEvents, child, holder, head, seen);
    seenThrough = seenThrough || seen;
    if (!pin) continue;
    VDB::TFileRevRecord source;
    source.ID = file.ID;
    source.StreamID = holder;
    source.Revision = head;
    if (!revisions.GetEqual(source) || source.ChangeRef > child.BaseChangeRefNo) continue;

    VDB::TFileRevRecord pinned = source;
    pinned.StreamID = childId;
    pinned.Revision = 1;
    pinned.ChangeRef = child.GetCreateChangeRefNo();
    pinned.ChangeItem = 0;
    pinned.Integrations.RemoveAll();
    pinned.Integrations.Add(VDB::MakeIntegration(source));
    if (!CopyRevisionContent(file, source, pinned, revisions)) return false;
    revisions.Add(pinned);

    if (write) {
      AddChildHead(files, file, childId);
    } else {
      file.Streams.Add(childId);
      file.HeadRevisions.Add(1);
    }
  }
  return seenThrough;
}

bool CReposView::CopyRevisionContent(const VDB::TFileRecord& file,
                                     const VDB::TFileRevRecord& source, VDB::TFileRevRecord& target,
                                     VDB::CIterator& fileRevisions) {
  VDB::CTransaction* transaction = fileRevisions.GetTransaction();
  const VDB::CBinaryTable* store = m_repository.GetRevisionTable();
  VDB::CTablePeer* storePeer = store != nullptr && store->IsOpen() ? store->GetPeer() : nullptr;
  if (storePeer == nullptr || !storePeer->HasFragments()) {
    target.Options = SubmitItem::kRevByReference;
    return true;
  }
  if ((source.Options & kRevisionFullText) != 0) {
    target.Options = (source.Options & kRevisionStoreBits) | kRevisionFullText;
    storePeer->FastCopyRevision(transaction, source.ID, source.StreamID, source.Revision, target.ID,
                                target.StreamID, target.Revision);
    return true;
  }
  // Stored as a delta (or by reference): the content is rebuilt and written under the new key.
  VDB::TStreamRecord holder;
  std::unique_ptr<VFH::CReadStream> content;
  if (m_repository.FindStream(source.StreamID, holder))
    content = m_repository.OpenRevisionStream(file, holder, source.Revision, fileRevisions);
  if (!content) {
    ReportEvent(VSM::Event::E0659);
    return false;
  }
  target.Options = m_repository.GetRevisionStoreOptions() | kRevisionFullText;
  std::unique_ptr<VFH::CWriteStream> copy =
      m_repository.CreateRevisionWriteStream(transaction, target, false, false);
  if (!copy) {
    ReportEvent(VSM::Event::E0658);
    return false;
  }
  char block[kCopyBlockSize];
  for (std::uint32_t n; (n = content->Read(block, kCopyBlockSize)) != 0;) copy->Write(block, n);
  copy->Close();
  return true;
}

}  // namespace KORVAN::VSO
