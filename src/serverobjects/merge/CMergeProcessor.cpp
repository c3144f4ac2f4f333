/*
 * Works out what a merge into the target stream has to do and hands the work to a driver one
 * action at a time. The public settings such as Mode, CurrentStreamID and the change references
 * must be in place before Init, which loads the streams, fixes the range of changes and queues the
 * first list action. NextAction then works off list, change and item actions itself and returns
 * the folder and file actions to the driver. SelectedChanges and BuildChangeText rely on the range
 * that Init leaves in the members.
 */
#include "serverobjects/merge/CMergeProcessor.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "repository/CRepository.h"
#include "repository/CVisitedChanges.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO {

// ---- integration map ----

std::int32_t CIntegrationMap::IndexOf(std::uint32_t fileId, bool forInsertion) const {
  // Binary search, which needs the entries sorted by FileID. With the IDs 3, 8 and 12 and a search
  // for 10, middle 1 moves low to 2, middle 2 moves high to 2, and the loop ends. The answer is 2
  // for an insertion, the place before 12, and -1 otherwise.
  std::int32_t low = 0;
  std::int32_t high = m_entries.GetCount();
  while (low < high) {
    const std::int32_t middle = low + (high - low) / 2;
    const std::uint32_t id = m_entries[middle].FileID;
    if (id == fileId) return middle;
    if (id < fileId)
      low = middle + 1;
    else
      high = middle;
  }
  return forInsertion ? low : -1;
}

// The pointer leads into the map's own array, so it must not be kept across an Insert, which can
// move or replace entries. Null means that the file has no entry.
const CArray<VCM::TIntegration>* CIntegrationMap::Find(std::uint32_t fileId) const {
  const std::int32_t index = IndexOf(fileId);
  return index < 0 ? nullptr : &m_entries[index].Integrations;
}

// An entry with the same FileID is replaced as a whole and its integrations are not joined with
// the new ones. This keeps each ID single and the array sorted, as IndexOf needs.
void CIntegrationMap::Insert(TFileIntegrations entry) {
  const std::int32_t index = IndexOf(entry.FileID, true);
  if (index < m_entries.GetCount() && m_entries[index].FileID == entry.FileID) {
    m_entries[index] = std::move(entry);
    return;
  }
  // The array grows by an empty entry, and the later entries move up starting from the end, so
  // none is overwritten before it has been moved. Inserting 10 into 3, 8, 12 moves 12 to index 3
  // and puts 10 at index 2.
  m_entries.Add(TFileIntegrations{});
  for (std::int32_t i = m_entries.GetCount() - 1; i > index; --i)
    m_entries[i] = std::move(m_entries[i - 1]);
  m_entries[index] = std::move(entry);
}

// ---- processor ----

CMergeProcessor::TIterators::TIterators(VSM::CRepository& repository,
                                        VDB::CTransaction* transaction)
    : Folders(repository.GetFolderTable(), 0, transaction),
      FolderRevisions(repository.GetFolderRevTable(), 0, transaction),
      FolderPermissions(repository.GetFolderPermissionsTable(), 0, transaction),
      Files(repository.GetFileTable(), 0, transaction),
      FileRevisions(repository.GetFileRevTable(), 0, transaction),
      Streams(repository.GetStreamTable(), 0, transaction) {}

CMergeProcessor::CMergeProcessor(CReposView& view, VSM::CConnection* connection,
                                 std::uint32_t targetStreamId, VDB::CTransaction* transaction)
    : m_view(view),
      m_connection(connection),
      m_transaction(transaction),
      m_targetStreamId(targetStreamId) {}

CMergeProcessor::~CMergeProcessor() = default;

// The two path arrays are parallel: index i in both makes up one pair, so they must be filled
// together. Mode and CurrentStreamID are read at once, so both have to be set before this call for
// the walk to be queued for the right stream.
void CMergeProcessor::AddFolderPair(const VCM::CFilePath& sourcePath,
                                    const VCM::CFilePath& targetPath, std::uint32_t changeLimit,
                                    bool copy) {
  m_sourcePaths.Add(sourcePath);
  m_targetPaths.Add(targetPath);
  if (copy && (Mode == kAllChanges || Mode == kUpToChange)) {
    auto* walk =
        new TMergeAction(TMergeAction::kFolderPair, CurrentStreamID, sourcePath, targetPath);
    walk->Number = changeLimit;
    m_queues.PushFront(walk);
  }
}

bool CMergeProcessor::Init() {
  try {
    // The iterators are opened inside the try block, so a table that cannot be opened is reported
    // and makes Init answer false.
    m_iterators = std::make_unique<TIterators>(m_view.GetRepository(), m_transaction);
    // InitChanges needs the target record loaded here, because SharedHistoryFloor reads its base
    // streams.
    if (!m_view.GetRepository().FindStream(m_targetStreamId, m_targetStream)) {
      m_view.ReportEvent(VSM::Event::E0102);
      PostEnd();
      return false;
    }
    // Into a stream the user may not see nothing is merged, and nothing of it is looked at.
    if (!MaySeeStream(m_view, m_targetStream)) return false;
    switch (Mode) {
      case kAllChanges:
      case kUpToChange:
      case kListedChanges: return InitChanges();
      case kIssues: return InitIssues();
      default: return true;
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0104, exception.GetMessageText());
    return false;
  }
}

// Tests both directions, as a target inside the source and a source inside the target are both
// refused: "/A" into "/A/B" as well as "/A/B" into "/A". This matters only within one stream,
// where the merge would write into the tree it reads.
bool CMergeProcessor::HasNestedFolderPair() {
  for (std::int32_t i = 0; i < m_sourcePaths.GetCount(); ++i) {
    const VCM::CFilePath& source = m_sourcePaths[i];
    const VCM::CFilePath& target = m_targetPaths[i];
    if (source.StartsWith(target) || target.StartsWith(source)) {
      m_view.ReportEvent(VSM::Event::E0226, source.GetPath(true), target.GetPath(true),
                         m_sourceStream.Name);
      return true;
    }
  }
  return false;
}

// Answers the first change number that the two streams do not already share, or 0 when no limit
// follows from their ancestry. InitChanges takes the larger of this and the source's base change,
// so 0 changes nothing.
std::uint32_t CMergeProcessor::SharedHistoryFloor() {
  if (m_sourceStream.ChildStreams.Contains(m_targetStreamId)) {
    const CArray<std::uint32_t>& bases = m_targetStream.BaseStreams;
    for (std::int32_t k = 0; k < bases.GetCount(); ++k) {
      if (bases[k] != CurrentStreamID) continue;
      // For a direct child that branched off at change 120 the answer is 121.
      if (k == 0) return m_targetStream.BaseChangeRefNo + 1;
      // Beneath a grandchild the history is shared up to where the stream below the source
      // on the destination's base chain branched off.
      VDB::TStreamRecord between;
      // If the target's bases are 5 and 2 and the source is 2, k is 1 and stream 5 is looked up.
      // With 80 as its base change the answer is 81, whatever the target's own base change is.
      if (m_view.GetRepository().FindStream(bases[k - 1], between))
        return between.BaseChangeRefNo + 1;
      return 0;
    }
    return 0;
  }
  // In the opposite direction the source branched off from the target, so the source's own base
  // change marks the end of the shared history.
  if (m_sourceStream.BaseStreams.Contains(m_targetStreamId))
    return m_sourceStream.BaseChangeRefNo + 1;
  return 0;
}

bool CMergeProcessor::InitChanges() {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    if (!repository.FindStream(CurrentStreamID, m_sourceStream)) {
      m_view.ReportEvent(VSM::Event::E0103);
      PostEnd();
      return false;
    }
    if (!MaySeeStream(m_view, m_sourceStream)) return false;
    // Only a merge within one stream can read and write the same tree, and a rollback is exempt
    // from the test.
    if (!Rollback && CurrentStreamID == m_targetStreamId && HasNestedFolderPair()) {
      PostEnd();
      return false;
    }
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                           m_transaction);
    switch (Mode) {
      case kAllChanges:
        m_firstChange = m_sourceStream.BaseChangeRefNo;
        m_lastChange = m_sourceStream.LastChangeRefNo;
        break;
      case kUpToChange: {
        VDB::TChangeRecord change;
        change.ChangeID = ChangeRef;
        // A change of a stream the user may not see is not there for him.
        if (!changes.GetEqual(change) || IsHiddenStream(m_view, change.StreamID)) {
          m_view.ReportEvent(VSM::Event::E0191, ChangeRef);
          PostEnd();
          return false;
        }
        m_firstChange = m_sourceStream.BaseChangeRefNo;
        // Both bounds take the number of the chosen change, and SelectedChanges tests against each
        // of them.
        m_lastChangeNumber = m_lastChange = change.RefNo;
        break;
      }
      default:
        // The bounds start as an empty range, and each change found widens it. With 200 as the
        // last change and 150 and 170 listed, the range goes from 201..0 to 150..170. If none is
        // found it stays empty.
        m_lastChange = 0;
        m_firstChange = m_sourceStream.LastChangeRefNo + 1;
        for (std::int32_t i = 0; i < ChangeRefs.GetCount(); ++i) {
          VDB::TChangeRecord change;
          change.ChangeID = ChangeRefs[i];
          if (!changes.GetEqual(change) || IsHiddenStream(m_view, change.StreamID)) {
            // One missing change does not end the merge: it is posted and the others go on. In
            // kUpToChange the single change is the upper bound, so there its absence ends
            // everything.
            m_queues.PostChangeNotFound(ChangeRefs[i]);
            continue;
          }
          m_changeNumbers.Add(change.RefNo);
          m_firstChange = std::min(m_firstChange, change.RefNo);
          m_lastChange = std::max(m_lastChange, change.RefNo);
        }
        break;
    }
    // The floor is applied only where the range was derived. Changes listed one by one are taken
    // even when they lie below it.
    if (Mode == kAllChanges || Mode == kUpToChange) {
      m_firstChangeFloor = SharedHistoryFloor();
      m_firstChange = std::max(m_firstChange, m_firstChangeFloor);
    }
    auto* list = new TMergeAction(TMergeAction::kChangeList);
    // The action carries its stream because NextAction goes by this ID to make sure the matching
    // source record is loaded.
    list->StreamID = CurrentStreamID;
    m_queues.PushFront(list);
    return true;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0262, exception.GetMessageText());
    return false;
  }
}

// No source stream is loaded here, unlike in InitChanges; NextAction loads one when an action that
// names a stream comes up.
bool CMergeProcessor::InitIssues() {
  try {
    // The whole tree is the one folder pair of an issue merge.
    m_sourcePaths.Add(VCM::CFilePath());
    m_targetPaths.Add(VCM::CFilePath());
    m_queues.PushFront(new TMergeAction(TMergeAction::kIssueList));
    return true;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0261, exception.GetMessageText());
    return false;
  }
}

// Loops until an action is for the driver. Actions worked off here are deleted at the end of their
// round, while release() passes the ownership of a returned one to the caller. Null means that the
// queues are empty or that the stream of an action could not be loaded.
TMergeAction* CMergeProcessor::NextAction() {
  for (;;) {
    std::unique_ptr<TMergeAction> action(m_queues.TakeNext());
    if (!action) return nullptr;
    // The pending-file map may still name the action; it must not once the action has left
    // the queues (the driver deletes what it is given).
    ForgetPending(action.get());
    const std::uint32_t streamId = action->StreamID;
    // An ID of 0 keeps the current stream. The record's own ID is compared too, since
    // CurrentStreamID may already be right while m_sourceStream still holds another stream or
    // none.
    if (streamId != 0 && (streamId != CurrentStreamID || m_sourceStream.ID != streamId)) {
      CurrentStreamID = streamId;
      if (!m_view.GetRepository().FindStream(streamId, m_sourceStream)) {
        m_view.ReportEvent(VSM::Event::E0263, std::to_string(streamId));
        PostEnd();
        return nullptr;
      }
    }
    switch (action->Type) {
      case TMergeAction::kFolderPair: WalkFolderPair(*action); return action.release();
      case TMergeAction::kAddFile:
        // When the content step answers false the action is dropped and the loop takes the next
        // one, so the driver never sees it. Edits work the same way, whereas a delete is returned
        // whatever CheckDelete finds.
        if (AddFileContent(*action)) return action.release();
        break;
      case TMergeAction::kEditFile:
        if (EditFileContent(*action)) return action.release();
        break;
      case TMergeAction::kChangeList: ListChanges(); break;
      case TMergeAction::kChange: MergeChange(*action); break;
      case TMergeAction::kItemAdd: MergeAdd(*action); break;
      case TMergeAction::kItemEdit: MergeEdit(*action); break;
      case TMergeAction::kItemDelete: MergeDelete(*action); break;
      case TMergeAction::kIssueList: ListIssues(); break;
      case TMergeAction::kIssue: IssueChanges(*action); break;
      case TMergeAction::kDeleteFile: CheckDelete(*action); return action.release();
      default: return action.release();
    }
  }
}

// The pointer is only borrowed: the action still belongs to the queues and must not be deleted by
// the caller.
TMergeAction* CMergeProcessor::PendingFor(std::uint32_t fileId) const {
  TMergeAction* pending = nullptr;
  return m_pendingFiles.Lookup(fileId, pending) ? pending : nullptr;
}

void CMergeProcessor::ForgetPending(const TMergeAction* action) {
  // File work of types 1, 7 and 8 reaches the front only after every item action queued
  // before it has run, and none is queued later: from then on the map is not consulted, and
  // it must not keep naming actions that the driver deletes.
  if (action->Type == TMergeAction::kAddFile || action->Type == TMergeAction::kEditFile ||
      action->Type == TMergeAction::kDeleteFile)
    m_pendingFiles.RemoveAll();
}

// Dropping the iterators here, and not first in the destructor, lets a failure be reported as an
// event instead of leaving as an exception.
void CMergeProcessor::Close() {
  try {
    m_iterators.reset();
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0105, exception.GetMessageText());
  }
}

// Walks the changes of one stream and keeps those that fit the mode. The bounds must have been set
// by InitChanges before.
std::vector<VDB::TChangeRecord> CMergeProcessor::SelectedChanges(std::uint32_t streamId) {
  VDB::CIterator changes(m_view.GetRepository().GetChangeTable(),
                         VDB::CChangeTable::kIndexStreamRefNo, m_transaction);
  VDB::TChangeRecord change;
  change.StreamID = streamId;
  changes.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
  std::vector<VDB::TChangeRecord> selected;
  for (bool more = changes.GetFirst(change); more; more = changes.GetNext(change)) {
    if (change.RefNo < m_firstChange || change.RefNo > m_lastChange) continue;
    if (Mode == kUpToChange && change.RefNo > m_lastChangeNumber) continue;
    // The range only encloses the listed changes. With 150 and 170 listed, 160 lies inside it and
    // is dropped here.
    if (Mode == kListedChanges && !m_changeNumbers.Contains(change.RefNo)) continue;
    selected.push_back(change);
  }
  return selected;
}

void CMergeProcessor::BuildChangeText(std::string& text, std::uint32_t streamId) {
  VSM::CRepository& repository = m_view.GetRepository();
  // Changes already in the target are left out only in the two range modes. Listed changes are
  // described even if the target has them.
  const bool skipPresent = Mode == kAllChanges || Mode == kUpToChange;
  if (skipPresent && m_targetStream.ID != m_targetStreamId)
    repository.FindStream(m_targetStreamId, m_targetStream);
  // What the changes of a stream the user may not see say, or those of changes none of whose
  // items he may read, is not his to know.
  if (IsHiddenStream(m_view, streamId)) return;
  VDB::CIterator streams(repository.GetStreamTable(), 0, m_transaction);
  for (const VDB::TChangeRecord& change : SelectedChanges(streamId)) {
    if (!MayReadSomeItem(m_view, change)) continue;
    if (skipPresent) {
      bool partial = false;
      // A fresh set for each change, so that what was visited for one does not cut short the
      // search for the next.
      CVisitedChanges visited;
      if (m_view.IsChangeInStreamEx(change, m_targetStream, partial, streams, visited,
                                    m_transaction, true, true))
        continue;
    }
    // Every description ends with a line break and a further one precedes the next, which leaves
    // an empty line between them: "A" and "B" give A, an empty line, then B. The rollback heading
    // is written only while the text is empty, so it appears at most once and not at all when the
    // caller passes text in.
    if (!text.empty())
      text += "\r\n";
    else if (Rollback)
      text = "Rollback '" + change.ChangeID + "': ";
    text += change.Description;
    text += "\r\n";
  }
}

// Counts one merged file revision for its change. The first revision of a change creates the entry
// with a count of 1, and each later one raises it, so three revisions of a change with five files
// leave 3 beside a total of 5.
void CMergeProcessor::RecordMergedChange(const VDB::TFileRevRecord& revision) {
  try {
    for (std::int32_t i = 0; i < m_mergedChanges.GetCount(); ++i) {
      if (m_mergedChanges[i].Number == revision.ChangeRef) {
        ++m_mergedChanges[i].MergedFiles;
        return;
      }
    }
    VDB::CIterator changes(m_view.GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexRefNo,
                           m_transaction);
    VDB::TChangeRecord change;
    change.RefNo = revision.ChangeRef;
    if (!changes.GetEqual(change)) return;
    std::uint32_t fileCount = 0;
    // A change without a known file count gets no entry, because the merged files could not be set
    // against a total.
    if (!change.Props.GetUInt32(kPropFileCount, fileCount) || fileCount == 0) return;
    m_mergedChanges.Add(
        TXRefChange{change.ChangeID, change.ID, change.RefNo, change.StreamID, fileCount, 1});
  } catch (const EBaseException& exception) {
    // A failure is reported but not passed on, so the bookkeeping does not interrupt the caller.
    m_view.ReportEvent(VSM::Event::E0256, exception.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
