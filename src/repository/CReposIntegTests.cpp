// The integrity checker's frame: the report lines, the run order, opening and closing the
// tables, and the stream checks that fill StreamMap for every later step.

#include "repository/CReposIntegTests.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "repository/ReposIntegMessages.h"
#include "repository/ReposIntegShared.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "tdb/EDatabaseError.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VDB {

namespace {

// Attachment data is stored compressed and read raw.
constexpr VFH::StreamFlags kAttachmentMode =
    VFH::StreamFlag::kRawAccess | VFH::StreamFlag::kCompressed;

// A stream without a parent names 0 or this id as its parent.
constexpr std::uint32_t kNoParent = 0xFFFFFFFF;

// Writes by length, so a percent sign in a name is not taken as a format and a zero byte does not
// cut the line short.
void WriteToStdout(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// Binds the tables to the repository but opens none of them; OpenTables does that at the start of
// Run. The server database may be null and is used only as a first source of file types.
CReposIntegTests::CReposIntegTests(CDatabase& repository, CDatabase* server)
    : m_repository(repository),
      m_server(server),
      m_issues(repository),
      m_issueActions(repository),
      m_issueFields(repository),
      m_issueFiles(repository),
      m_issueFileData(repository),
      m_taskFiles(repository),
      m_taskFileData(repository),
      m_files(repository),
      m_fileRevisions(repository),
      m_folders(repository),
      m_folderRevisions(repository),
      m_changes(repository),
      m_changeItems(repository),
      m_localChanges(repository),
      m_localChangeItems(repository),
      m_streams(repository),
      m_revisions(repository),
      m_reverseDeltas(repository),
      m_forwardDeltas(repository),
      m_wsChanges(repository),
      m_wsChangeItems(repository),
      m_clientIdentities(repository),
      m_sharedFolders(repository),
      m_mergeRules(repository),
      m_mergeRuleChanges(repository),
      m_projectItems(repository),
      m_projectItemHistory(repository) {}

// The iterators go first (member order), then the transaction, whose destruction discards
// unfinished repairs quietly, then the tables.
CReposIntegTests::~CReposIntegTests() = default;

// ---- report lines ---------------------------------------------------------------------------

void CReposIntegTests::Info(const std::string& line) { WriteLine(line, false); }

// The count goes up whatever the output mode is, so a run whose lines are dropped still tells how
// many errors it found.
void CReposIntegTests::Error(const std::string& line) {
  WriteLine(line, true);
  ++ErrorCount;
}

// Collected lines end in CR LF, printed ones in LF. In any mode other than these two the line is
// dropped.
void CReposIntegTests::WriteLine(const std::string& line, bool error) {
  const std::string text = error ? IntegMessage::kErrorPrefix + line : line;
  if (OutputMode == kOutputCollect) {
    ReportText += text;
    ReportText += "\r\n";
  } else if (OutputMode == kOutputStdout) {
    WriteToStdout(text + "\n");
  }
}

// Two classes share this name, one of this namespace and one of TDB, and both have to be tested.
// ReportUnreadable and Links use the answer to tell a failing database, which ends the step, from
// a damaged record, which does not.
bool CReposIntegTests::IsDatabaseError(const EBaseException& error) {
  return dynamic_cast<const EDatabaseError*>(&error) != nullptr ||
         dynamic_cast<const TDB::EDatabaseError*>(&error) != nullptr;
}

// These are timeouts, lock conflicts, deadlocks and an unreachable back end: conditions of the
// moment that say nothing about whether the stored data is damaged.
bool CReposIntegTests::IsUnavailableError(const EBaseException& error) {
  return dynamic_cast<const ETimoutError*>(&error) != nullptr ||
         dynamic_cast<const EBackEndUnavailable*>(&error) != nullptr ||
         dynamic_cast<const TDB::ELockTimeout*>(&error) != nullptr ||
         dynamic_cast<const TDB::EDeadlock*>(&error) != nullptr ||
         dynamic_cast<const TDB::ELockConflict*>(&error) != nullptr;
}

const char* CReposIntegTests::IntegMessageUnreadable() { return IntegMessage::kUnreadableRecord; }

std::string CReposIntegTests::DescribeFolderRevision(const TFolderRevRecord& revision) const {
  std::string text;
  return VCM::Printf(text, IntegMessage::kFolderRevisionKey, static_cast<int>(revision.ID),
                     static_cast<int>(revision.Stream), GetStreamName(revision.Stream),
                     static_cast<int>(revision.Revision));
}

// Call this only from inside a catch block: the bare throw passes on the exception being handled,
// and with none in flight it would end the program. A database error goes on to an outer handler,
// in the end the one in Run; anything else becomes one report line, and the caller's walk
// continues.
void CReposIntegTests::ReportUnreadable(const EBaseException& error, const std::string& record) {
  if (IsDatabaseError(error)) throw;
  ErrorF(IntegMessage::kUnreadableRecord, record, error.GetMessageText());
}

std::string CReposIntegTests::DescribeRevision(const TFileRevRecord& revision) const {
  std::string text;
  return VCM::Printf(text, IntegMessage::kRevisionKey, static_cast<int>(revision.ID),
                     static_cast<int>(revision.StreamID), GetStreamName(revision.StreamID),
                     static_cast<int>(revision.Revision));
}

// ---- run ------------------------------------------------------------------------------------

void CReposIntegTests::Run() {
  // The order of the steps matters. TestStreams fills StreamMap and LostStreams, which the file
  // and folder checks consult. TestFolders fills FolderSet, TestReferenced takes out of FolderSet
  // and FileSet what it reaches from the stream roots, and the two orphan steps treat what is left
  // as orphaned. Moving an orphan step before TestReferenced would make everything look orphaned.
  try {
    Info(IntegMessage::kBanner);
    Info(std::string(IntegMessage::kRuleLength, '='));
    OpenTables();
    TestStreams();
    LoadMIMEConfig();
    if (CheckRevisionHashes) TestRevisionHashes();
    // Steps on optional tables run only when OpenTables found the tables they read; otherwise they
    // are left out without a line.
    if (m_issueActions.IsOpen() && m_issueFields.IsOpen()) TestIssueActions();
    if (CheckIssueFiles && m_issues.IsOpen() && m_issueFileData.IsOpen()) TestIssueFiles();
    if (m_taskFileData.IsOpen()) TestTaskFiles();
    if (CheckChangeItems) TestChangeItems();
    TestFiles();
    TestFileRevisions();
    TestFolders();
    TestFolderRevisions();
    TestReferenced();
    TestOrphanedFiles();
    TestOrphanedFolders();
    if (m_wsChanges.IsOpen() && m_wsChangeItems.IsOpen()) TestWSChanges();
    if (m_sharedFolders.IsOpen()) TestSharedFolders();
    if (m_mergeRuleChanges.IsOpen()) TestMergeRules();
    if (m_projectItems.IsOpen() && m_projectItemHistory.IsOpen()) TestStreamData();
    // The commit comes before the closing line, so a commit that fails lands in the handler and
    // the report does not claim completion.
    CloseTables(true);
    Info("");
    InfoF(IntegMessage::kCompleted, ErrorCount);
  } catch (const EBaseException& e) {
    // An exception that no step handles ends the whole run: the steps after it are skipped, and
    // closing without commit discards the repairs made so far.
    ErrorF(IntegMessage::kHandledException, e.GetMessageText());
    CloseTables(false);
  }
}

// ---- tables ---------------------------------------------------------------------------------

template <typename Table>
bool CReposIntegTests::OpenIfExists(Table& table, const char* name, CTransaction* transaction) {
  // The existence test goes through a temporary peer, before the table itself is touched. A false
  // result leaves the table closed, which later steps notice through IsOpen.
  std::unique_ptr<CTablePeer> peer(table.GetDatabase().CreateTablePeer(table));
  // A string_view must not be built from a null pointer, so a null name becomes an empty view.
  const std::string_view stored = name != nullptr ? std::string_view(name) : std::string_view();
  if (peer == nullptr || !peer->Exists(transaction, stored)) return false;
  return table.Open(stored, transaction);
}

template <typename Table>
bool CReposIntegTests::OpenIfExists(Table& table, const char* name) {
  return OpenIfExists(table, name, m_transaction.get());
}

void CReposIntegTests::OpenTables() {
  // Only a repair run has a transaction. In a check run m_transaction stays null, which is why
  // later steps derive their lock flag from it and pass m_transaction.get() on without testing it.
  CTransaction* const transaction = Repair ? (m_transaction = std::make_unique<CTransaction>(
                                                  m_repository, CTransaction::kDefaultTimeoutMs))
                                                 .get()
                                           : nullptr;

  // The tables every step walks; read with the back end's record cache on the primary key.
  // Files and folders keep the ids they are added with: a record made again from what
  // survives of it takes its old id, which the listings and the history name.
  m_files.Open({}, nullptr, true);
  m_fileRevisions.Open();
  m_folders.Open({}, nullptr, true);
  m_folderRevisions.Open();
  // The casts give the list a single element type, as the four tables are of different classes. A
  // table without a peer is left at its default cache mode.
  for (CTable* table : {static_cast<CTable*>(&m_files), static_cast<CTable*>(&m_fileRevisions),
                        static_cast<CTable*>(&m_folders), static_cast<CTable*>(&m_folderRevisions)})
    if (table->GetPeer() != nullptr) table->GetPeer()->SetCacheMode(1);
  m_changes.Open();
  m_changeItems.Open();

  // Tables that older or smaller repositories lack: opened only where they exist, so the
  // check creates nothing.
  OpenIfExists(m_issues);
  OpenIfExists(m_issueActions);
  OpenIfExists(m_issueFields);
  OpenIfExists(m_issueFiles);
  // Issue attachments and task attachments are walked by the same index of the same table class,
  // so the task table has to be told apart by an explicit name.
  OpenIfExists(m_taskFiles, "task_files");
  OpenIfExists(m_issueFileData, "issfiledata");
  OpenIfExists(m_taskFileData, "taskfiledata");
  OpenIfExists(m_localChanges, "lchanges");
  OpenIfExists(m_localChangeItems, "lcitems");
  m_streams.Open({}, transaction);
  m_revisions.Open("revision", transaction);
  m_reverseDeltas.Open("revdelta", transaction);
  OpenIfExists(m_forwardDeltas, "fwddelta");

  // The iterators get the same transaction as the repairs, so what is updated or deleted through
  // them is committed or discarded as one with the rest in CloseTables.
  m_fileIterator.Open(&m_files, CFileTable::kIndexID, transaction);
  m_fileRevisionIterator.Open(&m_fileRevisions, 0, transaction);
  m_folderIterator.Open(&m_folders, 0, transaction);
  m_folderRevisionIterator.Open(&m_folderRevisions, 0, transaction);
  m_changeIterator.Open(&m_changes, CChangeTable::kIndexRefNo, transaction);
  m_changeItemIterator.Open(&m_changeItems, CChangeItemTable::kIndexChangeItem, transaction);
  m_streamIterator.Open(&m_streams, CStreamTable::kIndexID, transaction);
  // An iterator over an optional table is opened only with its table. Run checks the table before
  // the step that would use it.
  if (m_issues.IsOpen()) m_issueIterator.Open(&m_issues, CIssueTable::kIndexID, transaction);
  if (m_issueActions.IsOpen())
    m_issueActionIterator.Open(&m_issueActions, CIssueActionTable::kIndexID, transaction);
  if (m_issueFields.IsOpen())
    m_issueFieldIterator.Open(&m_issueFields, CIssueFieldTable::kIndexID, transaction);
  if (m_issueFiles.IsOpen())
    m_issueFileIterator.Open(&m_issueFiles, CIssueFileTable::kIndexIssueIDID, transaction);
  if (m_taskFiles.IsOpen())
    m_taskFileIterator.Open(&m_taskFiles, CIssueFileTable::kIndexIssueIDID, transaction);
  if (m_localChanges.IsOpen())
    m_localChangeIterator.Open(&m_localChanges, CChangeTable::kIndexRefNo, transaction);
  if (m_localChangeItems.IsOpen())
    m_localChangeItemIterator.Open(&m_localChangeItems, CChangeItemTable::kIndexChangeItem,
                                   transaction);

  OpenIfExists(m_wsChanges);
  OpenIfExists(m_wsChangeItems);
  OpenIfExists(m_clientIdentities);
  OpenIfExists(m_sharedFolders);
  OpenIfExists(m_mergeRules);
  OpenIfExists(m_mergeRuleChanges);
  OpenIfExists(m_projectItems);
  OpenIfExists(m_projectItemHistory);
}

// Closes in the order iterators, transaction, tables, so that nothing still reads a table that is
// closed. It can run twice in one run: when the commit throws, the handler in Run calls it again
// with false. It also closes iterators and tables that were not opened, because optional tables
// may be absent and a run may fail halfway through OpenTables.
void CReposIntegTests::CloseTables(bool commit) {
  for (CIterator* iterator :
       {&m_fileIterator, &m_fileRevisionIterator, &m_folderIterator, &m_folderRevisionIterator,
        &m_changeIterator, &m_changeItemIterator, &m_streamIterator, &m_issueIterator,
        &m_issueActionIterator, &m_issueFieldIterator, &m_issueFileIterator, &m_taskFileIterator,
        &m_localChangeIterator, &m_localChangeItemIterator})
    iterator->Close();

  if (m_transaction != nullptr) {
    // A commit that throws keeps the transaction; the caller's handler closes again without
    // commit, which discards it. After a failed rewrite of stored data a file may be half
    // rewritten, so no repair of the run is kept.
    if (commit && !m_repairFailed)
      m_transaction->Commit();
    else
      m_transaction->Abort();
    // With the pointer cleared, a further call skips this block and goes straight on to the
    // tables.
    m_transaction.reset();
  }

  for (CTable* table : std::initializer_list<CTable*>{
           &m_issues,           &m_issueActions,     &m_issueFields,       &m_issueFiles,
           &m_issueFileData,    &m_taskFiles,        &m_taskFileData,      &m_files,
           &m_fileRevisions,    &m_folders,          &m_folderRevisions,   &m_changes,
           &m_changeItems,      &m_localChanges,     &m_localChangeItems,  &m_streams,
           &m_revisions,        &m_reverseDeltas,    &m_forwardDeltas,     &m_wsChanges,
           &m_wsChangeItems,    &m_clientIdentities, &m_sharedFolders,     &m_mergeRules,
           &m_mergeRuleChanges, &m_projectItems,     &m_projectItemHistory})
    table->Close();
}

// Looks in StreamMap first and then in the table, which is how stream folders are found, as the
// map does not hold them. An unknown id gives a record with ID 0, so callers test that. The result
// may refer to m_scratchStream, which the next call overwrites: do not keep two results at once.
// The table look-up also moves m_streamIterator, which would disturb a walk over it.
const TStreamRecord& CReposIntegTests::GetStream(std::uint32_t id) {
  if (const TStreamRecord* stream = StreamMap.Find(id)) return *stream;
  m_scratchStream = TStreamRecord();
  m_scratchStream.ID = id;
  if (!m_streamIterator.GetEqual(m_scratchStream)) m_scratchStream.ID = 0;
  return m_scratchStream;
}

// Chooses the open mode for a full text from its option bits. Bit 0x100 is tested first and wins:
// options 0x180 give kPreparePeer with raw access, 0x80 alone gives raw access, and with neither
// bit the data is opened raw and compressed.
VFH::StreamFlags CReposIntegTests::FullTextMode(std::uint32_t options) {
  if ((options & 0x100) != 0) return VFH::StreamFlag::kPreparePeer | VFH::StreamFlag::kRawAccess;
  if ((options & 0x80) != 0) return VFH::StreamFlag::kRawAccess;
  return VFH::StreamFlag::kRawAccess | VFH::StreamFlag::kCompressed;
}

// ---- stream checks --------------------------------------------------------------------------

bool CReposIntegTests::ReReadForUpdate(CIterator& writer, TStreamRecord& stream) {
  // Read into a separate record, so that the caller's copy is still intact for its error message
  // when the stream has gone. On success the caller holds the locked, current record and must
  // apply its change to that, as an older copy would overwrite newer fields.
  TStreamRecord current;
  current.ID = stream.ID;
  if (!writer.GetEqual(current, true)) return false;
  stream = current;
  return true;
}

// Puts the walk's iterator back on the stream after an update through another iterator, so that
// the walk continues behind it. The look-up fills a throwaway record and leaves the caller's
// stream alone.
void CReposIntegTests::Reposition(const TStreamRecord& stream) {
  TStreamRecord at;
  at.ID = stream.ID;
  m_streamIterator.GetEqual(at, false, true);
}

// Finds stream ids that changes still name but that have no stream record. With changes of streams
// 3, 3, 5, 5, 5 and no record for 5, the first look-up finds 3 and seeks on to 4, which lands on
// the first change of 5; the three changes there are counted and 5 goes into LostStreams.
void CReposIntegTests::FindLostStreams() {
  LostStreams.clear();
  CTransaction* const transaction = m_transaction.get();
  CIterator changes(&m_changes, CChangeTable::kIndexStreamRefNo, transaction);
  CIterator streams(&m_streams, CStreamTable::kIndexID, transaction);
  // One look-up per stream the changes name: the changes of a stream that has its record are
  // stepped over whole, those of one that has none are counted.
  TChangeRecord change;
  // The default record is the lowest key, so this seek lands on the first change in stream order.
  for (bool found = changes.GetEqual(change, false, true); found;) {
    const std::uint32_t id = change.StreamID;
    TStreamRecord stream;
    stream.ID = id;
    if (streams.GetEqual(stream)) {
      // Adding one to the highest id would wrap to 0 and start the walk over without end.
      if (id == UINT32_MAX) break;
      // A fresh record resets the other key field as well, so the seek lands on the first change
      // of the next stream and not somewhere inside it.
      change = TChangeRecord();
      change.StreamID = id + 1;
      found = changes.GetEqual(change, false, true);
      continue;
    }
    std::int32_t count = 0;
    // The first change of the lost stream is already in hand, hence the test at the end. When the
    // loop stops, change holds the first change of the next stream, and the outer loop goes on
    // without a seek.
    do {
      ++count;
      found = changes.GetNext(change);
    } while (found && change.StreamID == id);
    // Later repairs look here before they drop a reference: an entry naming a lost stream is
    // reported but kept, because changes of that stream still exist.
    LostStreams.insert(id);
    ErrorF(IntegMessage::kStreamLost, static_cast<int>(id), count);
  }
}

// Walks all streams once, checking parent, first change, children and bases, and puts every stream
// that is not a folder into StreamMap. Each repair follows the same three steps: read the record
// again under lock, write it through writer, and set the walk's iterator back with Reposition.
void CReposIntegTests::TestStreams() {
  Info(IntegMessage::kCheckingStreams);
  CTransaction* const transaction = m_transaction.get();
  // Look-ups and updates use iterators of their own, so that they do not move the one that carries
  // the walk.
  CIterator writer(&m_streams, CStreamTable::kIndexID, transaction);
  CIterator parents(&m_streams, CStreamTable::kIndexID, transaction);
  // Must come before the walk, as the check of child streams asks LostStreams whether an entry may
  // be removed.
  FindLostStreams();

  TStreamRecord stream;
  const auto describe = [](const TStreamRecord& s) {
    std::string text;
    return VCM::Printf(text, IntegMessage::kStreamKey, static_cast<int>(s.ID));
  };
  for (bool more = WalkNext(m_streamIterator, stream, true, false, describe); more;
       more = WalkNext(m_streamIterator, stream, false, false, describe)) {
    // The parent must be a stream folder other than the stream itself.
    if (stream.ParentID != 0 && stream.ParentID != kNoParent) {
      TStreamRecord parent;
      parent.ID = stream.ParentID;
      const bool found = parents.GetEqual(parent);
      if (!found || !parent.IsFolder || parent.ID == stream.ID) {
        // Kept for the message: the repair below reads the stream again and sets its parent to 0.
        const std::uint32_t parentId = stream.ParentID;
        if (Repair && ReReadForUpdate(writer, stream)) {
          stream.ParentID = 0;
          writer.Update(stream);
          Reposition(stream);
          InfoF(found ? IntegMessage::kStreamInvalidParentFixed
                      : IntegMessage::kStreamMissingParentFixed,
                stream.ID, parentId);
        } else {
          ErrorF(found ? IntegMessage::kStreamInvalidParent : IntegMessage::kStreamMissingParent,
                 stream.ID, parentId);
        }
      }
    }
    // Stream folders end here and stay out of StreamMap. A file or folder record that lists a
    // stream folder as one of its streams therefore counts as having an invalid entry.
    if (stream.IsFolder) continue;

    // The stream's first change (lowest RefNo) must be the change that created it.
    if (stream.BaseChangeRefNo != 0) {
      CIterator changes(&m_changes, CChangeTable::kIndexStreamRefNo, transaction);
      TChangeRecord first;
      first.StreamID = stream.ID;
      // Only the first key part, the stream, is compared, so GetFirst yields this stream's change
      // with the lowest RefNo and cannot run into another stream's changes.
      changes.SetKeyFilter(first, 1, KeyFilterMode::Prefix);
      const bool found = changes.GetFirst(first);
      if (!found || first.RefNo != stream.GetCreateChangeRefNo()) {
        // Without a change there is no number to put in, so this is reported even in repair mode.
        if (!found || !Repair) {
          ErrorF(IntegMessage::kStreamInvalidInitialChange, stream.ID);
        } else if (ReReadForUpdate(writer, stream)) {
          stream.SetCreateChangeRefNo(first.RefNo);
          writer.Update(stream);
          Reposition(stream);
          InfoF(IntegMessage::kStreamInvalidInitialChangeFixed, stream.ID);
        }
      }
    }

    // Every child must exist. A removed entry lets the next one move into its place, which is
    // checked in turn, so that runs of invalid entries all go.
    for (std::int32_t i = 0; i < stream.ChildStreams.GetCount();) {
      // Copied because the re-read and the removal below change the list that the value comes
      // from.
      const std::uint32_t childId = stream.ChildStreams[i];
      TStreamRecord child;
      child.ID = childId;
      if (writer.GetEqual(child)) {
        ++i;
      } else if (!Repair || LostStreams.count(childId) != 0) {
        ErrorF(IntegMessage::kStreamInvalidChild, stream.ID, childId);
        ++i;
      } else if (ReReadForUpdate(writer, stream) && i < stream.ChildStreams.GetCount() &&
                 stream.ChildStreams[i] == childId) {
        stream.ChildStreams.RemoveAt(i);
        writer.Update(stream);
        Reposition(stream);
        InfoF(IntegMessage::kStreamInvalidChildFixed, stream.ID, childId);
      } else {
        ErrorF(IntegMessage::kStreamInvalidChildUnfixed, stream.ID, childId);
        ++i;
      }
    }

    // Base streams are reported, never repaired.
    for (std::int32_t i = 0; i < stream.BaseStreams.GetCount(); ++i) {
      TStreamRecord base;
      base.ID = stream.BaseStreams[i];
      if (!writer.GetEqual(base)) ErrorF(IntegMessage::kStreamInvalidBase, stream.ID, base.ID);
    }

    // Stored last, so that the map holds the record as repaired. Later steps read streams from
    // here and not from the table.
    StreamMap.SetAt(stream.ID, stream);
  }
}

// ---- file types -----------------------------------------------------------------------------

void CReposIntegTests::LoadMIMETypes(CDatabase& database, CTransaction* transaction) {
  // Loads one database's types into MIMETypes, where a later type of the same key replaces an
  // earlier one. A database without the table adds nothing.
  CMIMETable table(database);
  if (!OpenIfExists(table, nullptr, transaction)) return;
  CIterator types(&table, CMIMETable::kIndexType);
  TMIMERecord type;
  for (bool more = types.GetFirst(type); more; more = types.GetNext(type))
    MIMETypes.SetAt(type.Type, type);
}

void CReposIntegTests::LoadMIMEConfig() {
  // A map that already has entries is kept, so types are not loaded a second time.
  if (!MIMETypes.IsEmpty()) return;
  try {
    // The server's types first: a repository type of the same name replaces one.
    if (m_server != nullptr) LoadMIMETypes(*m_server, nullptr);
    LoadMIMETypes(m_repository, m_transaction.get());
  } catch (const EBaseException& e) {
    // A failure here does not end the run; the checks go on with whatever types were loaded before
    // it.
    ErrorF(IntegMessage::kMIMEConfigFailed, e.GetMessageText());
  }
}

// ---- revision hashes ------------------------------------------------------------------------

void CReposIntegTests::TestRevisionHashes() {
  const std::pair<const char*, CBinaryTable*> stores[] = {
      {IntegMessage::kCheckingRevisionHashes, &m_revisions},
      {IntegMessage::kCheckingReverseDeltaHashes, &m_reverseDeltas},
      {IntegMessage::kCheckingForwardDeltaHashes, &m_forwardDeltas}};
  for (const auto& [heading, store] : stores) {
    // The heading is printed for each store, even one that is closed or has no fragments to check.
    Info(heading);
    // Only stores that share their data as fragments have hashes to check; the back end's
    // check reports through this checker and repairs only inside the repair transaction.
    if (store->IsOpen() && store->GetPeer()->HasFragments())
      store->GetPeer()->CheckFragments(*this, m_transaction.get());
  }
}

// ---- issue actions --------------------------------------------------------------------------

void CReposIntegTests::TestIssueActions() {
  // Looks for mandatory fields that an action names but that no longer exist. With fields 2, 7, 8
  // where 7 is missing, position 1 is removed, 8 moves there and is checked next, and the action
  // is left with 2 and 8.
  Info(IntegMessage::kCheckingIssueActions);
  const bool lock = m_transaction != nullptr;
  CIterator fields(&m_issueFields, CIssueFieldTable::kIndexID, m_transaction.get());
  TIssueActionRecord action;
  for (bool more = m_issueActionIterator.GetFirst(action, lock); more;
       more = m_issueActionIterator.GetNext(action, lock)) {
    // A removed entry lets the next one move into its place, which is examined in turn.
    for (std::int32_t i = 0; i < action.MandatoryFields.GetCount();) {
      TIssueFieldRecord field;
      field.ID = action.MandatoryFields[i];
      if (fields.GetEqual(field)) {
        ++i;
        continue;
      }
      // Reported before the removal, while the position still holds the missing field's id.
      ErrorF(IntegMessage::kOrphanedMandatoryField, action.Name,
             static_cast<int>(action.MandatoryFields[i]), Repair ? IntegMessage::kFixed : "");
      if (!Repair) {
        ++i;
        continue;
      }
      action.MandatoryFields.RemoveAt(i);
      // Written after each removal, through the iterator that carries the walk and holds the lock
      // on the record.
      m_issueActionIterator.Update(action, true, false);
    }
  }
}

// ---- attachments ----------------------------------------------------------------------------

bool CReposIntegTests::HasAttachmentData(CBinaryTable& store, std::uint32_t id,
                                         const char* failure) {
  // Tells whether the data can be opened; its content is not read. An exception is reported with
  // the caller's message and then counts as no data.
  try {
    std::unique_ptr<CBinReadPeer> peer(
        store.GetPeer()->CreateBinReadPeer(m_transaction.get(), id, 0, 0));
    if (peer == nullptr) return false;
    VFH::CDBReadStream stream;
    // The stream takes over the peer, so the peer must not be used after this line.
    const bool opened = stream.Open(std::move(peer), kAttachmentMode);
    stream.Close();
    return opened;
  } catch (const EBaseException& e) {
    ErrorF(failure, static_cast<int>(id), e.GetMessageText());
    return false;
  }
}

bool CReposIntegTests::RemoveAttachmentData(CBinaryTable& store, std::uint32_t id,
                                            const char* failure) {
  // The writer of an attachment's key (id, 0, 0), made as the writers of revision data are.
  TFileRevRecord key;
  key.ID = id;
  try {
    std::unique_ptr<CBinWritePeer> peer(CreateRepairWriter(store, key));
    // Without a writer nothing was touched, so the caller keeps the attachment's record and the
    // run's other repairs remain valid.
    if (peer == nullptr) return false;
    // Nothing is written: the writer goes unfinished, whether there was data or not.
    if (peer->Exists()) peer->DeleteRevision();
    return true;
  } catch (const EBaseException& e) {
    // The removal may have gone part-way: the run's repairs are discarded.
    m_repairFailed = true;
    ErrorF(failure, static_cast<int>(id), e.GetMessageText());
    return false;
  }
}

bool CReposIntegTests::HasIssueFileData(std::uint32_t id) {
  return HasAttachmentData(m_issueFileData, id, IntegMessage::kIssueFileDataException);
}
bool CReposIntegTests::HasTaskFileData(std::uint32_t id) {
  return HasAttachmentData(m_taskFileData, id, IntegMessage::kTaskFileDataException);
}
bool CReposIntegTests::RemoveIssueFileData(std::uint32_t id) {
  return RemoveAttachmentData(m_issueFileData, id, IntegMessage::kIssueFileRemoveException);
}
bool CReposIntegTests::RemoveTaskFileData(std::uint32_t id) {
  return RemoveAttachmentData(m_taskFileData, id, IntegMessage::kTaskFileRemoveException);
}

// The attachments of one table walked by owner: an attachment whose owner is gone, or whose
// data cannot be opened, is reported and, in repair mode, deleted with its data.
template <typename OwnerRecord, typename NameOf>
void CReposIntegTests::CheckAttachments(CIterator& attachments, CTable& owners, bool task,
                                        NameOf nameOf) {
  // Index 0 is used for both kinds of owner, looked up by the owner id that the attachment stores
  // in IssueID.
  CIterator ownerIterator(&owners, 0, m_transaction.get());
  TIssueFileRecord file;
  for (bool more = attachments.GetFirst(file, Repair); more;
       more = attachments.GetNext(file, Repair)) {
    OwnerRecord owner;
    owner.ID = file.IssueID;
    const bool found = ownerIterator.GetEqual(owner);
    // The data is looked at only when the owner exists. An attachment without an owner is dealt
    // with whether its data is intact or not.
    if (found && (task ? HasTaskFileData(file.ID) : HasIssueFileData(file.ID))) continue;
    // The data goes first: an attachment whose data cannot be removed keeps its record, and
    // one whose record cannot be deleted after its data went discards the run's repairs.
    bool deleted = false;
    if (Repair && (task ? RemoveTaskFileData(file.ID) : RemoveIssueFileData(file.ID))) {
      const Integ::CRewriteScope scope(m_repairFailed);
      attachments.Delete(file);
      deleted = true;
    }
    // The owner decides the message: when it exists, the attachment is described by the owner's
    // and its own name; when it is gone, only the two ids can be given.
    if (found)
      ErrorF(task ? IntegMessage::kTaskFileDataMissing : IntegMessage::kIssueFileDataMissing,
             nameOf(owner), file.Name,
             !deleted ? ""
             : task   ? IntegMessage::kTaskFileDataDeleted
                      : IntegMessage::kIssueFileDataDeleted);
    else
      ErrorF(task ? IntegMessage::kTaskFileTaskMissing : IntegMessage::kIssueFileIssueMissing,
             static_cast<int>(file.IssueID), static_cast<int>(file.ID),
             deleted ? IntegMessage::kBlankFixed : "");
  }
}

void CReposIntegTests::TestIssueFiles() {
  Info(IntegMessage::kCheckingIssueFiles);
  CheckAttachments<TIssueRecord>(m_issueFileIterator, m_issues, false,
                                 [](const TIssueRecord& issue) { return issue.Ref; });
}

void CReposIntegTests::TestTaskFiles() {
  Info(IntegMessage::kCheckingTaskFiles);
  // Errors of this step are caught here, so the run goes on to the next step. TestIssueFiles has
  // no such handler, and what escapes it ends the run in Run's handler.
  try {
    CheckAttachments<TStreamDataRecord>(m_taskFileIterator, m_projectItems, true,
                                        [](const TStreamDataRecord& task) { return task.Name; });
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kTaskFilesException, e.GetMessageText());
  }
}

// ---- orphans --------------------------------------------------------------------------------

bool CReposIntegTests::CheckFileStreams(TFileRecord& file) {
  // Checks the stream list of one file. The result is false when there are no streams or when
  // streams and heads differ in number. Invalid single entries do not make it false: they are
  // removed or reported one by one.
  bool result = true;
  const int id = static_cast<int>(file.ID);
  if (file.Streams.IsEmpty()) {
    if (DeleteOrphans && Repair) {
      m_fileIterator.Delete(file);
      InfoF(IntegMessage::kFileNoStreamsFixed, id);
    } else {
      ErrorF(IntegMessage::kFileNoStreams, id);
    }
    result = false;
  } else if (file.Streams.GetCount() != file.HeadRevisions.GetCount()) {
    // Streams and HeadRevisions are paired by position. With unequal lengths nothing tells which
    // head belongs to which stream, so this is reported and not repaired, and the code below,
    // which indexes both, is not entered.
    ErrorF(IntegMessage::kFileCountMismatch, id);
    result = false;
  } else {
    // A removed entry lets the next one move into its place, which is examined in turn.
    for (std::int32_t i = 0; i < file.Streams.GetCount();) {
      const std::uint32_t stream = file.Streams[i];
      if (StreamMap.Find(stream) != nullptr) {
        ++i;
      } else if (!Repair || LostStreams.count(stream) != 0) {
        ErrorF(IntegMessage::kFileInvalidStream, id, static_cast<int>(stream));
        ++i;
      } else {
        ErrorF(IntegMessage::kFileInvalidStreamFixed, id, static_cast<int>(stream));
        // Both lists lose the same position, or every later stream would be paired with the wrong
        // head.
        file.HeadRevisions.RemoveAt(i);
        file.Streams.RemoveAt(i);
        m_fileIterator.Update(file, true, false);
      }
    }
    // Done after the invalid entries are gone, so that only the remaining streams are compared.
    // The record is written once for all duplicates.
    if (CheckStreamsListedTwice(file.ID, file.Streams, file.HeadRevisions, false))
      m_fileIterator.Update(file, true, false);
  }
  // Every file goes into the set, even one just deleted above. TestOrphanedFiles skips an id whose
  // record it can no longer find.
  FileSet.SetAt(file.ID, true);
  return result;
}

// Checks the stream list of one folder. TestFolders puts the folder into FolderSet only on true,
// so a folder with no streams or with unequal lists is neither walked by MarkReferenced nor listed
// as an orphan.
bool CReposIntegTests::CheckFolderStreams(TFolderRecord& folder) {
  const int id = static_cast<int>(folder.ID);
  if (folder.Streams.IsEmpty()) {
    if (DeleteOrphans && Repair) {
      ErrorF(IntegMessage::kFolderNoStreamsFixed, id);
      m_folderIterator.Delete(folder);
    } else {
      ErrorF(IntegMessage::kFolderNoStreams, id);
    }
    return false;
  }
  if (folder.Streams.GetCount() != folder.HeadRevisions.GetCount()) {
    ErrorF(IntegMessage::kFolderCountMismatch, id);
    return false;
  }
  bool result = true;
  for (std::int32_t i = 0; i < folder.Streams.GetCount();) {
    const std::uint32_t stream = folder.Streams[i];
    if (StreamMap.Find(stream) != nullptr) {
      ++i;
      continue;
    }
    if (!Repair || LostStreams.count(stream) != 0) {
      ErrorF(IntegMessage::kFolderInvalidStream, id, static_cast<int>(stream));
      ++i;
      continue;
    }
    ErrorF(IntegMessage::kFolderInvalidStreamFixed, id, static_cast<int>(stream));
    folder.HeadRevisions.RemoveAt(i);
    folder.Streams.RemoveAt(i);
    // Each removal is written at once while a stream is left. When the last one goes, the folder
    // is deleted under DeleteOrphans; otherwise it is reported and its stored record is not
    // written again. Either way the empty list ends the loop.
    if (!folder.Streams.IsEmpty()) {
      m_folderIterator.Update(folder, true, false);
    } else if (DeleteOrphans) {
      InfoF(IntegMessage::kFolderLostLastStream, id);
      m_folderIterator.Delete(folder);
      result = false;
    } else {
      ErrorF(IntegMessage::kFolderLostLastStream, id);
      result = false;
    }
  }
  // Skipped on a false result, because the folder may just have been deleted and must not be
  // written again.
  if (result && CheckStreamsListedTwice(folder.ID, folder.Streams, folder.HeadRevisions, true))
    m_folderIterator.Update(folder, true, false);
  return result;
}

namespace {

// The highest revision number of the records of a revision table (index 0: id, stream,
// revision) under one id and stream; 0 for none.
template <typename Record>
std::uint32_t HighestRevision(CTable& table, CTransaction* transaction, Record key) {
  CIterator revisions(&table, 0, transaction);
  // The two compared key parts are id and stream, which leaves the revision number free to vary
  // over the records visited.
  revisions.SetKeyFilter(key, 2, KeyFilterMode::Prefix);
  std::uint32_t newest = 0;
  for (bool more = revisions.GetFirst(key); more; more = revisions.GetNext(key))
    newest = std::max(newest, key.Revision);
  return newest;
}

}  // namespace

// Folders and files keep their revisions in separate tables whose records name the stream field
// differently, hence two keys for one search. Returns 0 when there is no revision.
std::uint32_t CReposIntegTests::NewestRevision(std::uint32_t id, std::uint32_t stream,
                                               bool folder) {
  if (folder) {
    TFolderRevRecord key;
    key.ID = id;
    key.Stream = stream;
    return HighestRevision(m_folderRevisions, m_transaction.get(), key);
  }
  TFileRevRecord key;
  key.ID = id;
  key.StreamID = stream;
  return HighestRevision(m_fileRevisions, m_transaction.get(), key);
}

// Merges repeated entries of one stream into its first entry. Both lists must have the same
// length, which the callers check beforehand. The result is true when the lists were changed, and
// the caller must then write the record. In a check run nothing changes and each repeated pair is
// reported.
bool CReposIntegTests::CheckStreamsListedTwice(std::uint32_t id, CArray<std::uint32_t>& streams,
                                               CArray<std::uint32_t>& heads, bool folder) {
  bool changed = false;
  for (std::int32_t i = 0; i < streams.GetCount(); ++i) {
    for (std::int32_t j = i + 1; j < streams.GetCount();) {
      if (streams[j] != streams[i]) {
        ++j;
        continue;
      }
      const std::uint32_t first = heads[i];
      const std::uint32_t second = heads[j];
      if (!Repair) {
        ErrorF(folder ? IntegMessage::kFolderStreamTwice : IntegMessage::kFileStreamTwice,
               static_cast<int>(id), static_cast<int>(streams[i]), static_cast<int>(first),
               static_cast<int>(second));
        ++j;
        continue;
      }
      // The head the stream's revisions bear out; else the higher, which hides no revision.
      const std::uint32_t newest = NewestRevision(id, streams[i], folder);
      // Heads 3 and 4 with newest revision 3 keep 3. With newest revision 9 neither matches, and
      // the higher one, 4, is kept.
      const std::uint32_t kept =
          first == newest ? first : second == newest ? second : std::max(first, second);
      InfoF(folder ? IntegMessage::kFolderStreamTwiceFixed : IntegMessage::kFileStreamTwiceFixed,
            static_cast<int>(id), static_cast<int>(streams[i]), static_cast<int>(first),
            static_cast<int>(second), static_cast<int>(kept));
      // The earlier position takes the kept head before the later one is removed. As j is greater
      // than i, the removal does not move entry i. Streams 5, 8, 5 with heads 3, 1, 4 and newest
      // revision 4 become 5, 8 with heads 4, 1.
      heads[i] = kept;
      streams.RemoveAt(j);
      heads.RemoveAt(j);
      changed = true;
    }
  }
  return changed;
}

void CReposIntegTests::MarkReferenced(const TFolderRecord& folder) {
  // Taking the folder out first doubles as the visited mark: a folder reached again, even through
  // a listing that leads back to itself, returns here. That is what ends the recursion. A folder
  // that was not put into the set is not walked either.
  if (!FolderSet.RemoveKey(folder.ID)) return;
  const bool lock = m_transaction != nullptr;
  for (std::int32_t i = 0; i < folder.Streams.GetCount(); ++i) {
    // Every revision up to the head is read, not just the newest, so whatever an old revision
    // lists still counts as referenced. A head of 0 reads nothing.
    for (std::uint32_t r = 1; r <= folder.HeadRevisions[i]; ++r) {
      TFolderRevRecord revision;
      revision.ID = folder.ID;
      revision.Stream = folder.Streams[i];
      revision.Revision = r;
      // Recovery is tried only when the record is missing and only in repair mode. If it succeeds,
      // the revision is processed like one that was found.
      const bool found = m_folderRevisionIterator.GetEqual(revision, lock) ||
                         (Repair && RecoverMissingFolderRevision(folder, revision));
      if (!found) {
        ErrorF(IntegMessage::kFolderRevisionMissing, static_cast<int>(folder.ID),
               static_cast<int>(folder.Streams[i]), static_cast<int>(r));
        continue;
      }
      std::string name;
      std::uint32_t id = 0;
      try {
        // The lists of deleted entries count as references too, so a file that was deleted in the
        // repository's history is not taken for an orphan.
        for (VCM::CDirectoryData* files : {&revision.Files, &revision.DeletedFiles})
          for (std::uint32_t at = files->GetFirst(); at != 0 && files->GetNext(at, name, id);)
            FileSet.RemoveKey(id);
        for (VCM::CDirectoryData* folders : {&revision.SubFolders, &revision.DeletedSubFolders}) {
          for (std::uint32_t at = folders->GetFirst(); at != 0 && folders->GetNext(at, name, id);) {
            TFolderRecord child;
            child.ID = id;
            // A listed child without a folder record is passed over here. The recursion moves the
            // shared iterators, which does no harm because this loop walks the revision held in
            // memory.
            if (m_folderIterator.GetEqual(child)) MarkReferenced(child);
          }
        }
      } catch (const EBaseException& e) {
        // A listing that does not decode is damage of this revision; the walk goes on.
        ReportUnreadable(e, DescribeFolderRevision(revision));
      }
    }
  }
}

void CReposIntegTests::RemoveOrphanedRevisionData(const TFileRevRecord& revision) {
  // Each pair ties an option bit to the store that holds the matching data. Options 0x06 visit the
  // first two stores and skip the third.
  const std::pair<std::uint32_t, CBinaryTable*> stores[] = {
      {0x02, &m_revisions}, {0x04, &m_reverseDeltas}, {0x08, &m_forwardDeltas}};
  for (const auto& [bit, store] : stores) {
    if ((revision.Options & bit) == 0 || !store->IsOpen()) continue;
    auto stream = std::make_unique<VFH::CDBWriteStream>();
    if (stream->Open(std::unique_ptr<CBinWritePeer>(store->GetPeer()->CreateBinWritePeer(
                         m_transaction.get(), revision.ID, revision.StreamID, revision.Revision)),
                     bit == 0x02 ? FullTextMode(revision.Options) : kDeltaReadMode))
      stream->Abort();  // drops the revision's stored data
  }
}

// Fills FolderSet with the folders that pass CheckFolderStreams. TestReferenced then takes out
// those it reaches, and TestOrphanedFolders reads the remainder.
void CReposIntegTests::TestFolders() {
  Info(IntegMessage::kCheckingFolders);
  const bool lock = m_transaction != nullptr;
  TFolderRecord folder;
  const auto describe = [](const TFolderRecord& f) {
    std::string text;
    return VCM::Printf(text, IntegMessage::kFolderKey, static_cast<int>(f.ID));
  };
  for (bool more = WalkNext(m_folderIterator, folder, true, lock, describe); more;
       more = WalkNext(m_folderIterator, folder, false, lock, describe))
    if (CheckFolderStreams(folder)) FolderSet.SetAt(folder.ID, true);
}

void CReposIntegTests::TestReferenced() {
  Info(IntegMessage::kCheckingReferenced);
  const bool lock = m_transaction != nullptr;
  // Only streams that are not folders are in the map, and each is the start of one walk. A tree
  // shared by several streams is walked once, since MarkReferenced removes what it has visited.
  for (std::int32_t at = 0; at < StreamMap.GetCount(); ++at) {
    const TStreamRecord& stream = StreamMap.GetValueAt(at);
    const std::uint32_t root = stream.RootFolderID;
    if (root == 0) {
      // Only stream folders have no tree, and they are not in StreamMap: a stream without a
      // root folder cannot be read, and nothing tells what its tree held.
      ErrorF(IntegMessage::kStreamNoRootFolder, static_cast<int>(stream.ID));
      m_rootlessStreams.insert(stream.ID);
      continue;
    }
    TFolderRecord folder;
    folder.ID = root;
    if (!m_folderIterator.GetEqual(folder, lock)) {
      // Nothing of the stream's tree is reached from here: what only it lists looks orphaned,
      // and is kept (TestOrphanedFolders). No record says what the root listed, so a repair
      // makes none.
      ErrorF(IntegMessage::kStreamMissingRootFolder, static_cast<int>(stream.ID),
             static_cast<int>(root));
      m_rootlessStreams.insert(stream.ID);
      continue;
    }
    // A root that failed CheckFolderStreams is not in the set. This keeps a folder with unequal
    // lists from being indexed by stream position in MarkReferenced.
    if (FolderSet.Find(root) != nullptr) MarkReferenced(folder);
  }
}

void CReposIntegTests::TestOrphanedFiles() {
  Info(IntegMessage::kCheckingOrphanedFiles);
  // What is still in FileSet was listed by no folder revision that TestReferenced reached. The set
  // itself is not changed while it is walked by position.
  for (std::int32_t at = 0; at < FileSet.GetCount(); ++at) {
    const std::uint32_t id = FileSet.GetKeyAt(at);
    if (!DeleteOrphans || m_transaction == nullptr) {
      ErrorF(IntegMessage::kFileOrphaned, static_cast<int>(id));
      continue;
    }
    TFileRecord file;
    file.ID = id;
    // The file may have been deleted since it was entered, for example in CheckFileStreams, and
    // then needs no line.
    if (!m_fileIterator.GetEqual(file, true)) continue;
    // A file that a change item, a revision or a stream entry names is history that readers
    // walk: it is listed again where its latest change item puts it, never deleted.
    if (IsNamedFile(file)) {
      // The folder found is 0 when the file could not be listed again; the file is kept all the
      // same and reported as orphaned.
      const std::uint32_t folder = RelinkFile(file);
      if (folder != 0)
        ErrorF(IntegMessage::kFileOrphanedRelinked, static_cast<int>(id), static_cast<int>(folder));
      else
        ErrorF(IntegMessage::kFileOrphaned, static_cast<int>(id));
      continue;
    }
    for (std::int32_t h = 0; h < file.Streams.GetCount(); ++h) {
      for (std::uint32_t m = 1; m <= file.HeadRevisions[h]; ++m) {
        TFileRevRecord revision;
        revision.ID = id;
        revision.StreamID = file.Streams[h];
        revision.Revision = m;
        if (!m_fileRevisionIterator.GetEqual(revision, true)) continue;
        try {
          RemoveOrphanedRevisionData(revision);
        } catch (const EBaseException& e) {
          ErrorF(IntegMessage::kOrphanDataException, static_cast<int>(id),
                 static_cast<int>(revision.StreamID), static_cast<int>(m), e.GetMessageText());
        }
        m_fileRevisionIterator.Delete(revision);
      }
    }
    m_fileIterator.GetEqual(file, true);
    m_fileIterator.Delete(file);
    ErrorF(IntegMessage::kFileOrphanedFixed, static_cast<int>(id));
  }
}

bool CReposIntegTests::IsNamedFile(const TFileRecord& file) {
  // The cheap tests come first, as FindLatestItem goes through the whole table of change items.
  if (file.Streams.GetCount() != 0 || HasFileRevisions(file.ID)) return true;
  TChangeItemRecord item;
  return FindLatestItem(file.ID, item);
}

bool CReposIntegTests::FindLatestItem(std::uint32_t file, TChangeItemRecord& latest) {
  CIterator items(&m_changeItems, CChangeItemTable::kIndexChangeItem, m_transaction.get());
  TChangeItemRecord item;
  bool found = false;
  // Items come in (change, item) order: the last one of the file is its latest.
  for (bool more = SearchNext(items, item, true); more; more = SearchNext(items, item, false)) {
    // The type has to be checked along with the id: in items that add or delete a folder, FileID
    // holds a folder id, which may be the same number as this file's id.
    if (item.FileID != file ||
        (item.Type != Integ::kItemFileAdd && item.Type != Integ::kItemFileEdit &&
         item.Type != Integ::kItemFileDelete))
      continue;
    latest = item;
    found = true;
  }
  return found;
}

// Lists an orphaned file again in the head revision of the folder that its latest change item
// names, and returns that folder's id. The result is 0, with nothing written, when any link of the
// chain from item to change, folder, stream and revision is missing or when the name cannot be
// used.
std::uint32_t CReposIntegTests::RelinkFile(const TFileRecord& file) {
  TChangeItemRecord item;
  if (!FindLatestItem(file.ID, item)) return 0;
  CIterator changes(&m_changes, CChangeTable::kIndexID, m_transaction.get());
  TChangeRecord change;
  change.ID = item.ChangeID;
  TFolderRecord folder;
  folder.ID = item.FolderID;
  if (!changes.GetEqual(change) || !m_folderIterator.GetEqual(folder)) return 0;
  const TStreamRecord& stream = GetStream(change.StreamID);
  std::uint32_t holder = 0;
  std::uint32_t head = 0;
  // FindStreamHead supplies both the head and the stream it is recorded under. The revision is
  // looked up under that stream, which need not be the one the change belongs to.
  if (stream.ID == 0 || folder.FindStreamHead(stream, holder, head) < 0) return 0;
  TFolderRevRecord revision;
  revision.ID = folder.ID;
  revision.Stream = holder;
  revision.Revision = head;
  if (!m_folderRevisionIterator.GetEqual(revision, true)) return 0;
  // After a rename the new path counts, so the file appears under the name it had last.
  const VCM::CFilePath& path = item.RenamePath.GetCount() != 0 ? item.RenamePath : item.Path;
  const std::string name = path.GetName();
  // A file whose latest item is a deletion goes back into the list of deleted files and does not
  // reappear among the present ones.
  VCM::CDirectoryData& list =
      item.Type == Integ::kItemFileDelete ? revision.DeletedFiles : revision.Files;
  std::uint32_t listed = 0;
  if (name.empty() || list.Find(name, listed)) return 0;  // the name is taken
  list.Add(name, file.ID);
  // The existing head revision is changed in place; no new revision is made and the folder's head
  // number stays the same.
  m_folderRevisionIterator.Update(revision);
  return folder.ID;
}

// Collects, once per run, who names which file and folder, by going through all folder revisions
// and all change items. Parents maps a folder to the folders that list it: if a revision of folder
// 4 lists subfolder 9, then Parents of 9 contains 4. The result is kept, so repairs made after the
// first call are not reflected in it.
const CReposIntegTests::TLinks& CReposIntegTests::Links() {
  if (m_links) return *m_links;
  TLinks& links = m_links.emplace();
  CIterator revisions(&m_folderRevisions, 0, m_transaction.get());
  TFolderRevRecord revision;
  for (bool more = SearchNext(revisions, revision, true); more;
       more = SearchNext(revisions, revision, false)) {
    std::string name;
    std::uint32_t id = 0;
    try {
      for (VCM::CDirectoryData* folders : {&revision.SubFolders, &revision.DeletedSubFolders})
        for (std::uint32_t at = folders->GetFirst(); at != 0 && folders->GetNext(at, name, id);)
          links.Parents[id].insert(revision.ID);
      for (VCM::CDirectoryData* files : {&revision.Files, &revision.DeletedFiles})
        for (std::uint32_t at = files->GetFirst(); at != 0 && files->GetNext(at, name, id);)
          links.Files.insert(id);
    } catch (const EBaseException& e) {
      // A listing that does not decode names nothing here; the folder revision step reports it.
      if (IsDatabaseError(e)) throw;
    }
  }
  CIterator items(&m_changeItems, CChangeItemTable::kIndexChangeItem, m_transaction.get());
  TChangeItemRecord item;
  for (bool more = SearchNext(items, item, true); more; more = SearchNext(items, item, false)) {
    // Every item names the folder it took place in. FileID is a folder id for items that add or
    // delete a folder and is taken as a file id for the other types.
    links.NamedFolders.insert(item.FolderID);
    if (item.Type == Integ::kItemFolderAdd || item.Type == Integ::kItemFolderDelete)
      links.NamedFolders.insert(item.FileID);
    else
      links.Files.insert(item.FileID);
  }
  return links;
}

// The root test comes first, so that the costly collection in Links is not started for a stream's
// root folder.
bool CReposIntegTests::IsFolderReached(std::uint32_t folder) {
  return IsStreamRootFolder(folder) || Links().NamedFolders.count(folder) != 0 ||
         Links().Parents.count(folder) != 0;
}

bool CReposIntegTests::HasFolderRevisions(std::uint32_t folder) {
  CIterator revisions(&m_folderRevisions, 0, m_transaction.get());
  TFolderRevRecord revision;
  revision.ID = folder;
  // With the last argument true the search lands on the first record at or after the key, here
  // folder with stream 0 and revision 0. If folder 7 has no revisions, it may land on one of
  // folder 8, hence the comparison of the id.
  return revisions.GetEqual(revision, false, true) && revision.ID == folder;
}

bool CReposIntegTests::HasFileRevisions(std::uint32_t file) {
  CIterator revisions(&m_fileRevisions, 0, m_transaction.get());
  TFileRevRecord revision;
  revision.ID = file;
  // Works like HasFolderRevisions: the search may land on another file's revision, so the id is
  // compared.
  return revisions.GetEqual(revision, false, true) && revision.ID == file;
}

// Makes a lost folder record again from its surviving revisions. It needs both Repair and
// RecreateFiles, and it returns false without writing when no revision belongs to a known stream.
bool CReposIntegTests::RecreateFolder(std::uint32_t id) {
  if (!Repair || !RecreateFiles || id == 0) return false;
  TFolderRecord folder;
  folder.ID = id;
  // Each known stream the folder has revisions in, with the newest of them as its head.
  CIterator revisions(&m_folderRevisions, 0, m_transaction.get());
  TFolderRevRecord revision;
  revision.ID = id;
  // Starts at the folder's first revision and stops at the first record of another id, as
  // revisions are ordered by id.
  for (bool more = revisions.GetEqual(revision, false, true); more && revision.ID == id;
       more = SearchNext(revisions, revision, false)) {
    // A stream that is not in StreamMap would be an invalid entry to CheckFolderStreams, so it is
    // left out from the start.
    if (StreamMap.Find(revision.Stream) == nullptr) continue;
    const auto at = std::find(folder.Streams.begin(), folder.Streams.end(), revision.Stream);
    if (at == folder.Streams.end()) {
      folder.Streams.Add(revision.Stream);
      folder.HeadRevisions.Add(revision.Revision);
    } else {
      std::uint32_t& head =
          folder.HeadRevisions[static_cast<std::int32_t>(at - folder.Streams.begin())];
      // Revisions 1, 2 and 5 of one stream give head 5. Gaps in the numbers do not matter here.
      head = std::max(head, revision.Revision);
    }
  }
  if (folder.Streams.IsEmpty()) return false;
  const auto parents = Links().Parents.find(id);
  // When several folders list this one, the first in the set becomes the parent. When none does,
  // ParentID keeps its default.
  if (parents != Links().Parents.end()) folder.ParentID = *parents->second.begin();
  // This relies on OpenTables having opened the folder table so that added records keep their id;
  // with a new id the listings would still point at nothing.
  m_folderIterator.Add(folder);
  // The walk of the stream trees takes it in, as the folder step does every folder it passes.
  FolderSet.SetAt(id, true);
  InfoF(IntegMessage::kFolderRecreated, static_cast<int>(id));
  return true;
}

// Reports the folders that TestReferenced did not reach and, under DeleteOrphans in a repair run,
// deletes those that nothing else holds. The set of folders to delete is settled completely before
// the first deletion, because whether one may go depends on whether its parents go.
void CReposIntegTests::TestOrphanedFolders() {
  Info(IntegMessage::kCheckingOrphanedFolders);
  const bool deleting = DeleteOrphans && m_transaction != nullptr;
  // The folders that may go: none that the walk from the roots could not reach because a
  // stream's root is missing (they may be part of that stream's tree), none that history names,
  // and none that a revision of a folder which stays still lists. A folder listed only by
  // folders that go goes with them.
  std::set<std::uint32_t> going;
  if (deleting) {
    for (std::int32_t at = 0; at < FolderSet.GetCount(); ++at) {
      const std::uint32_t id = FolderSet.GetKeyAt(at);
      TFolderRecord folder;
      folder.ID = id;
      if (m_folderIterator.GetEqual(folder) &&
          std::any_of(folder.Streams.begin(), folder.Streams.end(),
                      [&](std::uint32_t s) {
                        return m_rootlessStreams.count(s) != 0 || LostStreams.count(s) != 0;
                      }))
        continue;
      // Folders that a change item names, or that are the root of a stream, are kept and only
      // reported.
      if (Links().NamedFolders.count(id) != 0 || IsStreamRootFolder(id)) continue;
      going.insert(id);
    }
    // Repeats until a pass keeps no further folder, as keeping one can save those it lists. Say 5
    // is listed by 6, and 6 by 2, which stays. The first pass leaves 5 in, since 6 is still going,
    // and then takes 6 out; the second pass takes 5 out as well; the third changes nothing.
    for (bool kept = true; kept;) {
      kept = false;
      for (auto it = going.begin(); it != going.end();) {
        const auto parents = Links().Parents.find(*it);
        // A folder that no revision lists has no entry in Parents and stays in the set. Folders
        // listed only by each other also go together.
        if (parents != Links().Parents.end() &&
            std::any_of(parents->second.begin(), parents->second.end(),
                        [&](std::uint32_t p) { return going.count(p) == 0; })) {
          it = going.erase(it);
          kept = true;
        } else {
          ++it;
        }
      }
    }
  }
  for (std::int32_t at = 0; at < FolderSet.GetCount(); ++at) {
    const std::uint32_t id = FolderSet.GetKeyAt(at);
    // Without deleting the set is empty, so each remaining folder is just reported.
    if (going.count(id) == 0) {
      ErrorF(IntegMessage::kFolderOrphaned, static_cast<int>(id));
      continue;
    }
    TFolderRecord folder;
    folder.ID = id;
    const bool found = m_folderIterator.GetEqual(folder, true);
    if (found) {
      // The revisions go before the folder, because its record is what names their streams and
      // numbers. A number without a record is skipped.
      for (std::int32_t i = 0; i < folder.Streams.GetCount(); ++i) {
        for (std::uint32_t j = 1; j <= folder.HeadRevisions[i]; ++j) {
          TFolderRevRecord revision;
          revision.ID = id;
          revision.Stream = folder.Streams[i];
          revision.Revision = j;
          if (m_folderRevisionIterator.GetEqual(revision, true))
            m_folderRevisionIterator.Delete(revision);
        }
      }
      m_folderIterator.GetEqual(folder, true);
      m_folderIterator.Delete(folder);
    }
    ErrorF(IntegMessage::kFolderOrphanedFixed, static_cast<int>(id));
  }
}

}  // namespace KORVAN::VDB
