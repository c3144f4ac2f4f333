#include "vdb_sqlite/CDatabaseSQLite.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/System.h"
#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/DatabaseTrace.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CReadOnlyVfs.h"
#include "vdb_sqlite/CTableExportPeerSQLite.h"
#include "vdb_sqlite/CTableImportPeerSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/CTransactionPeerSQLite.h"
#include "vdb_sqlite/DurabilityPragmas.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseSQLite, CDatabase)

namespace {

// Open flags. Every handle of a writable database is opened in SQLite's serialised mode (its own
// mutex): the statement cache is shared by all threads, and the statement it pushes out may
// belong to a handle another thread is using at that moment; a client database without proxy also
// gives every thread the same handle.
constexpr int kOpenReadWrite = SQLITE_OPEN_READWRITE;
constexpr int kOpenCreate = SQLITE_OPEN_CREATE;
constexpr int kOpenSerialised = SQLITE_OPEN_FULLMUTEX;
// A read-only database is the exporter's, which reads it from one thread at a time: its handles
// and statements are never used by two threads at once, so they go without SQLite's mutexes.
constexpr int kOpenUnserialised = SQLITE_OPEN_NOMUTEX;
constexpr int kOpenSharedCache = SQLITE_OPEN_SHAREDCACHE;
constexpr int kOpenPrivateCache = SQLITE_OPEN_PRIVATECACHE;
// The blob file of a writable database: read-write, created when missing, and a cache of its
// own for every handle. Handles in one shared cache share its table locks and its read
// transaction: a transaction writing fragments would lock every reader out of the table until
// it ends, and a reader would see the file as it was when another handle of the cache began
// reading, older than the main file's rows that name the fragments it looks for.
constexpr int kBlobOpenFlags = kOpenReadWrite | kOpenCreate | kOpenSerialised | kOpenPrivateCache;

constexpr char kMainFileSuffix[] = ".db";
constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY;
constexpr int kOpenUri = SQLITE_OPEN_URI;

// The name SQLite is given for a file path. This sqlite3 build reads a name that begins with
// "file:" as a URI (its USE_URI default) whatever the open flags say, so a relative path is
// passed as "./path": "file:x?mode=memory" then names a file, never an in-memory store.
// A database file is made by the server before SQLite opens it, mode 0600: SQLite would make it
// readable by every account (0644), and its journal and WAL files take the database file's
// mode. An empty file is an empty database to SQLite; an existing name is left as it is.
void CreatePrivateFile(const std::string& path) { Platform::CreateNewFile(path); }

std::string FileName(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : "./" + path;
}
constexpr char kBlobPathFormat[] = "%s_blob.db";

// Whether the file's header marks a database in write-ahead-log mode: its write and read
// versions (bytes 18 and 19) are 2; a rollback-journal database has 1 there.
constexpr std::size_t kHeaderVersionOffset = 18;
bool IsWalModeFile(const std::string& path) {
  const int fd = Platform::OpenFileForReading(path);
  if (fd < 0) return false;
  std::uint8_t header[kHeaderVersionOffset + 2] = {};
  const std::optional<std::size_t> read = Platform::ReadFile(fd, header, sizeof header);
  Platform::CloseFile(fd);
  return read == sizeof header && header[kHeaderVersionOffset] == 2 &&
         header[kHeaderVersionOffset + 1] == 2;
}

// The name of a file opened read-only (through the database's CReadOnlyVfs, which creates,
// writes and deletes nothing), a URI.
// - A write-ahead-log database without its log was closed by every writer (a writer keeps the
//   log while it has the file open), so it is opened as immutable: without locks, wal-index or
//   log. A writer that opens it later is caught by CheckImmutableFiles.
// - With a log present the log holds committed data: the file is opened read-only the ordinary
//   way, and reads take the log's read locks, which no writer waits for; the wal-index is opened
//   for reading only ("readonly_shm"), or kept in heap memory where none can be trusted or none
//   lies beside the log (CReadOnlyVfs).
// - A rollback-journal database (a blob file of the old mode) is opened the ordinary way too:
//   its locks keep out the pages of a writer's transaction that has not committed, which such a
//   writer puts into the file itself, and SQLite looks for a hot journal (one a writer that
//   died left behind), which a read-only handle cannot roll back: reading then fails with
//   SQLITE_READONLY_ROLLBACK rather than reading pages half written.
constexpr char kImmutableQuery[] = "?immutable=1";
std::string ReadOnlyFileName(const std::string& path) {
  std::string uri = "file:";
  for (const char c : FileName(path)) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri.push_back(c);
    }
  }
  std::error_code error;
  if (std::filesystem::exists(path + "-wal", error) || !IsWalModeFile(path))
    return uri + "?readonly_shm=1";
  return uri + kImmutableQuery;
}

// The open flags of a read-only handle of the file named so (ReadOnlyFileName). Handles of a file
// that may be written meanwhile share one cache, whose read transaction holds one state of the
// file for all of them. An immutable file has no writer: each handle keeps its pages to itself,
// without the locks and mutexes of a shared cache.
int ReadOnlyOpenFlags(const std::string& name) {
  const bool immutable = name.ends_with(kImmutableQuery);
  return kOpenReadOnly | kOpenUri | kOpenUnserialised |
         (immutable ? kOpenPrivateCache : kOpenSharedCache);
}

// Whether a handle reads its file as immutable (ReadOnlyFileName): SQLite then takes no lock on
// it at all, and a read transaction there holds nothing another connection could wait for.
bool IsImmutable(sqlite3* handle) {
  const char* name = sqlite3_db_filename(handle, "main");
  return name != nullptr && sqlite3_uri_boolean(name, "immutable", 0) != 0;
}

// Whether a read failed for a while only: the file is locked by a writer (recovering its log, or
// closing the database and removing its log), or a writer's wal-index has no read mark this
// reader may use yet (it cannot set one in a wal-index it only reads).
bool IsBusyRead(sqlite3* handle, int result) {
  if (result == SQLITE_OK) return false;
  const int code = handle != nullptr ? sqlite3_extended_errcode(handle) : result;
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || code == SQLITE_READONLY_CANTINIT;
}

// Whether the handle's last failure is SQLite's refusal to read a file behind a hot journal,
// which a read-only handle cannot roll back.
bool IsHotJournalRefusal(sqlite3* handle) {
  return handle != nullptr && sqlite3_extended_errcode(handle) == SQLITE_READONLY_ROLLBACK;
}

// Read-only handles (the exporter's) read with a bounded memory, whatever the length of the
// history: a page cache of a fixed size, shared by the read-only handles of a file that a writer
// may have open, and each handle's own for an immutable file (the exporter keeps a handful of
// handles, whatever the history). The cache is for the index and record pages that the lookups
// pass through again and again; revision data is read once. The main file's records (file
// revisions, the rows that name each revision's fragments) are looked up for every revision
// read, those of a seldom edited file far apart in the file: 2 MiB holds the inner pages of
// their trees and the records in use. The blob file's pages are mostly fragment data, read once
// by row: 1 MiB holds the inner pages of its tree (at 32,000 changes, half of it).
// A larger cache pays less than the exporter's room for chain texts (FastExporterStart.cpp), a
// text kept there sparing a whole walk down its chain (its full text and deltas read again, their
// records looked up again). With 4 MiB and 2 MiB here and 2 MiB of texts, the export of 32,000
// changes took about a tenth more time than with 2 MiB and 1 MiB here and 6 MiB of texts, on a
// history whose files are edited hundreds of times and on one of real work alike, and peaked
// higher.
constexpr char kReadOnlyMainPagePragmas[] = "PRAGMA cache_size=-2048;";
constexpr char kReadOnlyBlobPagePragmas[] = "PRAGMA cache_size=-1024;";
// Read-only handles also read their file through a memory map as long as the file was at the
// open (SQLite reads what lies beyond by reads of the file). A page then comes from the map
// with no copy into the page cache: on a history of wide changes (50,000 files, changes of
// 10-60 files) the export of 2,000 changes took a sixth less processor time. The mapped pages
// count in the process's resident size (an earlier build read without a map for that): that
// export peaked at 104 MiB instead of 24 MiB, its files holding 84 MiB; they are the files' own
// pages, which the system takes back first, and every first touch of one costs a page fault.
// SQLite's locks keep a page from changing under a read; a file that another program cuts short
// ends the run with one line instead of SIGBUS (Platform::CMappedFileScope, held while the database
// is open).
constexpr std::uintmax_t kMapStep = std::uintmax_t{1} << 20;

// The map pragma of a read-only handle of `path`: its size now, in whole MiB (none for a file
// that cannot be looked at).
std::string MapPragma(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  const std::uintmax_t mapped = error ? 0 : (size + kMapStep - 1) / kMapStep * kMapStep;
  return "PRAGMA mmap_size=" + std::to_string(mapped) + ";";
}

// The settings of a newly opened handle: durability, and the page reads of a read-only one
// (`readOnlyPragmas`, the main file's or the blob file's, and the map of the file at `path`).
int ApplyHandlePragmas(sqlite3* handle, bool readOnly, const char* readOnlyPragmas,
                       const std::string& path) {
  const int result = ApplyDurabilityPragmas(handle);
  if (result != SQLITE_OK || !readOnly) return result;
  const std::string pragmas = readOnlyPragmas + MapPragma(path);
  return sqlite3_exec(handle, pragmas.c_str(), nullptr, nullptr, nullptr);
}

// The catalogue tables, created at every open.
constexpr char kCreateSchemaTables[] =
    "CREATE TABLE IF NOT EXISTS [korvan_schema_tables] ([name] VARCHAR(32),[isbinary] "
    "TINYINT,[isautoinc] TINYINT,CONSTRAINT [PK_korvan_schema_table] PRIMARY KEY ([name]));";
constexpr char kCreateSchemaFields[] =
    "CREATE TABLE IF NOT EXISTS [korvan_schema_fields] ([tbname] VARCHAR(32),[fieldno] "
    "TINYINT,[name] VARCHAR(32),[type] TINYINT,[options] INT,CONSTRAINT "
    "[PK_korvan_schema_fields] PRIMARY KEY ([tbname],[fieldno]));";
constexpr char kCreateSchemaIndexes[] =
    "CREATE TABLE IF NOT EXISTS [korvan_schema_indexes] ([tbname] VARCHAR(32),[indexno] "
    "TINYINT,[duplicates] TINYINT,[fldcount] TINYINT,[fld0] TINYINT,[fld1] TINYINT,[fld2] "
    "TINYINT,[fld3] TINYINT,[fld4] TINYINT,[fld5] TINYINT,[fld6] TINYINT,[fld7] "
    "TINYINT,CONSTRAINT [PK_korvan_schema_indexes] PRIMARY KEY ([tbname],[indexno]));";
constexpr char kCacheSizePragma[] = "PRAGMA cache_size=4000;";
constexpr char kWalPragma[] = "PRAGMA journal_mode=WAL;";
// The blob file's log is cut back to this size when a checkpoint has emptied it, so that one
// large transaction does not leave a log of its size behind for good (a rollback journal went
// with its commit).
constexpr char kBlobLogLimitPragma[] = "PRAGMA journal_size_limit=67108864;";
// The blob handles of connection contexts read fragments by their hash, each once, and a context
// has up to two of them, each with a cache of its own: their pages are the index pages the
// lookups pass through, which a small cache holds.
constexpr char kContextBlobCachePragma[] = "PRAGMA cache_size=-256;";
// Reading the schema cookie reads the file's first page: a file that is no database, or a hot
// journal that a read-only handle cannot roll back, fails here.
constexpr char kReadSchemaVersion[] = "PRAGMA schema_version;";

constexpr char kTableExists[] = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
constexpr char kBeginBlobTransaction[] = "BEGIN IMMEDIATE TRANSACTION;";
// Begins a read transaction: reading the schema cookie fixes what the handle sees of the file
// (in a rollback-journal file: takes its shared lock) until the transaction ends.
constexpr char kBeginRead[] = "BEGIN DEFERRED TRANSACTION;PRAGMA schema_version;";
constexpr char kAnalyze[] = "ANALYZE main;";

// The catalogue walk. Rows of a table's fields and indexes come in number order.
constexpr char kSelectCatalogueTables[] =
    "SELECT * FROM [korvan_schema_tables] ORDER BY [name] COLLATE BINARY";
constexpr char kSelectCatalogueFields[] =
    "SELECT * FROM [korvan_schema_fields] WHERE [tbname]=? ORDER BY [fieldno]";
constexpr char kSelectCatalogueIndexes[] =
    "SELECT * FROM [korvan_schema_indexes] WHERE [tbname]=? ORDER BY [indexno]";
// Columns of the catalogue rows.
constexpr int kTableNameColumn = 0;
constexpr int kTableBinaryColumn = 1;
constexpr int kTableAutoIncColumn = 2;
constexpr int kFieldNameColumn = 2;
constexpr int kFieldTypeColumn = 3;
constexpr int kFieldOptionsColumn = 4;
constexpr int kIndexDuplicatesColumn = 2;
constexpr int kIndexFieldCountColumn = 3;
constexpr int kIndexFirstFieldColumn = 4;

// The hour of the local day in which the query planner's statistics are refreshed.
constexpr int kAnalyzeHour = 4;

// A connection flag is set when the key is present and its value reads as a non-zero integer.
std::uint64_t KeyOf(const CTransactionPeerSQLite& transaction) {
  return reinterpret_cast<std::uintptr_t>(&transaction);
}

}  // namespace

// ---- construction -------------------------------------------------------------------------

void CDatabaseSQLite::ConfigureLibrary() {
  // SQLite's memory statistics take a process-wide mutex around every allocation and free it
  // makes; nothing here reads them (no soft heap limit, no sqlite3_memory_used). Once SQLite is
  // in use the call is refused and changes nothing, which is harmless.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

CDatabaseSQLite::CDatabaseSQLite() : CDatabaseSQLite(Platform::GetSystemClock()) {}

CDatabaseSQLite::CDatabaseSQLite(Platform::IClock& clock)
    : CDatabaseAbstractCached([&clock] { return clock.MonotonicMilliseconds() / 1000; }),
      CSQLGenerator(SqlDialect::SQLite),
      m_clock(&clock),
      m_current(std::make_unique<THandleGeneration>()),
      m_existenceStatement(clock),
      m_transactionLock(m_lock, clock),
      m_detachStopwatch(clock),
      m_generationStopwatch(clock) {
  RegisterCachedDatabase(this);
}

CDatabaseSQLite::~CDatabaseSQLite() {
  // Out of the registry first, so that no release of a connection owner reaches a database
  // that is closing.
  VCM::CCriticalSectionGuard registry(GetRegistryLock());
  UnregisterCachedDatabase(this);
  VCM::CCriticalSectionGuard guard(m_lock);
  m_existenceStatement.Finalize();
  m_statements.Clear();
  FreeHandleGeneration(m_current);
  FreeHandleGeneration(m_previous);
  // Closing the handle ends the read transaction that holds the snapshot.
  FreeDBHandle(m_snapshotHandle);
  if (m_readOnlyVfs != nullptr) m_readOnlyVfs->Unregister();
}

bool CDatabaseSQLite::Open(const CConnectionSettings& settings) {
  const std::string* path = settings.Find("path");
  // An empty path would name a hidden file in the working folder.
  if (path == nullptr || path->empty()) return false;
  // SQLite stops a file name at a NUL byte: the file would not be the one GetPath reports.
  if (path->find('\0') != std::string::npos) return false;

  VCM::CCriticalSectionGuard registry(GetRegistryLock());
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM::Printf(m_blobPath, kBlobPathFormat, *path);
  m_path = *path + kMainFileSuffix;
  m_proxy = GetConnectionFlag(settings, "proxy");
  m_client = m_proxy || GetConnectionFlag(settings, "client");
  m_compatBinaries = GetConnectionFlag(settings, "compatbinaries");

  if (IsReadOnly()) {
    OpenReadOnly();
    m_opened = true;
    return true;
  }
  int flags = kOpenReadWrite | kOpenSerialised;
  if (GetConnectionFlag(settings, "create")) flags |= kOpenCreate;
  if (flags & kOpenCreate) CreatePrivateFile(m_path);
  if (!m_client) flags |= kOpenSharedCache;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(MainFileName().c_str(), &handle, flags, VfsName()) != SQLITE_OK ||
      ApplyHandlePragmas(handle, false, nullptr, m_path) != SQLITE_OK) {
    sqlite3_close(handle);  // SQLite hands out a handle even when the open fails
    return false;
  }
  m_openFlags = flags & ~kOpenCreate;
  m_current->OwnerHandles.SetAt(OwnerKey(), handle);
  if (!m_client) ExecuteSQLite(handle, kCacheSizePragma, nullptr, *m_clock);
  ExecuteSQLite(handle, kWalPragma, nullptr, *m_clock);
  ExecuteSQLite(handle, kCreateSchemaTables, nullptr, *m_clock);
  ExecuteSQLite(handle, kCreateSchemaFields, nullptr, *m_clock);
  ExecuteSQLite(handle, kCreateSchemaIndexes, nullptr, *m_clock);
  m_opened = true;
  return true;
}

void CDatabaseSQLite::OpenReadOnly() {
  m_readOnlyVfs = CReadOnlyVfs::Create();
  if (m_readOnlyVfs == nullptr) ThrowReadFailure(m_path, SQLiteMessages::kNoReadOnlyVfs);
  // The flags of each handle follow from the name it opens its file by (ReadOnlyOpenFlags).
  m_openFlags = kOpenReadOnly | kOpenUri | kOpenUnserialised;
  m_mainMapScope = std::make_unique<Platform::CMappedFileScope>(m_path);
  m_current->OwnerHandles.SetAt(OwnerKey(),
                                OpenFirstReadOnlyHandle(m_path, kReadOnlyMainPagePragmas));
  // One read transaction, held while the database is open, fixes the main file as it is now
  // for every handle of the shared cache: whatever a writer commits meanwhile, the reader sees
  // one state of the records (a write-ahead log's reader keeps no writer waiting). The blob
  // file is read in short transactions instead: a writer commits it before the main file, so
  // every fragment the records of this state name is there for any later read.
  m_snapshotHandle = OpenMainHandle();
  if (const int result = ReadWithRetries(m_snapshotHandle, kBeginRead); result != SQLITE_OK) {
    sqlite3* handle = std::exchange(m_snapshotHandle, nullptr);
    FailReadOnlyOpen(m_path, handle, result);
  }
  // The blob file is looked at now, so that a reader learns at the start that it cannot be read
  // (a hot journal above all) rather than at its first fragment. None lies there before the
  // first binary table, or in a database of the legacy layout.
  // A file without tables is no database of this system (an empty file, one a failed start
  // left), and binary tables of the fragment layout (a "_frags" table beside each) keep their
  // bytes in the blob file: either is said now, once, rather than as every table or revision
  // that cannot be read.
  CSQLiteStatement tables(*m_clock);
  tables.Prepare(nullptr, m_snapshotHandle,
                 "SELECT count(*), count(CASE WHEN name LIKE '%\\_frags' ESCAPE '\\' THEN 1 END) "
                 "FROM sqlite_master WHERE type='table'");
  const bool empty = tables.Step() && tables.ColumnInt64(0) == 0;
  const bool fragments = !empty && tables.ColumnInt64(1) > 0;
  tables.Reset();
  std::string text;
  if (empty) ThrowReadFailure(m_path, SQLiteMessages::kEmptyDatabase);
  std::error_code error;
  if (!std::filesystem::exists(m_blobPath, error)) {
    if (fragments)
      ThrowReadFailure(m_path, VCM::Printf(text, SQLiteMessages::kBlobFileMissing, m_blobPath));
    return;
  }
  m_blobMapScope = std::make_unique<Platform::CMappedFileScope>(m_blobPath);
  m_current->OwnerBlobHandles.SetAt(GetOwnerThreadId(),
                                    OpenFirstReadOnlyHandle(m_blobPath, kReadOnlyBlobPagePragmas));
}

int CDatabaseSQLite::ReadWithRetries(sqlite3* handle, const char* sql) {
  const Platform::CStopwatch stopwatch(*m_clock);
  for (;;) {
    const int result = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
    if (!IsBusyRead(handle, result) ||
        stopwatch.ElapsedMilliseconds() >= CSQLiteStatement::kDefaultRetryTimeoutMs)
      return result;
    if (sqlite3_get_autocommit(handle) == 0)
      sqlite3_exec(handle, CTransactionPeerSQLite::kRollback, nullptr, nullptr, nullptr);
    m_clock->Sleep(CSQLiteStatement::kRetrySleepMs);
  }
}

sqlite3* CDatabaseSQLite::OpenFirstReadOnlyHandle(const std::string& path, const char* pragmas) {
  const Platform::CStopwatch stopwatch(*m_clock);
  for (;;) {
    const std::string name = ReadOnlyFileName(path);
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(name.c_str(), &handle, ReadOnlyOpenFlags(name), VfsName());
    if (result == SQLITE_OK) result = ApplyHandlePragmas(handle, true, pragmas, path);
    // Reading the schema cookie reads the file's first page, and the log where there is one.
    if (result == SQLITE_OK)
      result = sqlite3_exec(handle, kReadSchemaVersion, nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
      NoteImmutable(handle, path);
      return handle;
    }
    // Busy while a writer recovers the log or closes the database (it then removes its log); or
    // the log went or came between the look and the open, and the file is to be opened the
    // other way.
    const bool again = IsBusyRead(handle, result) || ReadOnlyFileName(path) != name;
    if (!again || stopwatch.ElapsedMilliseconds() >= CSQLiteStatement::kDefaultRetryTimeoutMs)
      FailReadOnlyOpen(path, handle, result);
    sqlite3_close(handle);
    m_clock->Sleep(CSQLiteStatement::kRetrySleepMs);
  }
}

void CDatabaseSQLite::FailReadOnlyOpen(const std::string& path, sqlite3* handle, int result) {
  const bool hotJournal = IsHotJournalRefusal(handle);
  const int extended = handle != nullptr ? sqlite3_extended_errcode(handle) : result;
  const int systemError = handle != nullptr ? sqlite3_system_errno(handle) : 0;
  const std::string sqliteText =
      handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
  FreeDBHandle(handle);
  if (hotJournal) CSQLiteStatement::ThrowHotJournal(nullptr, path);
  std::string text;
  // The file SQLite could not open, and why: the database, its log or its wal-index.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    if (*suffix != '\0' && !Platform::PathExists(file)) continue;
    const int fd = Platform::OpenFileForReading(file);
    if (fd >= 0) {
      Platform::CloseFile(fd);
      continue;
    }
    const std::string cause = VCM::GetSystemErrorText(Platform::GetLastErrorCode());
    ThrowReadFailure(path, VCM::Printf(text, SQLiteMessages::kFileUnreadable, file, cause));
  }
  if ((extended & 0xff) == SQLITE_NOTADB)
    ThrowReadFailure(path, VCM::Printf(text, SQLiteMessages::kNotADatabase, sqliteText));
  if (IsBusyRead(nullptr, extended))
    ThrowReadFailure(path, VCM::Printf(text, SQLiteMessages::kKeptLocked, sqliteText));
  std::string cause = sqliteText;
  if (systemError != 0) cause += ", " + VCM::GetSystemErrorText(systemError);
  ThrowReadFailure(path, VCM::Printf(text, SQLiteMessages::kReadFailed, cause));
}

void CDatabaseSQLite::ThrowReadFailure(const std::string& path, const std::string& cause) {
  std::string text;
  throw EDatabaseError(nullptr, VCM::Printf(text, SQLiteMessages::kUnableToRead, path, cause));
}

void CDatabaseSQLite::FailBlobOpen(sqlite3* handle, int result) {
  if (IsReadOnly()) FailReadOnlyOpen(m_blobPath, handle, result);
  FreeDBHandle(handle);
  std::string text;
  throw EDatabaseError(
      nullptr, VCM::Printf(text, SQLiteMessages::kFailedToOpenDatabase, m_blobPath, result));
}

bool CDatabaseSQLite::ReadsImmutable(sqlite3* handle) { return IsImmutable(handle); }

void CDatabaseSQLite::NoteImmutable(sqlite3* handle, const std::string& path) {
  if (!IsImmutable(handle)) return;
  VCM::CCriticalSectionGuard guard(m_lock);
  for (const TImmutableFile& file : m_immutableFiles)
    if (file.Path == path) return;
  m_immutableFiles.push_back({path, Platform::GetFileVersion(path)});
}

void CDatabaseSQLite::CheckImmutableFiles() {
  // A writer of a write-ahead-log file keeps its log and its wal-index beside it from its open
  // to its close, and puts pages into the file itself only by a checkpoint, which moves its
  // modification time; a file put in its place is another inode. A few looks per file, without
  // opening it: this runs after every revision's data or walk, or once for all of them where a
  // context defers it.
  const auto fail = [](const std::string& path) {
    std::string text;
    throw EDatabaseError(nullptr, VCM::Printf(text, SQLiteMessages::kChangedWhileRead, path));
  };
  const auto same = [](const std::optional<Platform::TFileVersion>& then, const std::string& path) {
    const std::optional<Platform::TFileVersion> now = Platform::GetFileVersion(path);
    return then && now && *now == *then;
  };
  VCM::CCriticalSectionGuard guard(m_lock);
  for (const TImmutableFile& file : m_immutableFiles)
    if (!same(file.Version, file.Path) || Platform::PathExists(file.Path + "-wal")) fail(file.Path);
  // Read with its wal-index in heap memory and no wal-index file to take read locks in: a writer
  // that came since made one.
  if (m_readOnlyVfs == nullptr) return;
  for (const CReadOnlyVfs::THeapIndexedFile& file : m_readOnlyVfs->GetHeapIndexedFiles()) {
    if (!same(file.File, file.Path) || !same(file.Log, file.Path + "-wal") ||
        Platform::PathExists(file.Path + "-shm"))
      fail(file.Path);
  }
}

// ---- handles ------------------------------------------------------------------------------

std::string CDatabaseSQLite::MainFileName() const {
  return IsReadOnly() ? ReadOnlyFileName(m_path) : FileName(m_path);
}

const char* CDatabaseSQLite::VfsName() const {
  return m_readOnlyVfs != nullptr ? m_readOnlyVfs->GetName() : nullptr;
}

std::uint64_t CDatabaseSQLite::OwnerKey() const {
  return m_client && !m_proxy ? 0 : GetOwnerThreadId();
}

sqlite3* CDatabaseSQLite::FindInGenerations(CMap<std::uint64_t, sqlite3*> THandleGeneration::*map,
                                            std::uint64_t key) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (sqlite3** found = ((*m_current).*map).Find(key)) return *found;
  if (!m_previous) return nullptr;
  CMap<std::uint64_t, sqlite3*>& previous = (*m_previous).*map;
  sqlite3** found = previous.Find(key);
  if (found == nullptr) return nullptr;
  sqlite3* handle = *found;
  previous.RemoveKey(key);
  ((*m_current).*map).SetAt(key, handle);
  return handle;
}

sqlite3* CDatabaseSQLite::GetConnection() {
  VCM::CCriticalSectionGuard guard(m_lock);
  const std::uint64_t key = OwnerKey();
  if (sqlite3* handle = FindInGenerations(&THandleGeneration::OwnerHandles, key)) return handle;
  sqlite3* handle = AcquireHandle(false);
  m_current->OwnerHandles.SetAt(key, handle);
  return handle;
}

sqlite3* CDatabaseSQLite::GetHandle(CTransaction* transaction) {
  if (transaction != nullptr && transaction->GetPeer() != nullptr) {
    return static_cast<CTransactionPeerSQLite*>(transaction->GetPeer())->GetHandle();
  }
  return GetConnection();
}

sqlite3* CDatabaseSQLite::OpenMainHandle() {
  VCM_ASSERT(!m_path.empty());  // only an open database makes handles
  // Every handle of a writable database keeps its pages to itself. A transaction's, so that its
  // writes lock no table of a shared cache. A reader's, because handles of one shared cache
  // share its read transaction: a reader would go on seeing the database as it was when another
  // handle began reading, before commits that were answered since, for as long as any handle
  // of the cache is reading. A read-only database is never written by this process: its handles
  // share the cache where a writer may be at work (ReadOnlyOpenFlags).
  const std::string name = MainFileName();
  const int flags = IsReadOnly() ? ReadOnlyOpenFlags(name)
                                 : (m_openFlags & ~kOpenSharedCache) | kOpenPrivateCache;
  sqlite3* handle = nullptr;
  int result = sqlite3_open_v2(name.c_str(), &handle, flags, VfsName());
  if (result == SQLITE_OK) NoteImmutable(handle, m_path);
  if (result == SQLITE_OK)
    result = ApplyHandlePragmas(handle, IsReadOnly(), kReadOnlyMainPagePragmas, m_path);
  if (result != SQLITE_OK) {
    if (IsReadOnly()) FailReadOnlyOpen(m_path, handle, result);
    sqlite3_close(handle);
    std::string text;
    throw EDatabaseError(nullptr, VCM::Printf(text, SQLiteMessages::kUnableToOpenHandle, result));
  }
  return handle;
}

sqlite3* CDatabaseSQLite::OpenBlobHandle(bool forTransaction) {
  VCM_ASSERT(!m_blobPath.empty());
  sqlite3* handle = nullptr;
  // A read-only database's handles share the cache where a writer may be at work
  // (ReadOnlyOpenFlags); its main file's snapshot is older than any read of the blob file, so
  // what another handle of the cache has begun to read is always recent enough.
  const std::string name = IsReadOnly() ? ReadOnlyFileName(m_blobPath) : FileName(m_blobPath);
  const int flags = IsReadOnly() ? ReadOnlyOpenFlags(name) : kBlobOpenFlags;
  if (!IsReadOnly()) CreatePrivateFile(m_blobPath);
  int result = sqlite3_open_v2(name.c_str(), &handle, flags, VfsName());
  if (result == SQLITE_OK) NoteImmutable(handle, m_blobPath);
  if (result == SQLITE_OK)
    result = ApplyHandlePragmas(handle, IsReadOnly(), kReadOnlyBlobPagePragmas, m_blobPath);
  if (result == SQLITE_OK && !IsReadOnly())
    result = sqlite3_exec(handle, kBlobLogLimitPragma, nullptr, nullptr, nullptr);
  if (result == SQLITE_OK && !IsReadOnly() && !forTransaction)
    result = sqlite3_exec(handle, kContextBlobCachePragma, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) FailBlobOpen(handle, result);
  if (!IsReadOnly() && !m_blobLogMode.load()) {
    // The blob file is a write-ahead log, as the main file is: the pages of a transaction's
    // fragments, however many, reach only the log until it commits, so readers of committed
    // fragments never wait for a transaction still open (a rollback journal's writer takes the
    // whole file once its pages outgrow its cache, and keeps it until it commits). A file of
    // the old mode is switched by its first handle here, a hot journal in it rolled back
    // first; the mode is kept in the file, so later handles find it.
    try {
      ExecuteSQLite(handle, kWalPragma, nullptr, *m_clock);
    } catch (...) {
      FreeDBHandle(handle);
      throw;
    }
    m_blobLogMode.store(true);
  }
  return handle;
}

sqlite3* CDatabaseSQLite::AcquireHandle(bool forTransaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  CArray<sqlite3*>& pool = forTransaction ? m_current->TransactionPool : m_current->ReadPool;
  if (!pool.IsEmpty()) {
    sqlite3* handle = pool[pool.GetCount() - 1];
    pool.RemoveAt(pool.GetCount() - 1);
    return handle;
  }
  return OpenMainHandle();
}

void CDatabaseSQLite::ReleaseHandle(sqlite3* handle, bool forTransaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  CArray<sqlite3*>& pool = forTransaction ? m_current->TransactionPool : m_current->ReadPool;
  const std::uint32_t limit = forTransaction ? kTransactionPoolSize : kReadPoolSize;
  if (static_cast<std::uint32_t>(pool.GetCount()) >= limit)
    FreeDBHandle(handle);
  else
    pool.Add(handle);
}

void CDatabaseSQLite::FreeDBHandle(sqlite3* handle) {
  if (handle == nullptr) return;
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statements.DropHandle(handle);
  if (m_existenceStatement.GetHandle() == handle) m_existenceStatement.Finalize();
  // A statement a peer still holds on the handle keeps it alive until that statement is
  // finalised; plain sqlite3_close would refuse and leave the handle open for good.
  sqlite3_close_v2(handle);
}

sqlite3* CDatabaseSQLite::GetBlobConnection(CTransaction* transaction) {
  CTransactionPeer* peer = transaction != nullptr ? transaction->GetPeer() : nullptr;
  if (peer != nullptr) {
    const std::uint64_t key = KeyOf(*static_cast<CTransactionPeerSQLite*>(peer));
    if (sqlite3* handle = FindInGenerations(&THandleGeneration::TransactionBlobHandles, key)) {
      return handle;
    }
    // Taken and begun outside the database lock: the BEGIN may wait for another writer of
    // the blob file, and that writer needs the lock to finish. The key is this transaction's
    // own, used by one thread.
    sqlite3* handle = AcquireTransactionBlobHandle();
    try {
      ExecuteSQLite(handle, kBeginBlobTransaction, nullptr, *m_clock);
    } catch (...) {
      FreeDBHandle(handle);
      throw;
    }
    VCM::CCriticalSectionGuard guard(m_lock);
    m_current->TransactionBlobHandles.SetAt(key, handle);
    return handle;
  }
  const std::uint64_t key = GetOwnerThreadId();
  if (sqlite3* handle = FindInGenerations(&THandleGeneration::OwnerBlobHandles, key)) {
    return handle;
  }
  sqlite3* handle = OpenBlobHandle(false);
  VCM::CCriticalSectionGuard guard(m_lock);
  m_current->OwnerBlobHandles.SetAt(key, handle);
  return handle;
}

sqlite3* CDatabaseSQLite::AcquireTransactionBlobHandle() {
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    CArray<sqlite3*>& pool = m_current->TransactionBlobPool;
    if (!pool.IsEmpty()) {
      sqlite3* handle = pool[pool.GetCount() - 1];
      pool.RemoveAt(pool.GetCount() - 1);
      return handle;
    }
  }
  return OpenBlobHandle(true);
}

void CDatabaseSQLite::ReleaseTransactionBlobHandle(sqlite3* handle) {
  VCM::CCriticalSectionGuard guard(m_lock);
  CArray<sqlite3*>& pool = m_current->TransactionBlobPool;
  // Only a handle whose transaction ended serves another; its cached statements stay with it.
  if (sqlite3_get_autocommit(handle) != 0 &&
      static_cast<std::uint32_t>(pool.GetCount()) < kTransactionPoolSize) {
    pool.Add(handle);
  } else {
    FreeDBHandle(handle);
  }
}

sqlite3* CDatabaseSQLite::GetBlobReadConnection(CTransaction* transaction, bool throughHold) {
  if (transaction != nullptr && transaction->GetPeer() != nullptr)
    return GetBlobConnection(transaction);
  const std::uint64_t key = GetOwnerThreadId();
  if (throughHold) {
    VCM::CCriticalSectionGuard guard(m_lock);
    const TBlobReadHold* hold = m_blobReadHolds.Find(key);
    if (hold != nullptr && hold->Held) {
      if (sqlite3* handle = FindInGenerations(&THandleGeneration::BlobHoldHandles, key))
        return handle;
    }
  }
  return GetBlobConnection(nullptr);
}

// ---- the blob file's read hold --------------------------------------------------------------

std::optional<std::uint64_t> CDatabaseSQLite::BeginBlobReadHold(CTransaction* transaction) {
  if (transaction != nullptr && transaction->GetPeer() != nullptr) return std::nullopt;
  const std::uint64_t key = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(m_lock);
  if (TBlobReadHold* hold = m_blobReadHolds.Find(key); hold != nullptr && hold->Depth > 0) {
    // A writable file's hold is a reader's, begun after that reader's rows; a reader whose rows
    // came later may name fragments committed since, which the hold's state does not have: it
    // reads the file as it is. A read-only database's holds all began after its main file's one
    // state, and nest.
    if (!IsReadOnly()) return std::nullopt;
    ++hold->Depth;
    return key;
  }
  sqlite3* handle = FindInGenerations(&THandleGeneration::BlobHoldHandles, key);
  if (handle == nullptr) {
    try {
      handle = OpenBlobHandle(false);
    } catch (const EDatabaseError&) {
      // The lookups open the file themselves and report what failed.
      return std::nullopt;
    }
    m_current->BlobHoldHandles.SetAt(key, handle);
  }
  // A file without locks has no lock to hold: beginning and ending a transaction around every
  // revision would only cost its statements.
  if (IsImmutable(handle)) return std::nullopt;
  // One attempt, no waiting: while the file cannot be read now (a rollback-journal file that
  // another process writes), each lookup begins its own read, with its retries.
  if (sqlite3_exec(handle, kBeginRead, nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (sqlite3_get_autocommit(handle) == 0)
      sqlite3_exec(handle, CTransactionPeerSQLite::kRollback, nullptr, nullptr, nullptr);
    return std::nullopt;
  }
  m_blobReadHolds.SetAt(key, TBlobReadHold{1, true});
  return key;
}

void CDatabaseSQLite::DeferReadChecks() {
  if (!IsReadOnly()) return;
  const std::uint64_t key = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(m_lock);
  const std::uint32_t* depth = m_readCheckDeferrals.Find(key);
  m_readCheckDeferrals.SetAt(key, depth == nullptr ? 1 : *depth + 1);
}

void CDatabaseSQLite::ResumeReadChecks() {
  if (!IsReadOnly()) return;
  const std::uint64_t key = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(m_lock);
  std::uint32_t* depth = m_readCheckDeferrals.Find(key);
  if (depth == nullptr) return;
  if (--*depth == 0) m_readCheckDeferrals.RemoveKey(key);
}

bool CDatabaseSQLite::AreReadChecksDeferred() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_readCheckDeferrals.Find(GetOwnerThreadId()) != nullptr;
}

void CDatabaseSQLite::EndBlobReadHold(std::uint64_t key) {
  VCM::CCriticalSectionGuard guard(m_lock);
  TBlobReadHold* hold = m_blobReadHolds.Find(key);
  if (hold == nullptr || hold->Depth == 0) return;
  if (--hold->Depth > 0) return;
  EndBlobReadTransaction(key);
  m_blobReadHolds.RemoveKey(key);
}

void CDatabaseSQLite::GiveUpBlobReadHold() {
  const std::uint64_t key = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(m_lock);
  EndBlobReadTransaction(key);
}

void CDatabaseSQLite::EndBlobReadTransaction(std::uint64_t key) {
  TBlobReadHold* hold = m_blobReadHolds.Find(key);
  if (hold == nullptr || !hold->Held) return;
  hold->Held = false;
  sqlite3* handle = FindInGenerations(&THandleGeneration::BlobHoldHandles, key);
  if (handle == nullptr || sqlite3_get_autocommit(handle) != 0) return;
  // A read transaction: ending it cannot lose anything. Should the end fail, closing the handle
  // ends it all the same.
  if (sqlite3_exec(handle, CTransactionPeerSQLite::kCommit, nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    m_current->BlobHoldHandles.RemoveKey(key);
    FreeDBHandle(handle);
  }
}

bool CDatabaseSQLite::DoesTableExist(CTransaction* transaction, const std::string& name) {
  sqlite3* handle = GetHandle(transaction);
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_existenceStatement.IsPrepared() || m_existenceStatement.GetHandle() != handle) {
    m_existenceStatement.Prepare(nullptr, handle, kTableExists);
  }
  m_existenceStatement.Reset();
  m_existenceStatement.BindText(1, name);
  const bool exists = m_existenceStatement.Step();
  m_existenceStatement.Reset();
  return exists;
}

bool CDatabaseSQLite::DoesBlobTableExist(CTransaction* transaction, const std::string& name) {
  CSQLiteStatement statement(*m_clock);
  statement.Prepare(nullptr, GetBlobConnection(transaction), kTableExists);
  statement.BindText(1, name);
  return statement.Step();
}

void CDatabaseSQLite::ReleaseOwner(std::uint64_t ownerId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  for (THandleGeneration* generation : {m_current.get(), m_previous.get()}) {
    if (generation == nullptr) continue;
    if (sqlite3** handle = generation->OwnerHandles.Find(ownerId)) {
      sqlite3* released = *handle;
      generation->OwnerHandles.RemoveKey(ownerId);
      ReleaseHandle(released, false);
    }
  }
  for (THandleGeneration* generation : {m_current.get(), m_previous.get()}) {
    if (generation == nullptr) continue;
    if (sqlite3** handle = generation->OwnerBlobHandles.Find(ownerId)) {
      sqlite3* released = *handle;
      generation->OwnerBlobHandles.RemoveKey(ownerId);
      FreeDBHandle(released);
    }
    // Closing the hold handle ends a hold the context left behind.
    if (sqlite3** handle = generation->BlobHoldHandles.Find(ownerId)) {
      sqlite3* released = *handle;
      generation->BlobHoldHandles.RemoveKey(ownerId);
      FreeDBHandle(released);
    }
  }
  m_blobReadHolds.RemoveKey(ownerId);
}

void CDatabaseSQLite::FreeHandleGeneration(std::unique_ptr<THandleGeneration>& generation) {
  if (!generation) return;
  VCM::CCriticalSectionGuard guard(m_lock);
  for (sqlite3* handle : generation->ReadPool) FreeDBHandle(handle);
  for (sqlite3* handle : generation->TransactionPool) FreeDBHandle(handle);
  for (CMap<std::uint64_t, sqlite3*>* map :
       {&generation->OwnerHandles, &generation->OwnerBlobHandles,
        &generation->TransactionBlobHandles, &generation->BlobHoldHandles}) {
    for (std::int32_t i = 0; i < map->GetCount(); ++i) FreeDBHandle(map->GetValueAt(i));
  }
  for (sqlite3* handle : generation->TransactionBlobPool) FreeDBHandle(handle);
  generation.reset();
}

// ---- statement cache ----------------------------------------------------------------------

sqlite3_stmt* CDatabaseSQLite::FindCachedStatement(sqlite3* handle, StatementKind kind,
                                                   std::int32_t index, std::int32_t keyCount,
                                                   std::int32_t limit, const void* owner) {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_statements.Find({handle, kind, index, keyCount, limit, owner});
}

void CDatabaseSQLite::CacheStatement(sqlite3_stmt* statement, StatementKind kind,
                                     std::int32_t index, std::int32_t keyCount, std::int32_t limit,
                                     const void* owner) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statements.Cache(statement, kind, index, keyCount, limit, owner);
}

void CDatabaseSQLite::DropCachedStatements(const void* owner) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statements.DropOwner(owner);
}

std::size_t CDatabaseSQLite::GetCachedStatementCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_statements.GetCount();
}

// ---- transaction lock ---------------------------------------------------------------------

bool CDatabaseSQLite::BeginBackup() { return m_transactionLock.BeginExclusive(); }

bool CDatabaseSQLite::EndBackup() { return m_transactionLock.EndExclusive(); }

bool CDatabaseSQLite::IsBackupActive() const { return m_transactionLock.IsExclusive(); }

bool CDatabaseSQLite::HasActiveTransactions() const {
  return m_transactionLock.HasOpenTransactions();
}

void CDatabaseSQLite::EndBlobTransaction(CTransactionPeerSQLite& transaction, bool commit) {
  VCM::CCriticalSectionGuard guard(m_lock);
  const std::uint64_t key = KeyOf(transaction);
  sqlite3* handle = FindInGenerations(&THandleGeneration::TransactionBlobHandles, key);
  if (handle == nullptr) return;
  if (commit) {
    // A failed COMMIT leaves the handle for the abort that follows.
    ExecuteSQLite(handle, CTransactionPeerSQLite::kCommit, nullptr, *m_clock);
  } else {
    try {
      ExecuteSQLite(handle, CTransactionPeerSQLite::kRollback, nullptr, *m_clock);
    } catch (...) {
      // Closing the handle rolls its transaction back all the same.
      m_current->TransactionBlobHandles.RemoveKey(key);
      FreeDBHandle(handle);
      throw;
    }
  }
  m_current->TransactionBlobHandles.RemoveKey(key);
  ReleaseTransactionBlobHandle(handle);
}

void CDatabaseSQLite::EndCommitted(CTransactionPeerSQLite& transaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  FlushTransactionCache(transaction);
  EndBlobTransaction(transaction, true);
  m_transactionLock.CountOut(transaction.GetRequestOwner());
}

void CDatabaseSQLite::EndAborted(CTransactionPeerSQLite& transaction, bool counted) {
  VCM::CCriticalSectionGuard guard(m_lock);
  DiscardTransactionCache(transaction);
  std::exception_ptr failure;
  try {
    EndBlobTransaction(transaction, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (counted) m_transactionLock.CountOut(transaction.GetRequestOwner());
  if (failure) std::rethrow_exception(failure);
}

// ---- checkpoints and housekeeping ---------------------------------------------------------

bool CDatabaseSQLite::PassiveCheckpoint() {
  VCM::CCriticalSectionGuard guard(m_lock);
  int logFrames = -1;
  int checkpointedFrames = -1;
  const int result = sqlite3_wal_checkpoint_v2(GetConnection(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               &logFrames, &checkpointedFrames);
  return result == SQLITE_OK && logFrames == checkpointedFrames;
}

void CDatabaseSQLite::CheckpointAfterCommit() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_cacheOff) return;
  // Frames left in the log mean another connection reads an older state, or will read data
  // the shared cache may not show: the cache cannot be trusted until a checkpoint completes.
  if (!PassiveCheckpoint()) {
    DisableCache();
    m_cacheOff = true;
  }
}

bool CDatabaseSQLite::IsRecordCacheOn() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return !m_cacheOff;
}

void CDatabaseSQLite::Housekeeping() {
  {
    // Ageing may write records back through this database's statements: database lock first.
    VCM::CCriticalSectionGuard guard(m_lock);
    CDatabaseAbstractCached::Housekeeping();
    if (m_generationStopwatch.ElapsedMilliseconds() >= kGenerationMs) {
      auto next = std::make_unique<THandleGeneration>();
      KeepHandlesInUse(*next);
      FreeHandleGeneration(m_previous);
      // A transaction's blob handle holds the transaction's uncommitted fragment data: it
      // lives until the transaction ends, however long that takes.
      next->TransactionBlobHandles = std::move(m_current->TransactionBlobHandles);
      // So does a hold handle while its context reads a revision.
      for (std::int32_t i = 0; i < m_blobReadHolds.GetCount(); ++i) {
        const std::uint64_t key = m_blobReadHolds.GetKeyAt(i);
        if (sqlite3** handle = m_current->BlobHoldHandles.Find(key)) {
          next->BlobHoldHandles.SetAt(key, *handle);
          m_current->BlobHoldHandles.RemoveKey(key);
        }
      }
      m_previous = std::move(m_current);
      m_current = std::move(next);
      m_generationStopwatch.Restart();
    }
  }
  RunDailyAnalyze();
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_cacheOff && PassiveCheckpoint()) {
    EnableCache();
    m_cacheOff = false;
  }
}

void CDatabaseSQLite::KeepHandlesInUse(THandleGeneration& next) {
  if (!m_previous) return;
  for (CMap<std::uint64_t, sqlite3*> THandleGeneration::*map :
       {&THandleGeneration::OwnerHandles, &THandleGeneration::OwnerBlobHandles,
        &THandleGeneration::BlobHoldHandles}) {
    CMap<std::uint64_t, sqlite3*>& previous = (*m_previous).*map;
    for (std::int32_t i = previous.GetCount() - 1; i >= 0; --i) {
      const std::uint64_t key = previous.GetKeyAt(i);
      sqlite3* handle = previous.GetValueAt(i);
      if (!IsHandleInUse(handle) || (next.*map).Find(key) != nullptr) continue;
      (next.*map).SetAt(key, handle);
      previous.RemoveKey(key);
    }
  }
}

bool CDatabaseSQLite::IsHandleInUse(sqlite3* handle) {
  // What the statement cache and the existence statement hold of the handle is idle: it goes.
  m_statements.DropHandle(handle);
  if (m_existenceStatement.GetHandle() == handle) m_existenceStatement.Finalize();
  return sqlite3_next_stmt(handle, nullptr) != nullptr || sqlite3_get_autocommit(handle) == 0;
}

void CDatabaseSQLite::RunDailyAnalyze() {
  const wxDateTime now = m_clock->Now();
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (now.GetHour() != kAnalyzeHour) return;
    if (m_lastAnalyze.IsValid() && m_lastAnalyze.IsSameDate(now)) return;
  }
  CTransaction transaction(*this, kAnalyzeTimeoutMs);
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    m_lastAnalyze = now;
  }
  ExecuteSQLite(GetHandle(&transaction), kAnalyze, nullptr, *m_clock);
  transaction.Commit();
}

// ---- detach -------------------------------------------------------------------------------

bool CDatabaseSQLite::IsOpen() const {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_opened;
}

bool CDatabaseSQLite::IsDetached() const {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_detached || m_detachRequested;
}

bool CDatabaseSQLite::ReAttach() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_detachRequested = false;
  return true;
}

void CDatabaseSQLite::Detach() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_detached) return;
  if (m_activeReaders.load() > 0) {
    throw EDatabaseError(nullptr, SQLiteMessages::kDetachQueriesActive);
  }
  m_detachRequested = true;
  m_detachStopwatch.Restart();
  DatabaseTrace().Printf(SQLiteMessages::kSignallingDetach, m_path.c_str(),
                         static_cast<long>(m_detachStopwatch.ElapsedMilliseconds()));
}

// ---- the dump's catalogue walk ------------------------------------------------------------

bool CDatabaseSQLite::GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                                         CTableExportPeer*& exportPeer,
                                         CArray<TSchemaField>& fields,
                                         CArray<TSchemaIndex>& indexes) {
  exportPeer = nullptr;
  if (state == nullptr) {
    auto cursor = std::make_unique<TExportCursor>(*m_clock);
    cursor->Statement.Prepare(nullptr, GetConnection(), kSelectCatalogueTables);
    state = cursor.release();
  }
  auto* cursor = static_cast<TExportCursor*>(state);
  if (!cursor->Statement.Step()) {
    delete cursor;
    state = nullptr;
    return false;
  }
  CSQLiteStatement& tables = cursor->Statement;
  name = tables.ColumnText(kTableNameColumn);
  revisionTable = tables.ColumnInt(kTableBinaryColumn) != 0;
  cursor->AutoIncrement = tables.ColumnInt(kTableAutoIncColumn) != 0;
  cursor->HighestKey = 0;
  cursor->KeyFields.RemoveAll();

  // A binary table has no schema of its own to hand on: the lists come back empty rather than
  // holding the previous table's.
  fields.RemoveAll();
  indexes.RemoveAll();
  if (!revisionTable) {
    CSQLiteStatement rows(*m_clock);
    rows.Prepare(nullptr, GetConnection(), kSelectCatalogueFields);
    rows.BindText(1, name);
    while (rows.Step()) {
      TSchemaField field;
      field.Name = rows.ColumnText(kFieldNameColumn);
      field.Type = static_cast<FieldType>(rows.ColumnInt(kFieldTypeColumn) & 0xFF);
      // All 32 bits: some text fields carry options above bit 15.
      field.Options = static_cast<std::uint32_t>(rows.ColumnInt(kFieldOptionsColumn));
      fields.Add(std::move(field));
    }
    rows.Prepare(nullptr, GetConnection(), kSelectCatalogueIndexes);
    rows.BindText(1, name);
    while (rows.Step()) {
      TSchemaIndex index;
      index.Duplicates = rows.ColumnInt(kIndexDuplicatesColumn) != 0 ? 1 : 0;
      const std::int32_t count = rows.ColumnInt(kIndexFieldCountColumn);
      if (count < 0 || count > kMaxIndexFields) {
        std::string text;
        throw EDatabaseError(name, VCM::Printf(text, SQLiteMessages::kBadCatalogueKeyCount,
                                               static_cast<int>(count)));
      }
      for (std::int32_t i = 0; i < count; ++i) {
        index.Fields.Add(static_cast<std::uint16_t>(rows.ColumnInt(kIndexFirstFieldColumn + i)));
      }
      indexes.Add(std::move(index));
    }
  }
  if (cursor->AutoIncrement) {
    // GetAt: an auto-increment table without fields is refused (EArrayIndexOutOfRange).
    const std::string sql =
        "SELECT MAX(" + QuoteName(fields.GetAt(0).Name) + ") FROM " + QuoteName(name);
    CSQLiteStatement highest(*m_clock);
    highest.Prepare(nullptr, GetConnection(), sql);
    if (highest.Step()) cursor->HighestKey = static_cast<std::uint32_t>(highest.ColumnInt64(0));
  }
  if (!indexes.IsEmpty()) cursor->KeyFields = indexes[0].Fields;
  // A record table without fields has nothing to dump and gets no peer.
  if (revisionTable || !fields.IsEmpty()) {
    exportPeer = new CTableExportPeerSQLite(*this, name, revisionTable, fields, cursor->KeyFields,
                                            cursor->AutoIncrement, cursor->HighestKey);
  }
  return true;
}

// ---- the remaining operations of a database -----------------------------------------------

std::int32_t CDatabaseSQLite::AbortIdleTransactions(wxDateTime& /*startTime*/) { return 0; }
bool CDatabaseSQLite::IsLogTruncationDue() const { return false; }
bool CDatabaseSQLite::TruncateLog(std::int32_t /*archivedLogsToKeep*/) { return false; }
std::string CDatabaseSQLite::GetPath() const { return m_path; }
bool CDatabaseSQLite::IsLogDisabled() const { return false; }
bool CDatabaseSQLite::IsClient() const { return m_client; }
bool CDatabaseSQLite::Backup(const std::string& /*basePath*/, std::int32_t /*backupsToKeep*/,
                             std::int32_t /*archivedLogsToKeep*/) {
  return false;
}
std::uint32_t CDatabaseSQLite::GetLogSerialNo() { return 1; }
void CDatabaseSQLite::SetLogSerialNo(std::uint32_t /*serial*/) {}
void CDatabaseSQLite::DropTable(CTransaction* /*transaction*/) {}

// Creating and dropping tables belongs to the transaction in SQLite (in the main file and the
// blob file alike): a failed restore rolls back to the tables as they were.
CDatabase::RestoreScope CDatabaseSQLite::GetRestoreScope() const {
  return RestoreScope::OneTransaction;
}
std::uint32_t CDatabaseSQLite::GetChangeCounter() { return m_reattachCounter; }

CTableImportPeer* CDatabaseSQLite::CreateImportPeer(CTransaction* transaction,
                                                    const std::string& tableName,
                                                    bool revisionTable,
                                                    const CArray<TSchemaField>& fields,
                                                    const CArray<TSchemaIndex>& indexes,
                                                    bool usesAutoIncrement,
                                                    std::uint32_t /*nextAutoIncValue*/) {
  // SQLite takes explicit key values as they come: the next auto-increment value is not needed.
  return new CTableImportPeerSQLite(*this, transaction, tableName, revisionTable, fields, indexes,
                                    usesAutoIncrement);
}

bool CDatabaseSQLite::GetFileTime(timespec& time) {
  const int fd = Platform::OpenFileForReading(m_path);
  if (fd < 0) return false;
  const std::optional<timespec> modified = Platform::GetFileModificationTime(fd);
  Platform::CloseFile(fd);
  if (!modified) return false;
  time = *modified;
  time.tv_nsec = 0;  // whole seconds
  return true;
}

CTablePeer* CDatabaseSQLite::CreateTablePeer(CTable& table) {
  return new CTablePeerSQLite(*this, table);
}

CTransactionPeer* CDatabaseSQLite::CreateTransactionPeer(std::uint32_t timeoutMs) {
  return new CTransactionPeerSQLite(*this, AcquireHandle(true), timeoutMs);
}

// ---- diagnostics --------------------------------------------------------------------------

std::uint32_t CDatabaseSQLite::GetReadPoolCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return static_cast<std::uint32_t>(m_current->ReadPool.GetCount());
}

std::uint32_t CDatabaseSQLite::GetTransactionPoolCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return static_cast<std::uint32_t>(m_current->TransactionPool.GetCount());
}

std::uint32_t CDatabaseSQLite::GetTransactionBlobPoolCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return static_cast<std::uint32_t>(m_current->TransactionBlobPool.GetCount());
}

}  // namespace KORVAN::VDB
