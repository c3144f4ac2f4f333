#pragma once
// CReposIntegTests: the integrity checker of one repository database. It walks the
// repository's tables for broken references and damaged revision data, reports every finding
// through its own report interface and, in repair mode, mends what it can inside one
// transaction. A caller constructs it on its stack, optionally sets OutputMode, calls Run once,
// reads ErrorCount (and GetReportText) and destroys it.
//
// States:
//   constructed (tables closed) --Run: OpenTables--> open (iterators; repair transaction when
//   Repair is on) --CloseTables(commit)--> closed; an exception of the EBaseException family
//   closes through CloseTables(false), which discards the repairs made so far.
// Invariants:
//   1. Iterators are released before the repair transaction ends and before their tables close.
//   2. Without Repair no transaction exists and nothing is written.
//   3. Every error line adds one to ErrorCount, whatever the output mode and whatever a
//      subclass does with the line.
//
// Report lines:
//   info line   OutputMode 0: the line and "\r\n" appended to the report text;
//               OutputMode 1: the line and "\n" written to standard output.
//   error line  the same with "\t[Error]: " in front.
//   Any other OutputMode drops the lines (errors are still counted).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/CHeapBuffer.h"
#include "streams/CReadStream.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CMap.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CIterator.h"
#include "vdb/IIntegReport.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {

class CBinWritePeer;
class CDatabase;
class CTransaction;

// Applies a delta of the delta kit to the reference text: 0 when the text is in `result`, -4
// when the delta cannot be applied (damaged, foreign, or for another reference). The kit's
// decoder checks every byte it reads, so such deltas give a code and never a fault.
int SafeDeltaDecode(const VCM::CByteBuffer& reference, const VCM::CByteBuffer& delta,
                    Platform::CHeapBuffer& result);

class CReposIntegTests : public IIntegReport {
 public:
  // File revision options: the stored data (full text, reverse delta, forward delta) or a
  // copy made by an integration.
  static constexpr std::uint32_t kRevisionFullText = 0x02;
  static constexpr std::uint32_t kRevisionReverseDelta = 0x04;
  static constexpr std::uint32_t kRevisionForwardDelta = 0x08;
  static constexpr std::uint32_t kRevisionCopy = 0x10;

  // Where the lines go (see the header comment).
  static constexpr std::int32_t kOutputCollect = 0;
  static constexpr std::int32_t kOutputStdout = 1;

  // The repository database every table opens on, and the server database (read only for the
  // server's file types; none: the repository's types only). Neither is owned.
  CReposIntegTests(CDatabase& repository, CDatabase* server);
  ~CReposIntegTests() override;
  CReposIntegTests(const CReposIntegTests&) = delete;
  CReposIntegTests& operator=(const CReposIntegTests&) = delete;

  // The whole check. The outcome is ErrorCount and, with OutputMode 0, the report text.
  void Run();
  std::string GetReportText() const { return ReportText; }

  // Count the error line and pass both kinds to WriteLine.
  void Info(const std::string& line) final;
  void Error(const std::string& line) final;

  // The steps, in the order Run calls them; each writes its first line, then its findings.
  void OpenTables();
  void CloseTables(bool commit);
  void TestStreams();
  // Fills LostStreams with the streams that changes name and that have no record, each
  // reported with the number of its changes.
  void FindLostStreams();
  // Fills MIMETypes from the server's file types, then the repository's (which win); once.
  void LoadMIMEConfig();
  void TestRevisionHashes();
  void TestIssueActions();
  void TestIssueFiles();
  void TestTaskFiles();
  void TestChangeItems();
  void TestFiles();
  // All revisions of one file in one stream, from the head down; false when the file has no
  // head for the stream or an exception ended the check. A head in a base stream is checked
  // there.
  bool TestFileStream(const TFileRecord& file, std::uint32_t stream);
  // The stored data of one revision: its full text or copy, its reverse delta, its forward
  // delta. 0: in order, mended, or a wrong hash reported; 1: a text that is not UTF-8, to be
  // re-encoded; 2: damaged (reported).
  int TestFullText(const TFileRecord& file, const TFileRevRecord& revision);
  int TestReverseDelta(const TFileRecord& file, const TFileRevRecord& revision);
  int TestForwardDelta(const TFileRecord& file, const TFileRevRecord& revision);
  // False (reported) when the content is a text of the revision's type that is not UTF-8.
  bool TestTextEncoding(const TFileRevRecord& revision, const VCM::CByteBuffer& content);
  void TestFileRevisions();
  void TestFolders();
  void TestFolderRevisions();
  // The subfolder and file entries of one folder revision must name existing records; in
  // repair mode with RemoveMissingEntries the others are removed and the revision updated once.
  // No two of them may share a name (compared without regard to case); that is only reported.
  void TestFolderEntries(TFolderRevRecord& revision);
  // Whether the folder id is the root folder of a stream of StreamMap.
  bool IsStreamRootFolder(std::uint32_t folder) const;
  // Walks every stream's tree from its root folder; a root folder that does not exist, and a
  // stream with none (root folder id 0), are reported (and the stream's folders are then never
  // deleted as orphans).
  void TestReferenced();
  void TestOrphanedFiles();
  void TestOrphanedFolders();
  void TestWSChanges();
  void TestSharedFolders();
  void TestMergeRules();
  void TestStreamData();

  // Findings of the change item step. The item's change and the file record it names; a
  // repair rewrites or re-creates the file record, or deletes the item (true when deleted).
  bool OnItemFileMissing(const TChangeRecord& change, const TChangeItemRecord& item,
                         TFileRecord& file);
  void OnItemAboveHead(const TStreamRecord& stream, const TChangeRecord& change,
                       const TChangeItemRecord& item, TFileRecord& file);
  // A stored revision above the file's head for the stream: reported, or in repair mode the
  // stream's head becomes `revision` (the stream is added to the file when it has no entry).
  void RaiseHeadRevision(const TStreamRecord& stream, TFileRecord& file, std::uint32_t revision);
  // One shared folder seen from one of its sides: the other side is the second.
  struct TSharedFolderView {
    std::uint32_t ID = 0;
    std::uint32_t SecondStreamID = 0;
    VCM::CFilePath SecondPath;
  };
  // Whether following shared folders from the view's second side, through every shared folder
  // whose folder on that stream lies at or below the path, reaches the target stream at a
  // folder holding `path`. `calls` counts the calls of one whole search; past kMaxLoopSearch
  // the search answers true as if it had found a loop.
  static constexpr std::int32_t kMaxLoopSearch = 251;
  bool FindSharedFolderLoop(const TSharedFolderView& view, std::uint32_t stream,
                            const VCM::CFilePath& path, std::int32_t& calls);

  // The stream with the id: from StreamMap when the stream checks entered it, else read from
  // the stream table into a scratch record (which the next call overwrites). ID 0: no such
  // stream. Stream folders are never in StreamMap.
  const TStreamRecord& GetStream(std::uint32_t id);

  // The stored data of one revision: its full text, or its reverse delta (`delta`), or its
  // forward delta (`delta` and `forward`; read in `transaction`, none when the store is
  // missing). None when the store has no data for the key or the data cannot be opened. The
  // stream reads through the store's table: it must be deleted before CloseTables.
  std::unique_ptr<VFH::CReadStream> OpenRevisionData(const TFileRevRecord& revision, bool delta,
                                                     bool forward, CTransaction* transaction);
  // The content of revision `revision` of the file as the stream sees it (the file's head for
  // the stream may lie in a base stream), rebuilt from full texts, copies and reverse deltas;
  // none when any piece is missing or a delta does not apply (which it does only to the text
  // it was made from). Stored hashes are not compared: the caller judges the content against
  // the revision's own. Records are read through `revisions`, data in `transaction`. With
  // `keepStoredForm` the stream hands out the stored bytes, otherwise it converts text. `depth`
  // counts the copies and bases followed (callers pass 0); past 900 the chain is reported as
  // endless. Reads open the tables when they are not open yet. Delete the stream before
  // CloseTables.
  std::unique_ptr<VFH::CReadStream> GenerateRevision(const TFileRecord& file,
                                                     const TStreamRecord& stream,
                                                     std::uint32_t revision, CIterator& revisions,
                                                     CTransaction* transaction, bool keepStoredForm,
                                                     int depth);
  // The same from the nearest older full text or copy through the forward deltas, in the
  // stored form.
  std::unique_ptr<VFH::CReadStream> GenerateFromForwardDeltas(const TFileRecord& file,
                                                              const TStreamRecord& stream,
                                                              std::uint32_t revision,
                                                              CIterator& revisions,
                                                              CTransaction* transaction);
  // Re-create a missing file revision record (its key set in `revision`) in the repair
  // transaction: from the stored full text or a usable reverse delta of the key, or as a copy
  // of the revision its change item's first integration names. True when added.
  bool RecoverRevisionFromData(const TFileRecord& file, TFileRevRecord& revision);
  bool RecoverRevisionAsCopy(const TFileRecord& file, TFileRevRecord& revision);
  // Re-creates a missing file revision record (its key set in `revision`) in the repair
  // transaction as an empty revision with an empty stored full text. True when added.
  bool RecoverRevisionAsEmpty(TFileRevRecord& revision);
  // Re-creates a missing folder revision (its key set in `revision`) from the nearest newer
  // revision of the folder in that stream, else the nearest older one. True when added.
  bool RecoverMissingFolderRevision(const TFolderRecord& folder, TFolderRevRecord& revision);
  // Finds the change item that made the revision and fills in its change reference, item
  // number and integrations; MIMEType takes the type of every item of the file that carries
  // one. Reads the whole change item table.
  bool FindChangeItemForRevision(TFileRevRecord& revision);
  // Texts for messages: the stream's name and the revision's path (backslash form), or
  // "<unknown>".
  std::string GetStreamName(std::uint32_t id) const;
  std::string GetRevisionPath(const TFileRevRecord& revision);

  // Stream information of one file or folder record: false when it has none usable. Unknown
  // streams are reported and, in repair mode, removed (the record rewritten). Every file id
  // enters FileSet; the folder check enters a folder into FolderSet when this answers true.
  bool CheckFileStreams(TFileRecord& file);
  bool CheckFolderStreams(TFolderRecord& folder);
  // A stream listed more than once in a file's or folder's streams (with its head in the
  // parallel list): reported, or in repair mode one entry kept (the head the revision records
  // bear out, else the higher); true when the lists were changed and are to be written.
  bool CheckStreamsListedTwice(std::uint32_t id, CArray<std::uint32_t>& streams,
                               CArray<std::uint32_t>& heads, bool folder);
  // The highest revision number stored for the file (or folder) in the stream; 0 for none.
  std::uint32_t NewestRevision(std::uint32_t id, std::uint32_t stream, bool folder);
  // Takes the folder and everything its revisions in all its streams list (deleted entries
  // too) out of FolderSet and FileSet, descending into subfolders; a folder already out is not
  // walked again, which also ends cycles.
  void MarkReferenced(const TFolderRecord& folder);

  // Repairs of one file's stored revision data, in the repair transaction. Every rewrite opens
  // the stream of the new data before the old data goes; a rewrite that fails writes an error
  // line and marks the run, whose repair transaction is then rolled back instead of committed.
  // An exception that leaves one of these after it began writing marks the run as well.
  //   ReencodeRevisions  every revision of the file in the revision's stream as UTF-8 text
  //                      (converted from LegacyCodePage with ConvertFromLocalCodePage), with
  //                      new full texts, deltas and hashes; false when it wrote nothing
  //   RecoverToEmpty     the revision as an empty full text; the deltas of its neighbours that
  //                      depended on it are rebuilt, and each neighbour emptied with it is
  //                      reported as an error; true when it is empty now
  //   RemoveDeltas       drops the revision's deltas, keeping its full text; true when done
  bool ReencodeRevisions(const TFileRecord& file, const TFileRevRecord& revision);
  bool RecoverToEmpty(const TFileRecord& file, const TFileRevRecord& revision);
  bool RemoveDeltas(const TFileRevRecord& revision);
  // Whether a rewrite failed in this run: CloseTables then discards every repair.
  bool RepairFailed() const { return m_repairFailed; }
  // The code page (an iconv name) ReencodeRevisions converts from; empty: the settings file's
  // value, else the default (src/platform/Settings.h).
  std::string LegacyCodePage;

  // Whether an attachment's data (key: id, 0, 0) can be opened for reading; a failure is
  // reported and answers false.
  bool HasIssueFileData(std::uint32_t id);
  bool HasTaskFileData(std::uint32_t id);
  // Removes an attachment's stored data in the repair transaction; true when a writer could be
  // made for its key. A failure is reported, discards the run's repairs (the removal may have
  // gone part-way) and answers false; the attachment's record is then kept.
  bool RemoveIssueFileData(std::uint32_t id);
  bool RemoveTaskFileData(std::uint32_t id);

  std::int32_t ErrorCount = 0;
  std::int32_t OutputMode = kOutputStdout;

  // Options; the defaults leave a run that reports and writes nothing.
  bool Repair = false;
  bool RecoverDamagedRevisions = false;
  bool FixHashes = false;
  bool CheckRevisionData = true;
  bool CheckChangeItems = true;
  bool CheckIssueFiles = true;
  bool ConvertFromLocalCodePage = false;
  bool ReencodeText = false;
  bool RecreateFiles = false;
  bool DeleteOrphans = false;
  bool RemoveMissingEntries = false;
  bool CheckRevisionHashes = false;

  // Every stream that is not a stream folder, as the stream checks left it.
  CMap<std::uint32_t, TStreamRecord> StreamMap;
  // Streams without a record that changes or a parent's list of children name: what names
  // them is reported and never repaired away.
  std::set<std::uint32_t> LostStreams;
  // File types by name: the server's, overridden by the repository's of the same name.
  CMap<std::string, TMIMERecord> MIMETypes;
  // Folders and files not yet reached from any stream's root folder (value always true).
  CMap<std::uint32_t, bool> FolderSet;
  CMap<std::uint32_t, bool> FileSet;

 protected:
  // Sends one finished line (without its line end) where OutputMode says; `error` marks an
  // error line. A subclass replaces this to send the lines elsewhere.
  virtual void WriteLine(const std::string& line, bool error);

  // The walking iterators of the file and folder checks: CheckFileStreams and
  // CheckFolderStreams rewrite or delete the record these stand on.
  CIterator& FileIterator() { return m_fileIterator; }
  CIterator& FolderIterator() { return m_folderIterator; }
  // The file revision records the file checks read, in the repair transaction when repairing.
  CIterator& FileRevisionIterator() { return m_fileRevisionIterator; }
  // The writer of a revision's data in `store` (the repair transaction's), for new data and for
  // removing the old, and of an attachment's data (its key: id, 0, 0); a test puts a failing
  // one in its place.
  virtual CBinWritePeer* CreateRepairWriter(CBinaryTable& store, const TFileRevRecord& revision);

  // printf-style forms of Info and Error.
  template <typename... Args>
  void InfoF(const char* format, const Args&... args) {
    std::string line;
    Info(VCM::Printf(line, format, args...));
  }
  template <typename... Args>
  void ErrorF(const char* format, const Args&... args) {
    std::string line;
    Error(VCM::Printf(line, format, args...));
  }

 private:
  // Opens the table under `name` (its own name when none) when the repository database has a
  // table of that name: a check must not create the tables it looks for.
  template <typename Table>
  bool OpenIfExists(Table& table, const char* name, CTransaction* transaction);
  // The same in the repair transaction.
  template <typename Table>
  bool OpenIfExists(Table& table, const char* name = nullptr);
  // A line (an error line) whose last five values name the revision: file id, path, stream id,
  // stream name and `number` (the revision's own number unless another is named). `leading`
  // comes first.
  template <typename... Leading>
  std::string About(const char* format, const TFileRevRecord& revision, std::uint32_t number,
                    const Leading&... leading) {
    const std::string path = GetRevisionPath(revision);
    const std::string stream = GetStreamName(revision.StreamID);
    std::string line;
    return VCM::Printf(line, format, leading..., static_cast<int>(revision.ID), path,
                       static_cast<int>(revision.StreamID), stream, static_cast<int>(number));
  }
  template <typename... Leading>
  void ErrorAbout(const char* format, const TFileRevRecord& revision, std::uint32_t number,
                  const Leading&... leading) {
    Error(About(format, revision, number, leading...));
  }
  // Whether an exception is the database's own (a failing store, a lost connection), which
  // ends the run, rather than a record that does not decode, which is damage of that record.
  static bool IsDatabaseError(const EBaseException& error);
  // Whether an exception says that the database cannot serve just now (a lock or a statement
  // timed out, a deadlock, a back end out of reach) rather than anything about what was read.
  // Stored data that throws as it is read for any other cause (a piece missing, cut or without
  // references, a page failing its checksum, bytes that do not inflate) does not read: that is
  // damage of the revision the data belongs to, whatever the exception's type.
  static bool IsUnavailableError(const EBaseException& error);
  // A walk's next record (its first when `first`): a record that does not decode is an error
  // line "Unreadable <what the describer makes of its key> - '<message>'" and is passed over
  // (its key fields come first and are read before the damaged field). Past a run of
  // kMaxUnreadable such records the walk ends with the last exception.
  static constexpr int kMaxUnreadable = 1000;
  template <typename Record, typename Describe>
  bool WalkNext(CIterator& walk, Record& record, bool first, bool lock, Describe describe) {
    return ReadNext(walk, record, first, lock, [&](const EBaseException& e) {
      ErrorF(IntegMessageUnreadable(), describe(record), e.GetMessageText());
    });
  }
  // The same for a search through a table that another step walks and reports: records that
  // do not decode are passed over without a line.
  template <typename Record, typename OnUnreadable>
  static bool ReadNext(CIterator& walk, Record& record, bool first, bool lock,
                       OnUnreadable onUnreadable) {
    for (int unreadable = 0;; ++unreadable) {
      try {
        return first && unreadable == 0 ? walk.GetFirst(record, lock) : walk.GetNext(record, lock);
      } catch (const EBaseException& e) {
        if (IsDatabaseError(e) || unreadable >= kMaxUnreadable) throw;
        onUnreadable(e);
      }
    }
  }
  template <typename Record>
  static bool SearchNext(CIterator& walk, Record& record, bool first) {
    return ReadNext(walk, record, first, false, [](const EBaseException&) {});
  }
  static const char* IntegMessageUnreadable();
  // "file revision {id,stream(name),revision}" and the like for the lines on unreadable
  // records.
  std::string DescribeRevision(const TFileRevRecord& revision) const;
  std::string DescribeFolderRevision(const TFolderRevRecord& revision) const;
  // A line on a record whose content (a listing, say) does not decode; an error of the
  // database itself passes on.
  void ReportUnreadable(const EBaseException& error, const std::string& record);
  // Whether the bytes are UTF-8 text: valid sequences, no NUL byte, none cut at the end.
  static bool IsUtf8Text(const std::uint8_t* bytes, std::uint32_t length);
  // The change reference check of one revision (the file and stream walk's last part).
  void TestRevisionChange(const TFileRecord& file, TFileRevRecord& revision);
  // Re-reads the revision for update and points it at the stream's creation change.
  void ResetToCreationChange(TFileRevRecord& revision, const TStreamRecord& stream,
                             bool lastWhenNone);
  // Re-reads the revision for update and stores the hash.
  bool StoreHash(const TFileRevRecord& revision, const VCM::CSHA1Hash::Digest& hash);
  // A stored hash that the revision's content (`hash`) contradicts: stored anew with FixHashes
  // in repair mode, else reported. The content is no damage: nothing is emptied for it.
  void ReportWrongHash(const TFileRevRecord& revision, const VCM::CSHA1Hash::Digest& hash);
  // Re-reads the stream for update through the writer; false when it is gone.
  bool ReReadForUpdate(CIterator& writer, TStreamRecord& stream);
  // Fills a recovered revision's fields (Options 0, type "text/generic", now) and looks its
  // change item up.
  void PrepareRecoveredRevision(TFileRevRecord& revision);
  // Read modes of the stored data: a full text by the revision's options, deltas raw.
  static VFH::StreamFlags FullTextMode(std::uint32_t options);
  // The layout bits of a full text (they choose its mode): 0x100 the store's shared fragments,
  // 0x80 uncompressed, neither compressed.
  static constexpr std::uint32_t kLayoutFragments = 0x100;
  static constexpr std::uint32_t kLayoutUncompressed = 0x80;
  static constexpr std::uint32_t kLayoutBits = kLayoutFragments | kLayoutUncompressed;
  // The layout the full-text store gives new full texts.
  std::uint32_t NewFullTextLayout();
  // Whether the store holds an item under the revision's key.
  bool HasStoredData(CBinaryTable& store, const TFileRevRecord& revision);
  // Reads the full text stored under the revision's key into `text`, trying every layout the
  // store may keep it in (compressed first: inflating bytes that were not deflated fails, while
  // the other layouts hand any bytes out as they are); a layout whose text does not match a
  // hash the revision has is passed over. The layout that read it, or none.
  std::optional<std::uint32_t> ReadStoredFullText(const TFileRevRecord& revision,
                                                  VCM::CByteBuffer& text);
  // Whether the revision's content rebuilds from its stored data, matching its hash when it has
  // one; data that throws as it is read does not (an error of the database passes on).
  bool RebuildsContent(const TFileRecord& file, const TFileRevRecord& revision);
  // A revision whose data tests failed may only have lost the options that say how its data is
  // stored: they are taken from what the stores hold for its key, and kept when the content
  // then rebuilds (RebuildsContent). True when the record was rewritten; otherwise, also when
  // an exception passes, the record keeps the options it had.
  bool RestoreStoredForm(const TFileRecord& file, const TFileRevRecord& revision);
  static constexpr VFH::StreamFlags kDeltaReadMode =
      VFH::StreamFlag::kRawAccess | VFH::StreamFlag::kDeltaMode;

  // The content of revision `revision` of the file from the base below or above it (`base`,
  // a full text or a copy) through the deltas between them: reverse deltas walking down to an
  // older revision, forward deltas walking up. None when a piece is missing or damaged.
  std::unique_ptr<VFH::CReadStream> GenerateFromBase(const TFileRecord& file,
                                                     const TStreamRecord& stream,
                                                     const TFileRevRecord& base,
                                                     std::uint32_t revision, bool forward,
                                                     CIterator& revisions,
                                                     CTransaction* transaction, int depth);
  // Where a copy's content comes from: false when the copy leads nowhere.
  struct TCopySource;
  bool FindCopySource(const TFileRecord& file, const TStreamRecord& stream,
                      const TFileRevRecord& copy, TCopySource& source);

  // Replaces the revision's data in `store` by `bytes`, written in `mode` with both encodings
  // set to `encoding`: the new stream is opened first, then the old data removed, then the
  // bytes written. A failure is an error line and marks the run; false then.
  bool ReplaceStoredData(CBinaryTable& store, const TFileRevRecord& revision, VFH::StreamFlags mode,
                         int encoding, const std::uint8_t* bytes, std::uint32_t length);
  bool ReplaceDelta(const TFileRevRecord& revision, bool forward, const VCM::CByteBuffer& reference,
                    const VCM::CByteBuffer& target);
  // Removes the revision's data from `store`, when the store is open and holds some.
  void RemoveStoredData(CBinaryTable& store, const TFileRevRecord& revision);
  // An orphaned file or folder revision record (its key: id, stream, revision): an error line
  // with `report`, or, when orphans are deleted in repair mode, an info line with `fixed` and
  // the record deleted through `walk`; true when deleted.
  bool ReportOrphanedRevision(const char* report, const char* fixed, CIterator& walk,
                              const TRecordBase& record, std::uint32_t id, std::uint32_t stream,
                              std::uint32_t revision);
  // The chain of copies and reverse deltas from the revision must end in a full text.
  bool TestRevisionChain(const TFileRevRecord& revision);

  // Whether a change item, a revision record or a stream entry names the file.
  bool IsNamedFile(const TFileRecord& file);
  // The latest file item (add, edit, delete) that names the file; false when none does.
  bool FindLatestItem(std::uint32_t file, TChangeItemRecord& item);
  // Lists an orphaned file again in the head revision, in its latest item's stream, of the
  // folder that item names, under the item's name (among the deleted files after a delete);
  // the folder's id, or 0 when that cannot be done (the name taken, a record missing).
  std::uint32_t RelinkFile(const TFileRecord& file);
  // Removes the stored data of an orphaned file revision from every store its options name.
  void RemoveOrphanedRevisionData(const TFileRevRecord& revision);

  // What reaches folders and files besides the walk from the stream roots: the folders whose
  // revisions list each folder (as a subfolder, deleted or not), the folders that a change item
  // names (the folder of its path, or the folder an item adds or deletes), and the files that a
  // folder revision lists or a change item names. Read once, at the first question, from the
  // tables as they stand then: later deletions only make it keep more.
  struct TLinks {
    std::map<std::uint32_t, std::set<std::uint32_t>> Parents;
    std::set<std::uint32_t> NamedFolders;
    std::set<std::uint32_t> Files;
  };
  const TLinks& Links();
  // Whether a folder revision, a change item or a stream names the folder.
  bool IsFolderReached(std::uint32_t folder);
  // Whether any revision of the folder, or of the file, is stored.
  bool HasFolderRevisions(std::uint32_t folder);
  bool HasFileRevisions(std::uint32_t file);
  // A folder whose record is missing while its revisions survive: with RecreateFiles in repair
  // mode the record is made again from them (its streams, the newest revision in each as the
  // head, the folder that lists it as the parent); true when the record exists now.
  bool RecreateFolder(std::uint32_t folder);

  template <typename OwnerRecord, typename NameOf>
  void CheckAttachments(CIterator& attachments, CTable& owners, bool task, NameOf nameOf);
  bool HasAttachmentData(CBinaryTable& store, std::uint32_t id, const char* failure);
  bool RemoveAttachmentData(CBinaryTable& store, std::uint32_t id, const char* failure);
  // Reads every file type of the database's MIME table into MIMETypes, when it has one.
  void LoadMIMETypes(CDatabase& database, CTransaction* transaction);

  // Sets the walking stream iterator on the stream again after an update moved it.
  void Reposition(const TStreamRecord& stream);

  // The checks of one item of a valid change by its type; true when the item was deleted.
  bool CheckChangeItem(const TStreamRecord& stream, const TChangeRecord& change,
                       TChangeItemRecord& item);
  // Makes `revision` the file's head in the stream (adding the stream when the file has no
  // entry for it) and rewrites the file record through the file iterator.
  void SetStreamHead(const TStreamRecord& stream, TFileRecord& file, std::uint32_t revision);
  // The shared folders whose folder on the view's second stream lies at or below its second
  // path, each seen from that stream (its other side second); the view's own record excluded.
  CArray<TSharedFolderView> FindSharedFoldersAt(const TSharedFolderView& view);

  CDatabase& m_repository;
  CDatabase* m_server;
  std::unique_ptr<CTransaction> m_transaction;  // the repair transaction

  CIssueTable m_issues;
  CIssueActionTable m_issueActions;
  CIssueFieldTable m_issueFields;
  CIssueFileTable m_issueFiles;
  CBinaryTable m_issueFileData;
  CIssueFileTable m_taskFiles;
  CBinaryTable m_taskFileData;
  CFileTable m_files;
  CFileRevTable m_fileRevisions;
  CFolderTable m_folders;
  CFolderRevTable m_folderRevisions;
  CChangeTable m_changes;
  CChangeItemTable m_changeItems;
  CChangeTable m_localChanges;
  CChangeItemTable m_localChangeItems;
  CStreamTable m_streams;
  CBinaryTable m_revisions;
  CBinaryTable m_reverseDeltas;
  CBinaryTable m_forwardDeltas;
  CWSChangeTable m_wsChanges;
  CWSChangeItemTable m_wsChangeItems;
  CClientIdentityTable m_clientIdentities;
  CStreamComponentTable m_sharedFolders;
  CMergePathTable m_mergeRules;
  CMergePathChangeTable m_mergeRuleChanges;
  CStreamDataTable m_projectItems;
  CStreamDataHistoryTable m_projectItemHistory;

  // Declared after the tables and the transaction, so that they go first.
  CIterator m_issueIterator;
  CIterator m_issueActionIterator;
  CIterator m_issueFieldIterator;
  CIterator m_issueFileIterator;
  CIterator m_taskFileIterator;
  CIterator m_fileIterator;
  CIterator m_fileRevisionIterator;
  CIterator m_folderIterator;
  CIterator m_folderRevisionIterator;
  CIterator m_changeIterator;
  CIterator m_changeItemIterator;
  CIterator m_localChangeIterator;
  CIterator m_localChangeItemIterator;
  CIterator m_streamIterator;

  TStreamRecord m_scratchStream;
  bool m_repairFailed = false;  // a rewrite of stored data failed: roll back
  // (file, stream) pairs whose re-encoding is under way: copies between two streams lead each
  // one's re-encoding to check the other stream, which must not start the first one again.
  std::set<std::pair<std::uint32_t, std::uint32_t>> m_reencoding;
  // Streams whose root folder record is missing (TestReferenced): their trees cannot be walked,
  // so the folders of these streams are never deleted as orphans.
  std::set<std::uint32_t> m_rootlessStreams;
  std::optional<TLinks> m_links;  // Links, once read
  std::string ReportText;
};

}  // namespace KORVAN::VDB
