#pragma once
// FastExporter: writes the history of one repository as a git fast-import stream.
//
// A run: RunExport starts the server core on the data path, opens the repository for reading
// (OpenRepository), then Export resolves the forced-mainline and ignored stream lists, builds
// the stream tree below the trunk (FastExporterStreams.cpp) and walks it change by change
// (FastExporterWalk.cpp), handing every line to the fast-import writer (CFastImportWriter).
//
// Stream tree: the trunk is the root entry; below each entry the streams based on it (first
// BaseStreams entry), each with its branch name and the parent's change (branch point) after
// which it starts. An entry with the mainline flag writes its commits to "master".
//
// Walk (per entry, changes in RefNo order): a commit per change whose items write a line (the
// root's first change after an initial commit of the tree the root started with); after each
// change, the children whose branch point it reached (and, before it, those made before it: a
// branch point below its number): a mainline child of a mainline entry tags the entry's name on
// master and takes the mainline over (the entry's walk ends, with a diagnostic counting the
// changes left out); any other child gets a branch-creation commit from the entry's commit at
// that point (to "master" for the trunk's mainline child), then its own walk. Mainline choice,
// among two or more children: the first one named in "forced-mainlines", else the one that
// branches off latest; the trunk hands the mainline on, below it a child is mainline only where
// its parent is. A child starts at its parent's commit by mark, never by a branch name (which a
// takeover may have moved on); a parent without a commit yet gives a root commit and no tag.
// Preview runs the same walk, writing only its listing. A change's items come with their file
// and file revision records from one query per change on a read-only SQLite database
// (VDB::CChangeFileQuerySQLite), item by item with a lookup per record elsewhere; a record the
// query does not hand out is looked up, so both ways meet a missing or damaged one alike.
//
// Branch names: the stream's name prefixed by its folder streams' names ("%s_%s"), the top-level
// folder excepted, blanks as "_", cut to 32 characters and made a valid git ref name; a name
// already taken (by an earlier entry of the tree, or "master") gets "_2", "_3", ... with a
// diagnostic. Streams below a folder named "release", "releases", "archive" or "features" are
// not exported.
//
// The stream: "feature done" first (RunExport writes it before opening anything, Export at its
// start), "done" last, only when the run succeeded, so git fast-import refuses the stream of a
// run that failed at any point (CFastImportWriter.h).
//
// Invariants:
//   1. The failure flag only goes from clear to set; the run fails when it is set at the end,
//      and then no "done" is written.
//   2. Every stream appears at most once in the tree (the visited set), and every entry has a
//      branch name of its own.
//   3. The run writes nothing to the databases: every read goes through iterators, or the
//      query of a change's files, without a transaction.
//
// Diagnostics go to the error stream, each beginning with "** " (Messages.h); none stops the
// walk, but those of a failure (Fail) fail the run.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fastexport/CFastImportWriter.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VCM {
class CFilePath;
}

namespace KORVAN::VSM {
class CApplication;
class CConnection;
class CRepository;
}  // namespace KORVAN::VSM

namespace KORVAN::VSO {
class CReposView;
}

namespace KORVAN::FastExport {

// Reads the bytes of one file revision as the given stream sees it (revision 1 of a file held
// by a base stream stands for that stream's head revision), whole and checked; they stay valid
// until the next call. None when the revision cannot be read. May throw EBaseException.
// `known`, when set, is the file revision record read with the change item that made the
// revision: the reader may take it for the lookup of that key.
using RevisionReader = std::function<std::optional<std::string_view>(
    const VDB::TFileRecord& file, const VDB::TStreamRecord& stream, std::uint32_t revision,
    VDB::CIterator& fileRevisions, const VDB::TFileRevRecord* known)>;

// What an export reads: the repository's tables, the server database's user table and the
// repository's revision reader. The tables must be open and outlive the export.
struct TExportSource {
  VDB::CTable* Streams = nullptr;
  VDB::CTable* Changes = nullptr;
  VDB::CTable* ChangeItems = nullptr;
  VDB::CTable* Files = nullptr;
  VDB::CTable* FileRevisions = nullptr;
  VDB::CTable* Folders = nullptr;
  VDB::CTable* FolderRevisions = nullptr;
  VDB::CTable* ClientIdentities = nullptr;
  VDB::CTable* Users = nullptr;
  RevisionReader ReadRevision;
};

class FastExporter {
 public:
  struct StreamEntry {
    std::vector<std::unique_ptr<StreamEntry>> Children;  // in ChildStreams order
    std::uint32_t BranchPoint = 0;  // parent's RefNo after which it starts; 0 for the root
    bool Handled = false;           // the walk has written (or passed) its branch point
    std::string BranchName;
    VDB::TStreamRecord Stream;
    bool InitialCommit = false;  // the root's first change still writes the initial commit
    bool Mainline = false;       // commits go to "master"
    // The commit the stream's branch is at: its last commit, or the one it started at; 0 while
    // there is none. Children start here.
    std::int32_t HeadMark = 0;
    // The diagnostic of a renamed branch name, kept until the walk first writes the name.
    std::string NameNote;
  };

  // The stream goes to `out`, diagnostics to `err`.
  FastExporter(std::FILE* out, std::FILE* err);
  FastExporter(const FastExporter&) = delete;
  FastExporter& operator=(const FastExporter&) = delete;
  ~FastExporter();

  void SetFlatten(bool flatten) { m_flatten = flatten; }
  void SetPreview(bool preview) { m_writer.SetPreview(preview); }
  // ";"-separated stream paths; empty: none.
  void SetForcedMainlines(std::string list) { m_forcedText = std::move(list); }
  void SetIgnoredStreams(std::string list) { m_ignoredText = std::move(list); }
  // The committer address of changes without a user address.
  void SetPlaceholderAddress(std::string address) { m_placeholder = std::move(address); }
  // The folder of the native databases' logs (--logpath); empty: looked for (NativeLogFolder.h).
  void SetLogPath(std::string folder) { m_logPath = std::move(folder); }
  // The MySQL or MariaDB database of a server kept there, as the server's settings give it
  // ("MySQLServer" host[:port], "MySQLDB", "MySQLUsername", "MySQLPassword"); read in place of
  // the data folder when Server is not empty.
  struct TMySQLSettings {
    std::string Server;
    std::string Database;
    std::string User;
    std::string Password;
  };
  void SetMySQLSettings(TMySQLSettings settings) { m_mySql = std::move(settings); }

  // Writes the stream's first line ("feature done") and flushes it, before anything is read or
  // waited for; RunExport and Export write it otherwise (once).
  void BeginStream() { m_writer.WriteFeatureDone(); }

  // The whole run on a server data path: true when the export ran to its end with the failure
  // flag clear.
  bool RunExport(const std::string& serverDb, const std::string& reposDb,
                 const std::string& streamName, const std::string& sqlServer,
                 const std::string& sqlInstance, const std::string& sqlSchema,
                 const std::string& sqlDatabase, const std::string& sqlUser,
                 const std::string& sqlPassword);

  // The source an export reads from an open repository: its tables, the server's user table and
  // its revision reader (which keeps its buffers as long as the source, or a copy, lives).
  static TExportSource SourceOf(VSM::CRepository& repository, VDB::CTable* users);

  // The export on an open source: stream lists, tree, walk, between the stream's first and last
  // lines. True when the trunk was found, the walk ran to its end with the failure flag clear
  // and the output took every byte.
  bool Export(const TExportSource& source, const std::string& streamName);

  // The tree after Export (null before, or when the trunk was not found).
  const StreamEntry* GetRoot() const { return m_root.get(); }
  const std::set<std::uint32_t>& GetForcedSet() const { return m_forced; }
  const std::set<std::uint32_t>& GetIgnoredSet() const { return m_ignored; }
  bool Failed() const { return m_failed; }

 private:
  // What a run on a data path holds: the application, the repository, the in-process connection
  // and the repository view on it (not initialised: it has no client), in the order they are
  // made and released in reverse.
  struct TRuntime {
    TRuntime();
    ~TRuntime();
    std::unique_ptr<VSM::CApplication> Application;
    std::unique_ptr<VSM::CRepository> Repository;
    std::unique_ptr<VSM::CConnection> Connection;
    std::unique_ptr<VSO::CReposView> View;
  };

  // ---- start-up (FastExporterStart.cpp) ----
  bool OpenRepository(const std::string& serverDb, const std::string& reposDb);
  void Diagnostic(const std::string& text);
  // A diagnostic of a failure: the run will fail.
  void Fail(const std::string& text);
  // Flushes the stream (a failure to is one of the run's); true when the run succeeded.
  bool Finish();

  // ---- stream tree (FastExporterStreams.cpp) ----
  void ParseStreamList(const std::string& list, std::set<std::uint32_t>& set);
  // The stream a path names; 0 when it names none, with the reason (a diagnostic line) in
  // `why` when given.
  std::uint32_t FindStreamByPath(const std::string& path, std::string* why = nullptr);
  // False, the reason in `why` (a diagnostic line, or empty), when the trunk cannot be loaded.
  bool LoadStreams(const std::string& trunkPath, std::string& why);
  bool BuildStreamTree(std::uint32_t streamId, StreamEntry& entry);
  std::string BranchNameForStream(StreamEntry& entry, const VDB::TStreamRecord& stream);
  void MakeBranchNamesUnique(StreamEntry& entry, std::set<std::string>& taken);
  // Fails the run, one diagnostic per stream, when changes, file revisions or a list of
  // children name a stream that has no record: the export would leave its history out.
  void ReportLostStreams();

  // ---- committer (FastExporterWalk.cpp) ----
  std::string CommitterIdentity(const VDB::TChangeRecord& change);
  std::string LookupUserIdentity(const VDB::TChangeRecord& change);
  std::int64_t ChangeSeconds(const VDB::TChangeRecord& change);

  // ---- change walk (FastExporterWalk.cpp) ----
  void ExportChanges(StreamEntry& entry);
  void ChooseMainline(StreamEntry& entry);
  // False when a missing file record ends the entry's walk.
  bool WriteChange(StreamEntry& entry, const VDB::TChangeRecord& change, VDB::CIterator& items);
  void WriteInitialCommit(StreamEntry& entry, const VDB::TChangeRecord& change);
  // Starts the children not yet handled whose branch point is at most `upTo`, at the entry's
  // state after `last` (the change they are made after; an empty record before the first);
  // answers the child that took the mainline over, if one did.
  StreamEntry* HandleBranchPoints(StreamEntry& entry, std::uint32_t upTo,
                                  const VDB::TChangeRecord& last, std::int32_t count);
  // After a takeover: the changes of the entry from the iterator's position on are not written.
  void ReportDroppedChanges(const StreamEntry& entry, const StreamEntry& successor,
                            VDB::CIterator& changes, bool current);
  // The stream that holds a file or folder (its lists in a file record) for the entry and the
  // revision of it the entry started with; false, with `noHeadFormat` reported, when none does.
  bool FindStartRevision(const StreamEntry& entry, const VDB::TFileRecord& lists,
                         const char* noHeadFormat, std::uint32_t& streamId,
                         std::uint32_t& revision);
  // Both answer false when a record of the tree is missing: the copy ends there.
  bool CopyBaseStream(StreamEntry& entry, std::uint32_t folderId, const VCM::CFilePath& path);
  bool ExportFileRevision(StreamEntry& entry, std::uint32_t fileId, const VCM::CFilePath& path);
  // Reads a revision; none when it cannot be read (an exception's text is reported).
  std::optional<std::string_view> ReadRevision(const VDB::TFileRecord& file,
                                               const VDB::TStreamRecord& stream,
                                               std::uint32_t revision,
                                               const VDB::TFileRevRecord* known = nullptr);
  // Writes one file; an unreadable revision (none) is written empty and answers false: the
  // caller then fails the run with a diagnostic naming the revision.
  bool WriteFile(const std::string& path, std::optional<std::string_view> bytes);
  std::string EffectiveBranch(const StreamEntry& entry) const;
  // The walk writes the entry's branch name (its branch, or a tag): its note is said now.
  void NoteBranchNameUsed(StreamEntry& entry);
  // A path as written: components git refuses are renamed, with a diagnostic once per path; a
  // component that has no form git takes throws, which ends the walk before the path.
  std::string GitPath(const VCM::CFilePath& path);
  // A change's message as written: NUL bytes dropped, with a diagnostic once per change.
  std::string CommitMessage(const VDB::TChangeRecord& change);

  std::FILE* m_err;
  // Declared first: the iterators below are closed before the tables they read go.
  std::unique_ptr<TRuntime> m_runtime;
  CFastImportWriter m_writer;
  TExportSource m_source;
  bool m_failed = false;
  std::unique_ptr<StreamEntry> m_root;

  // The back end reads a change's items with their file records in one query
  // (VDB::CChangeFileQuerySQLite); otherwise they are read item by item.
  bool m_joinedChangeFiles = false;
  VDB::CIterator m_folderIterator;
  VDB::CIterator m_folderRevIterator;
  VDB::CIterator m_fileIterator;
  VDB::CIterator m_fileRevIterator;
  VDB::CIterator m_streamIterator;
  VDB::CIterator m_clientIdentityIterator;
  VDB::CIterator m_userIterator;

  std::string m_forcedText;
  std::set<std::uint32_t> m_forced;
  std::string m_ignoredText;
  std::set<std::uint32_t> m_ignored;
  std::set<std::uint32_t> m_visited;
  std::set<std::uint32_t> m_lostChildren;  // listed as children, without a record
  std::map<std::uint32_t, std::string> m_userCache;
  std::set<std::string> m_renamedPaths;      // reported already
  std::set<std::uint32_t> m_cleanedChanges;  // reported already
  std::string m_placeholder;
  std::string m_logPath;
  TMySQLSettings m_mySql;
  bool m_flatten = false;
};

}  // namespace KORVAN::FastExport
