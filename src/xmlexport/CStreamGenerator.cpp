/*
 * Writes one stream of the export step by step: its relations, then its changesets, then its file
 * and folder revisions. Each call of Generate handles the current step, keeps the row it is
 * working on in a member and sets the step that follows, so writing can stop after any step and
 * resume. The stream itself is taken from the context on each call and must stay the same from
 * step 34 to step 55. Changeset items and changesets also register the files, folders and clients
 * they mention, which the export lists after the streams.
 */
#include "xmlexport/CStreamGenerator.h"

#include "xmlexport/CContext.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSX {

namespace {

// Change item types and the change property read here.
constexpr std::uint16_t kItemFileAdd = 0;
constexpr std::uint16_t kItemFileEdit = 1;
constexpr std::uint16_t kItemFolderAdd = 2;
constexpr std::uint16_t kItemFileDelete = 3;
// The next two are property numbers in the Props of a change item and are unrelated to the item
// types above, although the values overlap.
constexpr std::uint16_t kItemPropOldRevision = 1;  // u32
constexpr std::uint16_t kItemPropNewRevision = 2;  // u32
// Looked up in the Props of the change itself, not in those of its items.
constexpr std::uint16_t kChangePropMerge = 5;      // one byte

}  // namespace

// Only the first base counts: a child with bases 7 and 4 is listed under stream 7 and not under
// stream 4. The count is tested before element 0 is read, so a stream without bases simply does
// not qualify, and neither does an ID missing from the exported streams.
bool CStreamGenerator::Qualifies(CContext& context, std::uint32_t childId) {
  const std::uint32_t streamId = context.GetCurrentStream().ID;
  for (const VDB::TStreamRecord& stream : context.GetStreams())
    if (stream.ID == childId)
      return stream.BaseStreams.GetCount() > 0 && stream.BaseStreams[0] == streamId;
  return false;
}

// A child that does not qualify is skipped silently, so ChildStreams, opened before this test, may
// stay empty.
void CStreamGenerator::WriteChildStream(CContext& context) {
  if (Qualifies(context, m_childStream))
    context.GetOutput().WriteRefElement("StreamRef", "stream", Id(m_childStream));
}

void CStreamGenerator::Generate(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  const VDB::TStreamRecord& stream = context.GetCurrentStream();
  const bool relations = context.HasFlag(ExportFlag::kStreamRelations);
  switch (context.GetStep()) {
    case 34:
      out.OpenElementWithId("Stream", "stream", Id(stream.ID));
      out.WriteTextElement("Name", context.GetStreamPath(stream));
      context.SetStep(35);
      break;
    case 35:
      // The base must be part of the export as well, or the reference would point to a Stream
      // element that is not there.
      if (relations && stream.BaseStreams.GetCount() > 0 &&
          context.IsStreamIncluded(stream.BaseStreams[0]))
        out.WriteRefElement("BaseStreamRef", "stream", Id(stream.BaseStreams[0]));
      context.SetStep(36);
      break;
    case 36:
      if (!relations || !context.GetFirstChildStream(m_childStream)) {
        context.SetStep(38);
        break;
      }
      out.OpenElement("ChildStreams");
      WriteChildStream(context);
      context.SetStep(37);
      break;
    case 37:
      if (context.GetNextChildStream(m_childStream)) {
        WriteChildStream(context);
        break;
      }
      out.CloseElement("ChildStreams");
      context.SetStep(38);
      break;
    case 38:
      if (!context.GetFirstChange(m_change)) {
        context.SetStep(47);
        break;
      }
      out.OpenElement("Changesets");
      // Only the list is opened here. The change just fetched waits in m_change for step 40, which
      // serves the first change and the later ones from step 39 alike.
      context.SetStep(40);
      break;
    case 39:
      if (context.GetNextChange(m_change)) {
        context.SetStep(40);
        break;
      }
      out.CloseElement("Changesets");
      context.SetStep(47);
      break;
    // m_change must stay untouched from here to step 46, which still writes its client, merge mark
    // and date. A change with two items and one task runs 40, 41, 42, 42, 43, 45, 44, 46 and 39.
    case 40:
      out.OpenElementWithId("Changeset", "change", Id(m_change.RefNo));
      out.WriteTextElement("Name", m_change.ChangeID);
      // The description is left out when it is empty or when the user may not read it; the
      // Changeset itself and its name are written regardless.
      if (!m_change.Description.empty() && context.MayReadChangeText(m_change))
        out.WriteTextElement("Description", m_change.Description);
      context.SetStep(41);
      break;
    case 41:
      if (!context.GetFirstChangeItem(m_item)) {
        context.SetStep(43);
        break;
      }
      out.OpenElement("Items");
      WriteChangesetItem(context);
      context.SetStep(42);
      break;
    case 42:
      if (context.GetNextChangeItem(m_item)) {
        WriteChangesetItem(context);
        break;
      }
      out.CloseElement("Items");
      context.SetStep(43);
      break;
    case 43:
      if (!context.GetFirstChangeTask(m_task)) {
        context.SetStep(46);
        break;
      }
      out.OpenElement("Tasks");
      // As with changes, the first task is only fetched here and written in step 45, which returns
      // to 44 for the next one.
      context.SetStep(45);
      break;
    case 44:
      if (context.GetNextChangeTask(m_task)) {
        context.SetStep(45);
        break;
      }
      out.CloseElement("Tasks");
      context.SetStep(46);
      break;
    case 45:
      out.WriteRefElement("TaskRef", "streamdata", Id(m_task.StreamDataID));
      context.SetStep(44);
      break;
    case 46:
      out.WriteRefElement("ClientRef", "client", Id(m_change.ClientID));
      // Registered while the streams are written, because the Clients element comes later in the
      // export.
      context.AddClient(m_change.ClientID);
      out.WriteBoolElement("IsMergeChange",
                           VDB::GetFlagProperty(m_change.Props, kChangePropMerge, false));
      out.WriteDateElement("DateTime", m_change.Timestamp);
      out.CloseElement("Changeset");
      context.SetStep(39);
      break;
    case 47:
      if (!context.GetFirstFileRev(m_fileRev)) {
        context.SetStep(49);
        break;
      }
      out.OpenElement("FileRevs");
      WriteFileRev(context);
      context.SetStep(48);
      break;
    case 48:
      if (context.GetNextFileRev(m_fileRev)) {
        WriteFileRev(context);
        break;
      }
      out.CloseElement("FileRevs");
      context.SetStep(49);
      break;
    case 49:
      if (!context.GetFirstFolderRev(m_folderRev)) {
        context.SetStep(Step::kStreamEnd);
        break;
      }
      out.OpenElement("FolderRevs");
      // The head leaves FolderRev open, and steps 51 to 54 add its children before the next folder
      // revision is fetched.
      WriteFolderRevHead(context);
      context.SetStep(51);
      break;
    case 50:
      if (context.GetNextFolderRev(m_folderRev)) {
        WriteFolderRevHead(context);
        context.SetStep(51);
        break;
      }
      out.CloseElement("FolderRevs");
      context.SetStep(Step::kStreamEnd);
      break;
    case 51:
      if (!context.GetFirstChildFolder(m_childFolder)) {
        context.SetStep(53);
        break;
      }
      out.OpenElement("ChildFolders");
      out.WriteRefElement("FolderRef", "folder", Id(m_childFolder));
      context.SetStep(52);
      break;
    case 52:
      if (context.GetNextChildFolder(m_childFolder)) {
        out.WriteRefElement("FolderRef", "folder", Id(m_childFolder));
        break;
      }
      out.CloseElement("ChildFolders");
      context.SetStep(53);
      break;
    case 53:
      if (!context.GetFirstChildFile(m_childFile)) {
        // Without child files nothing else follows in this FolderRev, so it is closed here;
        // otherwise step 54 closes it after the file list.
        out.CloseElement("FolderRev");
        context.SetStep(50);
        break;
      }
      out.OpenElement("ChildFiles");
      out.WriteRefElement("FileRef", "file", Id(m_childFile));
      context.SetStep(54);
      break;
    case 54:
      if (context.GetNextChildFile(m_childFile)) {
        out.WriteRefElement("FileRef", "file", Id(m_childFile));
        break;
      }
      out.CloseElement("ChildFiles");
      out.CloseElement("FolderRev");
      context.SetStep(50);
      break;
    case 55:
      out.CloseElement("Stream");
      // Hands control back to the step that picks the next stream or ends the Streams element.
      context.SetStep(Step::kNextStream);
      break;
    default: break;
  }
}

void CStreamGenerator::WriteChangesetItem(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  const std::int32_t streamId = Id(context.GetCurrentStream().ID);
  out.OpenChangesetItem(Id(m_item.ChangeID), Id(m_item.Item));
  out.WriteChangeItemType(m_item.Type);
  // 0 stands for no revision, so both start at 0 and a reference is written only for a number that
  // differs from it.
  std::uint32_t oldRevision = 0;
  std::uint32_t newRevision = 0;
  m_item.Props.GetUInt32(kItemPropOldRevision, oldRevision);
  m_item.Props.GetUInt32(kItemPropNewRevision, newRevision);
  // The file types are 0, 1 and 3, with folder add at 2 between them, so they are compared one by
  // one and not as a range. Any other type is treated as a folder item.
  if (m_item.Type == kItemFileAdd || m_item.Type == kItemFileEdit ||
      m_item.Type == kItemFileDelete) {
    // Files and folders are registered here because their lists follow after the streams.
    context.AddFile(m_item.FileID);
    if (oldRevision != 0)
      out.WriteRefElement3("OldFileRevRef", "filerev", Id(m_item.FileID), streamId,
                           Id(oldRevision));
    if (newRevision != 0)
      out.WriteRefElement3("NewFileRevRef", "filerev", Id(m_item.FileID), streamId,
                           Id(newRevision));
  } else {
    context.AddFolder(m_item.FolderID);
    if (m_item.Type == kItemFolderAdd) {
      // An added folder is always given revision 1 as its new revision; the two revision
      // properties are not consulted for it.
      out.WriteRefElement3("NewFolderRevRef", "folderrev", Id(m_item.FolderID), streamId, 1);
    } else {
      if (oldRevision != 0)
        out.WriteRefElement3("OldFolderRevRef", "folderrev", Id(m_item.FolderID), streamId,
                             Id(oldRevision));
      if (newRevision != 0)
        out.WriteRefElement3("NewFolderRevRef", "folderrev", Id(m_item.FolderID), streamId,
                             Id(newRevision));
    }
  }
  out.WritePathElement("Path", m_item.Path);
  // An item that was not renamed has an empty RenamePath and gets no element for it.
  if (m_item.RenamePath.GetCount() > 0) out.WritePathElement("RenamePath", m_item.RenamePath);
  out.CloseElement("ChangesetItem");
}

// The item is named by its change's ID; a number without change, or an item the export leaves
// out, names nothing.
void CStreamGenerator::WriteChangesetItemRef(CContext& context, std::uint32_t changeNumber,
                                             std::uint32_t item) {
  std::uint32_t changeId = 0;
  // The lookup runs last, after the flag and both numbers have been checked, and fills changeId
  // when it succeeds.
  if (!context.HasFlag(ExportFlag::kChangesetItems) || changeNumber == 0 || item == 0 ||
      !context.FindWrittenChangeItem(changeNumber, item, changeId))
    return;
  // For a revision that records change number 12 and item 3, where change 12 has ID 40, the
  // reference names 40 and 3. This matches the id WriteChangesetItem builds from ChangeID and
  // Item.
  context.GetOutput().WriteChangesetItemRef(Id(changeId), Id(item));
}

// The id is made of file, stream and revision, in the same order as in the OldFileRevRef and
// NewFileRevRef of a changeset item. Changing the order in one place would break the references.
void CStreamGenerator::WriteFileRev(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId3("FileRev", "filerev", Id(m_fileRev.ID), Id(m_fileRev.StreamID),
                         Id(m_fileRev.Revision));
  out.WriteRefElement("FileRef", "file", Id(m_fileRev.ID));
  out.WriteUIntElement("Revision", m_fileRev.Revision);
  out.WriteTextElement("FileType", m_fileRev.MIMEType);
  out.WriteDateElement("DateTime", m_fileRev.Timestamp);
  WriteChangesetItemRef(context, m_fileRev.ChangeRef, m_fileRev.ChangeItem);
  out.CloseElement("FileRev");
}

// Uses the order folder, stream, revision, as the folder references in WriteChangesetItem do.
// FolderRev is left open on purpose for the child lists.
void CStreamGenerator::WriteFolderRevHead(CContext& context) {
  VCM::CXMLData& out = context.GetOutput();
  out.OpenElementWithId3("FolderRev", "folderrev", Id(m_folderRev.ID), Id(m_folderRev.Stream),
                         Id(m_folderRev.Revision));
  out.WriteRefElement("FolderRef", "folder", Id(m_folderRev.ID));
  out.WriteUIntElement("Revision", m_folderRev.Revision);
  WriteChangesetItemRef(context, m_folderRev.ChangeRef, m_folderRev.ChangeItem);
}

}  // namespace KORVAN::VSX
