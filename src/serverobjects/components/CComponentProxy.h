#pragma once
// CComponentProxy: writes into the stream on one side of a shared folder through a submit
// sequence of its own, inside the transaction of its creator (which alone commits it):
//   Create        copies the source folder into the destination folder (the first copy, and
//                 the copy after a re-base); always writes the destination side
//   Delete        deletes the content and the folder of one side
//   SubmitChange  replays the items of a change submitted inside the folder on the other side
// Each runs as one changeset of the written stream. The sides follow from the direction:
//
//   DIRECTION  TARGET (written)                SOURCE
//   true       DstStreamID, DstStreamPath      SrcStreamID, SrcStreamPath
//   false      SrcStreamID, SrcStreamPath      DstStreamID, DstStreamPath
//
// Every changeset names the shared folder's ID as the one not to mirror into, so that a replay
// is not mirrored back through the folder it came from. Failures are reported as events and
// answered through the results; exceptions pass to the creator.

#include <cstdint>
#include <string>

#include "serverobjects/submit/CMergeInterface.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

class CReposView;
class ISubmitProxyMsgHandler;

// Descriptions of the changesets of a create and of a delete (printf formats; every "/" of the
// filled text becomes "\").
inline constexpr const char kCreateSharedFolderDescription[] =
    "Create shared folder '%s', based on '%s%s'";
inline constexpr const char kDeleteSharedFolderDescription[] = "Delete shared folder '%s'.";

class CComponentProxy : public CMergeInterface {
 public:
  // Opens its iterators in the transaction; the record is copied. The handler (may be null)
  // passes to the sequence.
  CComponentProxy(CReposView& view, VDB::CTransaction* transaction,
                  const VDB::TStreamComponentRecord& record, ISubmitProxyMsgHandler* handler,
                  bool targetIsDestination);
  ~CComponentProxy() override;
  CComponentProxy(const CComponentProxy&) = delete;
  CComponentProxy& operator=(const CComponentProxy&) = delete;

  // Copies the source folder into the destination folder in one changeset of the destination
  // stream. False on success, with the change's RefNo; true on failure.
  bool Create(std::uint32_t& refNo);
  // Deletes the content and the folder of the chosen side (the root folder of a stream is
  // emptied, not deleted). True on success.
  bool Delete(bool sourceSide);
  // Replays the change (by its reference) into the target stream. True when every item was
  // replayed and the changeset was committed.
  bool SubmitChange(const std::string& changeReference, const VCM::TIdentity& workspace);

  CSubmitSequence* GetSubmitSequence() override { return &m_sequence; }
  const VDB::TStreamComponentRecord& GetRecord() const { return m_record; }

 private:
  std::uint32_t TargetStreamID() const;
  std::uint32_t SourceStreamID() const;
  const VCM::CFilePath& TargetPath() const;
  const VCM::CFilePath& SourcePath() const;

  // The folder of the path in the stream at the change (0: the head); 0 when there is none.
  std::uint32_t FindFolder(const VCM::CFilePath& path, std::uint32_t streamId,
                           std::uint32_t changeLimit, bool pathNamesFolder,
                           VDB::TFolderRevRecord& revision);
  bool DeleteFolderContents(VCM::CFilePath& path, std::uint32_t streamId);
  // The item's paths in the target; false for an item outside the shared folder. A rename out
  // of the folder turns the item into a delete, a rename into it into an add.
  bool MapItemPath(VDB::TChangeItemRecord& item, VCM::CFilePath& path,
                   VCM::CFilePath& renamePath) const;
  bool ReplayItem(VDB::TChangeItemRecord& item);
  bool AddFileFromSource(const VDB::TChangeItemRecord& item, const VCM::CFilePath& path);
  // Reads the source revision the item made into m_fileRev.
  bool ReadSourceRevision(const VDB::TChangeItemRecord& item);
  void ReportItem(VSM::TEventRow row, const VDB::TChangeItemRecord& item);

  CReposView& m_view;
  VDB::TStreamComponentRecord m_record;
  CSubmitSequence m_sequence;
  VDB::CIterator m_changes;      // index ChangeID
  VDB::CIterator m_changeItems;  // index 0 (ChangeID, Item)
  VDB::CIterator m_fileRevs;
  VDB::CIterator m_folders;
  VDB::CIterator m_folderRevs;
  VDB::CIterator m_folderPerms;
  VDB::TStreamRecord m_sourceStream;
  VDB::TChangeRecord m_change;
  VDB::TFileRevRecord m_fileRev;
  VDB::TFolderRecord m_folder;
  bool m_targetIsDestination;
};

}  // namespace KORVAN::VSO
