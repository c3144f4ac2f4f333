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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serverobjects/merge/CMergePathFilters.h"
#include "serverobjects/merge/CMergeQueues.h"
#include "serverobjects/merge/TMergeAction.h"
#include "vcm/CArray.h"
#include "vcm/CFilePath.h"
#include "vcm/CMap.h"
#include "vcm/TIntegration.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"

#include <wx/string.h>

namespace KORVAN::VDB {
class CTransaction;
struct TFileRevRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CConnection;
}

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

 private:
  struct TIterators;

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
  std::uint32_t m_lastChangeNumber = 0;
  std::uint32_t m_firstChangeFloor = 0;
  std::uint32_t m_firstChange = 0;
  std::uint32_t m_lastChange = 0xFFFFFFFF;
};

}  // namespace KORVAN::VSO
