#pragma once
// CMergeProcessor: works out what a merge between two streams of a repository must do. A driver
// (the client-driven, quick or server-side merge) configures it, calls Init, takes the actions
// it produces and finally calls Close.
//
// States and transitions:
//   configured (constructed; the driver sets the public configuration and calls AddFolderPair
//   and SetPathFilters) --Init true--> initialised: the first actions are queued
//   configured --Init false--> failed: an event was reported and, unless an exception was
//   caught, the end action (type 22) waits at the front of the main queue
//   initialised --NextAction--> running: each call expands server-side actions (change lists,
//   changes, issues, item actions, folder walks) until a client-side one can be handed out;
//   exhausted when both queues are empty
//   any --Close--> closed: the iterators are gone (before the caller's transaction ends)
//
// Modes and the change range they give (inclusive change numbers FirstChange..LastChange):
//   0 all changes      the source's BaseChangeRefNo .. its LastChangeRefNo
//   1 up to a change   the source's BaseChangeRefNo .. the number of ChangeRef
//   2 listed changes   the smallest .. the largest number of the ChangeRefs that exist; each
//                      reference that does not exist posts a type 24 notice
//   3 listed issues    no range: the whole tree is one folder pair, and a type 10 action lists
//                      the issues' changes
// In modes 0 and 1 the range starts no lower than the shared-history floor: the first change
// after the point where destination and source share their history (a child destination: its
// branch point; a base destination: the source's branch point).
//
// Invariants:
//   1. IntegrationMap is sorted by file id (unsigned), one entry per id;
//   2. MergedChanges holds one entry per source change number;
//   3. the iterators exist between Init and Close only.
//
// Every failure is reported as an event through the view; the driver sees false from Init or
// the end action, never an exception.
//
// What the user may not read stays his own business (view/ReadRights.h): Init refuses a
// destination or source stream he may not see, and a listed change of such a stream counts as
// one that does not exist; a change of the issue mode in such a stream, a change item he may
// not read where the change made it, and an item whose place in the destination he may not
// read become one "no permission" notice (type 14) that names the deepest place on the way he
// may read (PostNoPermission), never a name inside a place he may not. Destination lookups
// are made only under places he may read, so no answer tells him what a denied place holds.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "serverobjects/merge/CMergePathFilters.h"
#include "serverobjects/merge/CMergeQueues.h"
#include "serverobjects/merge/TMergeAction.h"
#include "vcm/CArray.h"
#include "vcm/CFilePath.h"
#include "vcm/CMap.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/TIntegration.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

#include <wx/string.h>

namespace KORVAN::VDB {
class CTransaction;
}  // namespace KORVAN::VDB
namespace KORVAN::VFH {
class CReadStream;
}
namespace KORVAN::VSM {
class CConnection;
class CRepository;
}  // namespace KORVAN::VSM

namespace KORVAN::VSO {

class CReposView;

// One source change with the count of its file changes (change property 6) and how many of
// them the merge brought so far.
struct TXRefChange {
  std::string ChangeRef;
  std::uint32_t ChangeID = 0;
  std::uint32_t Number = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t FileCount = 0;
  std::uint32_t MergedFiles = 0;
};

// Extra integrations the driver gives for one destination file.
struct TFileIntegrations {
  std::uint32_t FileID = 0;
  CArray<VCM::TIntegration> Integrations;
};

// The driver's extra integrations, sorted by file id for binary search.
class CIntegrationMap {
 public:
  // The index of the id; when absent -1, or with forInsertion the index where it belongs.
  std::int32_t IndexOf(std::uint32_t fileId, bool forInsertion = false) const;
  // The integrations of the file, or null.
  const CArray<VCM::TIntegration>* Find(std::uint32_t fileId) const;
  // Puts the entry where IndexOf(..., true) says; an entry of the same id is replaced.
  void Insert(TFileIntegrations entry);
  std::int32_t GetCount() const { return m_entries.GetCount(); }

 private:
  CArray<TFileIntegrations> m_entries;
};

class CMergeProcessor {
 public:
  enum Mode : std::int32_t { kAllChanges = 0, kUpToChange = 1, kListedChanges = 2, kIssues = 3 };
  // Option bits.
  static constexpr std::uint32_t kMergeIntegrated = 0x08;
  static constexpr std::uint32_t kMergeUnrelated = 0x10;
  static constexpr std::uint32_t kUseLastOnFailedMerge = 0x20;
  static constexpr std::uint32_t kTextMergeGaps = 0x40;
  // The change property holding the number of the change's file changes.
  static constexpr std::uint16_t kPropFileCount = 6;

  CMergeProcessor(CReposView& view, VSM::CConnection* connection, std::uint32_t targetStreamId,
                  VDB::CTransaction* transaction);
  CMergeProcessor(const CMergeProcessor&) = delete;
  CMergeProcessor& operator=(const CMergeProcessor&) = delete;
  ~CMergeProcessor();

  // ---- configuration, before Init ----
  // Source stream of the merge (and of every action that names no stream).
  std::uint32_t CurrentStreamID = 0;
  std::int32_t Mode = kAllChanges;
  // Mode 1: the reference of the last change to merge.
  std::string ChangeRef;
  // Mode 2: the listed change references.
  CArray<std::string> ChangeRefs;
  // Mode 3: the listed issues.
  CArray<std::uint32_t> IssueIDs;
  std::uint32_t Options = 0;
  // The merge undoes the changes instead of bringing them.
  bool Rollback = false;
  CIntegrationMap IntegrationMap;

  // Appends the pair; in modes 0 and 1 with `copy` also queues its walk (type 0) in front.
  void AddFolderPair(const VCM::CFilePath& sourcePath, const VCM::CFilePath& targetPath,
                     std::uint32_t changeLimit, bool copy);
  void SetPathFilters(const wxString& includeText, const wxString& excludeText) {
    m_filters.Set(includeText, excludeText);
  }
  bool PathPassesFilters(const VCM::CFilePath& path) const { return m_filters.Passes(path); }

  // ---- operations ----
  // Opens the iterators, reads the destination and posts the first actions of the mode.
  // False after a reported failure.
  bool Init();
  // Deletes the iterators; a failure is reported (E0105).
  void Close();
  // Appends the description of every change of the stream in range that the mode selects and,
  // in modes 0 and 1, that the destination does not hold yet: entries are separated by an
  // empty line ("\r\n"), each ends with "\r\n"; in rollback the first one is preceded by
  // "Rollback '<reference>': ".
  void BuildChangeText(std::string& text, std::uint32_t streamId);
  // Counts one merged file change of the revision's change (E0256 on failure).
  void RecordMergedChange(const VDB::TFileRevRecord& revision);
  void PostEnd() { m_queues.PostEnd(); }
  // The next client-side action, which the caller then owns; server-side actions met on the
  // way are expanded and deleted. Null when both queues are empty, or once after a missing
  // source stream (E0263), with the end action then waiting in front.
  TMergeAction* NextAction();

  // ---- expansion of the choice of changes (MergeChangeExpansion.cpp) ----
  // Each handler takes the action being handled (which the caller deletes afterwards) and
  // queues the actions it expands into.
  // Type 2: one type 3 action per change of the source stream in range that the mode selects,
  // in front of everything, in ascending change order.
  void ListChanges();
  // Type 10: one type 11 action per listed issue in front (the last listed comes out first).
  void ListIssues();
  // Type 11: one type 3 action in front per change the issue's history names, each change
  // once per merge.
  void IssueChanges(const TMergeAction& issue);
  // Type 3: the change's items become file and folder actions at the back (folder deletes
  // into the deferred queue); in rollback their inverses.
  void MergeChange(const TMergeAction& change);

  // ---- file and folder actions (MergeFileActions.cpp) ----
  // What FindTargetFile learnt of the destination file.
  struct TTargetFile {
    std::uint32_t FileID = 0;  // 0: not found (as a live file)
    VDB::TFileRecord File;
    VDB::TFileRevRecord Revision;
    bool Integrated = false;
    bool Related = false;
    bool Deleted = false;  // found only among the deleted files
    // The destination holds the source file where the user may not read: not to be looked at.
    bool Denied = false;
    std::uint32_t Value = 0;
  };
  // Type 0: walks the folder pair, queueing subfolder walks in front and file adds at the back;
  // may lower FirstChange to the first change the destination lacks.
  void WalkFolderPair(TMergeAction& action);
  // Types 4, 5 and 6: the file work one change item asks for, merged into the queued action
  // of the same file when there is one.
  void MergeAdd(TMergeAction& action);
  void MergeEdit(TMergeAction& action);
  void MergeDelete(TMergeAction& action);
  // Type 8, before it goes to the driver: counts the merged file changes of its revisions.
  void CheckDelete(TMergeAction& action);
  // Queues a type 12 action for every level of the target path's folders that the
  // destination lacks and nobody asked for yet; false when a root folder or a source level
  // cannot be read.
  bool PrepareTargetFolders(const VCM::CFilePath& sourcePath, const VCM::CFilePath& targetPath);
  // The destination file of an action, following the file's id or the destination's renames
  // when the action's target path does not lead to a related file; the target path then
  // becomes the path found.
  TTargetFile FindTargetFile(TMergeAction& action, const VDB::TFileRevRecord& source);
  // The integrations a destination file revision holds: the driver's for the file, the
  // revision itself, and what it and its older revisions in its stream integrated.
  void CollectIntegrations(CArray<VCM::TIntegration>& set, const VDB::TFileRevRecord& revision);
  // Whether the set, expanded through the integrations of the revisions it names, covers the
  // source revision (integrated), shares history with it (related), and the value of the
  // entry that matched.
  void IsIntegrated(const CArray<VCM::TIntegration>& set, const VDB::TFileRevRecord& source,
                    const VDB::TFileRevRecord& target, bool& integrated, bool& related,
                    std::uint32_t& value);

  // ---- file content (MergeFileContent.cpp) ----
  // Types 1 and 7, before they go to the driver: the content (and the base of an edit) with
  // their hashes; false when the action is dropped (its notice posted).
  bool AddFileContent(TMergeAction& action);
  bool EditFileContent(TMergeAction& action);
  // Applies the difference between revisions r - 1 and r onto the action's content (or onto
  // revision p without one) by the three-way text merge, into a private temporary file that
  // is gone once its read stream is open. False on a conflict or a failure (reported).
  bool TextMerge4Way(TMergeAction& action, const VDB::TFileRecord& file, const std::string& label,
                     std::uint32_t r, std::uint32_t p, std::unique_ptr<VFH::CReadStream>& merged,
                     VCM::CSHA1Hash::Digest& hash);
  // The folder the merge's temporary files go to: "merge-temp" below the server's data
  // folder, private to the server (mode 0700); made on first use.
  std::string GetTempFolder() const;

  // The queued add, edit or delete (types 1, 7, 8) of each destination file, so that later
  // items of the file extend it. The actions belong to the queues or to the driver.
  CMap<std::uint32_t, TMergeAction*>& GetPendingFiles() { return m_pendingFiles; }

  // ---- results ----
  std::uint32_t GetFirstChange() const { return m_firstChange; }
  std::uint32_t GetLastChange() const { return m_lastChange; }
  std::uint32_t GetFirstChangeFloor() const { return m_firstChangeFloor; }
  const CArray<std::uint32_t>& GetChangeNumbers() const { return m_changeNumbers; }
  const CArray<TXRefChange>& GetMergedChanges() const { return m_mergedChanges; }
  const CArray<VCM::CFilePath>& GetSourcePaths() const { return m_sourcePaths; }
  const CArray<VCM::CFilePath>& GetTargetPaths() const { return m_targetPaths; }
  // The pending actions; the count of pending work is their GetCount.
  CMergeQueues& GetQueues() { return m_queues; }
  // The connection whose permissions the handlers check.
  VSM::CConnection* GetConnection() const { return m_connection; }
  // Copies the destination stream's record (read by Init) into `stream` and returns it.
  const VDB::TStreamRecord& GetTargetStream(VDB::TStreamRecord& stream) const {
    stream = m_targetStream;
    return stream;
  }

 private:
  // The iterators the handlers read through, all on primary indexes and in the processor's
  // transaction.
  struct TIterators {
    TIterators(VSM::CRepository& repository, VDB::CTransaction* transaction);
    VDB::CIterator Folders;
    VDB::CIterator FolderRevisions;
    VDB::CIterator FolderPermissions;
    VDB::CIterator Files;
    VDB::CIterator FileRevisions;
    VDB::CIterator Streams;
  };

  bool InitChanges();
  bool InitIssues();
  // Whether one path of a folder pair lies within the other (reports E0226).
  bool HasNestedFolderPair();
  std::uint32_t SharedHistoryFloor();
  // The changes of the stream, in number order, within the range and chosen by the mode.
  std::vector<VDB::TChangeRecord> SelectedChanges(std::uint32_t streamId);
  // The destination of a change item's file or folder; empty when no folder pair takes it.
  VCM::CFilePath ItemDestination(const VDB::TChangeItemRecord& item);
  void ItemToAction(const VDB::TChangeRecord& change, const VDB::TChangeItemRecord& item,
                    const VCM::CFilePath& destination);
  void ItemToRollbackAction(const VDB::TChangeRecord& change, const VDB::TChangeItemRecord& item,
                            const VCM::CFilePath& destination);

  // The destination of a source path through the folder pairs (a later pair wins); empty
  // when no pair takes it or the filters reject it.
  VCM::CFilePath MapToTarget(const VCM::CFilePath& path) const;
  // The source-side revision an item action names: the source file at its path in the
  // current stream (with deleted ones for a delete), and whether that revision can be checked.
  std::uint32_t FindSourceRevision(const TMergeAction& action, bool includeDeleted,
                                   VDB::TFileRecord& file, VDB::TFileRevRecord& revision,
                                   bool& permitted);
  bool IsCheckable(const TMergeAction& action, VDB::TFileRevRecord& revision);
  // The entry an edit or delete records: the source revision's stream and file with the
  // action's revision.
  static VCM::TIntegration SourceEntry(const VDB::TFileRevRecord& source, std::uint32_t revision);
  void QueueEdit(TMergeAction& action, const VDB::TFileRevRecord& source, std::uint32_t revision,
                 const TTargetFile& target, bool fromAdd);
  // A queued action of the file, or null.
  TMergeAction* PendingFor(std::uint32_t fileId) const;
  // Empties the pending-file map once file work (types 1, 7, 8) leaves the queues.
  void ForgetPending(const TMergeAction* action);
  // One attempt of FindTargetFile at a path.
  void LookUpTarget(const VCM::CFilePath& path, const VDB::TFileRevRecord& source,
                    TTargetFile& found);
  // Another path under which the destination may hold the source file; empty when none.
  VCM::CFilePath OtherTargetPath(const VCM::CFilePath& path, std::uint32_t sourceFileId);
  // Posts one "no permission" notice (type 14) for the path in the stream: it names the path
  // when the user may read it there (the rights he lacks are elsewhere), else the deepest place
  // on the way he may read. Each place is named once per merge.
  void PostNoPermission(std::uint32_t streamId, const VCM::CFilePath& path, bool pathNamesFolder);
  // Whether the user may read the change item where the change made it and the places the
  // folder pairs give it in the destination; posts the notice when not.
  bool MayMergeItem(const VDB::TChangeRecord& change, const VDB::TChangeItemRecord& item,
                    const VCM::CFilePath& destination);
  // Reads a file revision; false when it does not exist.
  bool ReadFileRevision(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                        VDB::TFileRevRecord& record);
  // Counts the merged file changes of the revisions of the action's file when the current
  // stream holds the file's head itself.
  void RecordMergedRevisions(const VDB::TFileRecord& file, const CArray<std::uint32_t>& revisions);
  // Opens a revision of the file in the current source stream; null when it cannot be built.
  std::unique_ptr<VFH::CReadStream> OpenSourceRevision(const VDB::TFileRecord& file,
                                                       std::uint32_t revision,
                                                       VCM::CSHA1Hash::Digest& hash);
  // The source file of a content step (notices 13 and 14 when it cannot be read), with the
  // merged file changes of the action's revisions counted.
  bool FindContentSource(const TMergeAction& action, VDB::TFileRecord& file,
                         VDB::TFileRevRecord& source);
  // The gap walk of the content steps; false when the action is dropped.
  bool MergeRevisionGaps(TMergeAction& action, const VDB::TFileRecord& file);

  CReposView& m_view;
  VSM::CConnection* m_connection;
  VDB::CTransaction* m_transaction;
  std::uint32_t m_targetStreamId;
  CMergePathFilters m_filters;
  CMergeQueues m_queues;
  VDB::TStreamRecord m_sourceStream;
  VDB::TStreamRecord m_targetStream;
  std::unique_ptr<TIterators> m_iterators;
  CArray<VCM::CFilePath> m_sourcePaths;
  CArray<VCM::CFilePath> m_targetPaths;
  CArray<std::uint32_t> m_changeNumbers;
  CArray<std::uint32_t> m_postedChanges;
  CMap<std::uint32_t, TMergeAction*> m_pendingFiles;
  CArray<TXRefChange> m_mergedChanges;
  // The places the "no permission" notices named so far.
  std::set<std::string> m_deniedPlaces;
  std::uint32_t m_lastChangeNumber = 0;
  std::uint32_t m_firstChangeFloor = 0;
  std::uint32_t m_firstChange = 0;
  std::uint32_t m_lastChange = 0xFFFFFFFF;
};

}  // namespace KORVAN::VSO
