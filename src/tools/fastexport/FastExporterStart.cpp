// The start of an export: the server core in this process on the data path, the repository
// opened for reading, the in-process connection, and the source the export reads.
//
// The exporter writes nothing of its own: the server database must exist already (a data path
// without one is refused rather than made into a new server), and the repository is opened in
// the export mode, which creates no database, writes no upgrade and starts no worker. Native
// databases are opened read-only (recovered in memory from their logs, NativeLogFolder.h).
//
// The stream begins with "feature done" before anything is opened, so that a run that fails at
// any point leaves a stream that git fast-import refuses.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/CSpillFile.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventCatalogue.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "tools/fastexport/FastExporter.h"
#include "tools/fastexport/Messages.h"
#include "tools/fastexport/NativeLogFolder.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"

namespace KORVAN::FastExport {

namespace {

// The files of a server database in a data folder (SQLite, native engine).
constexpr const char* kServerDatabaseFiles[] = {"server.db", "server.tdf"};
// The names, without extension, of the server database and of a repository's database (the
// prefix before the repository's database name) in a data folder.
constexpr char kServerDatabaseName[] = "server";
constexpr char kRepositoryFilePrefix[] = "r_";
// The SQL Server instance setting that names the default instance.
constexpr char kDefaultSQLServerInstance[] = "n/a";
// The name of the exporter's in-process connection.
constexpr char kConnectionName[] = "Fast Import";
// Bytes of chain texts kept for later reads (CRevisionTextCache): the largest share of the
// memory the exporter holds whatever the history. A text kept spares a walk down its chain from
// the full text above it; the room was weighed against the page caches of a SQLite database
// (CDatabaseSQLite.cpp).
constexpr std::size_t kChainTextRoom = std::size_t{6} << 20;
// The chunk the room is handed out in. Texts of a few hundred bytes (changes of many small files)
// took a chunk of 1 KiB each, the room holding a quarter of the texts it had bytes for; in
// chunks of 256 bytes, with what each text's entry takes counted in the room as well (so that
// the room stays the bound of the memory the texts take), it holds about twice as many.
constexpr std::size_t kChainTextChunk = 256;
// The texts the room lets go of go to a spill file in the temporary folder (CRevisionTextCache),
// read back when their revisions are read instead of rebuilt from their chains: a history of
// tens of thousands of files rebuilt nearly every revision from its full text once its first
// walks had filled the room. The file holds what the history needs at once, and no more than
// this: beyond it (or when the folder cannot take the file, or the disk fills) texts are
// rebuilt as without it.
constexpr std::uint64_t kChainTextSpillLimit = std::uint64_t{4} << 30;

std::string Join(const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
  return text;
}

// Why the data folder given holds no server to start, with what to do (an exporter's diagnostic
// line); none when it holds a server database. The cases the server's own start would tell
// apart only as a start that failed: a folder that is missing, not a folder, or cannot be read,
// and one without a server database.
std::optional<std::string> DataFolderProblem(const std::string& dataPath) {
  namespace fs = std::filesystem;
  std::string text;
  std::error_code error;
  const fs::file_status status = fs::status(dataPath, error);
  if (!fs::is_directory(status)) {
    const int code = error ? error.value() : fs::exists(status) ? ENOTDIR : ENOENT;
    const char* format =
        code == EACCES ? Messages::kDataFolderUnreadable : Messages::kDataFolderNotFound;
    return VCM::Printf(text, format, dataPath, VCM::GetSystemErrorText(code));
  }
  // A folder that may be looked into but not listed still lets the server's files be opened by
  // name; one that may not be looked into does not.
  for (const char* file : kServerDatabaseFiles) {
    const fs::path path = fs::path(dataPath) / file;
    if (fs::is_regular_file(path, error)) return std::nullopt;
    if (error && error.value() != ENOENT)
      return VCM::Printf(text, Messages::kDataFolderUnreadable, dataPath,
                         VCM::GetSystemErrorText(error.value()));
  }
  return VCM::Printf(text, Messages::kNoServerDatabase, dataPath);
}

bool HasRepositoryDatabase(const std::string& dataPath, const std::string& reposDb) {
  std::error_code error;
  for (const char* extension : {".db", ".tdf"})
    if (std::filesystem::exists(
            std::filesystem::path(dataPath) / (kRepositoryFilePrefix + reposDb + extension), error))
      return true;
  return false;
}

}  // namespace

bool FastExporter::RunExport(const std::string& serverDb, const std::string& reposDb,
                             const std::string& streamName, const std::string& sqlServer,
                             const std::string& sqlInstance, const std::string& sqlSchema,
                             const std::string& sqlDatabase, const std::string& sqlUser,
                             const std::string& sqlPassword) {
  // First, whatever follows: a run that fails or is killed before its end leaves a stream git
  // refuses.
  m_writer.WriteFeatureDone();
  m_runtime = std::make_unique<TRuntime>();
  m_runtime->Application = VSM::CreateApplication();
  VSO::InstallConnectionTargets(*m_runtime->Application);
  // The server's events are not the exporter's output: an error among them is a diagnostic in
  // the event's own words, the rest is left out.
  m_runtime->Application->SetEventEcho(false);
  m_runtime->Application->SetEventLogSink(
      [this](const VSM::TEventCatalogueRow& row, const std::string& text) {
        if (row.Severity == VSM::kSeverityError) Diagnostic("** " + text + "\n");
      });
  // No instance given is the server's default instance, which the application's settings
  // spell "n/a" (an empty instance would make the driver's server "host\").
  m_runtime->Application->SetSQLServerSettings(
      sqlServer, sqlInstance.empty() ? std::string(kDefaultSQLServerInstance) : sqlInstance,
      sqlSchema, sqlDatabase, sqlUser, sqlPassword);
  if (!m_mySql.Server.empty())
    m_runtime->Application->SetMySQLSettings(m_mySql.Server, m_mySql.Database, m_mySql.User,
                                             m_mySql.Password);
  try {
    if (!OpenRepository(serverDb, reposDb)) return Finish();
  } catch (const EBaseException& error) {
    Fail("** " + error.GetMessageText() + "\n");
    return Finish();
  }
  return Export(SourceOf(*m_runtime->Repository, m_runtime->Application->GetUserTable()),
                streamName);
}

TExportSource FastExporter::SourceOf(VSM::CRepository& repository, VDB::CTable* users) {
  TExportSource source;
  source.Streams = repository.GetStreamTable();
  source.Changes = repository.GetChangeTable();
  source.ChangeItems = repository.GetChangeItemTable();
  source.Files = repository.GetFileTable();
  source.FileRevisions = repository.GetFileRevTable();
  source.Folders = repository.GetFolderTable();
  source.FolderRevisions = repository.GetFolderRevTable();
  source.ClientIdentities = repository.GetClientIdentityTable();
  source.Users = users;
  // Every revision is read into the same buffers, which grow to the largest file and stay; the
  // texts a chain is rebuilt through wait, within a fixed room, for the newer revisions' reads.
  auto buffers = std::make_shared<VSM::CRepository::TRevisionBuffers>();
  buffers->Chains = std::make_unique<VSM::CRevisionTextCache>(kChainTextRoom, kChainTextChunk,
                                                        true);
  // Without a spill file (a temporary folder that cannot take one) texts are rebuilt instead.
  if (std::unique_ptr<Platform::CSpillFile> spill =
          Platform::CSpillFile::Create(Platform::GetTempFolder()))
    buffers->Chains->SetSpill(std::move(spill), kChainTextSpillLimit);
  source.ReadRevision = [&repository, buffers](
                            const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                            std::uint32_t revision, VDB::CIterator& fileRevisions,
                            const VDB::TFileRevRecord* known) -> std::optional<std::string_view> {
    if (!repository.ReadRevision(file, stream, revision, fileRevisions, *buffers, nullptr, known))
      return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(buffers->Text.GetData()),
                            buffers->Text.GetLength());
  };
  return source;
}

bool FastExporter::OpenRepository(const std::string& serverDb, const std::string& reposDb) {
  VSM::CApplication& application = *m_runtime->Application;
  std::string text;
  std::string server, instance, schema, database, user, password;
  const bool sql =
      application.GetSQLServerSettings(server, instance, schema, database, user, password);
  application.SetBasePath(serverDb);
  application.SetDataPath(serverDb);
  // A data folder without a server database is refused before anything is looked for in it:
  // the server's start would fail without saying why, and the logs of its databases would be
  // looked for in vain.
  const bool local = !sql && !application.HasMySQLServer();
  if (local) {
    if (const std::optional<std::string> problem = DataFolderProblem(serverDb)) {
      Fail(VCM::Printf(text, Messages::kUnableToInitialiseServer, serverDb) + *problem);
      return false;
    }
  }
  // A native database is read with what its log holds, from where the server keeps it; one
  // whose log is nowhere to be found is not read at all.
  std::string logFolder = serverDb;
  if (local) {
    const TNativeLogChoice logs =
        FindNativeLogFolder(serverDb, {kServerDatabaseName, kRepositoryFilePrefix + reposDb},
                            m_logPath, Platform::GetSettingsFilePath());
    for (const std::string& dataFile : logs.Missing) {
      Fail(VCM::Printf(text, Messages::kNoNativeLog, dataFile, Join(logs.Looked)));
    }
    if (!logs.Missing.empty()) return false;
    if (!logs.Folder.empty()) logFolder = logs.Folder;
  }
  application.SetLogPath(logFolder);
  application.SetSnapshotPath(serverDb);
  application.SetReadOnly(true);
  if (!application.OnStart()) {
    Fail(VCM::Printf(text, Messages::kUnableToInitialiseServer, serverDb));
    return false;
  }

  VDB::TRepositoryRecord record;
  record.ID = 1;
  record.SetReposName(reposDb, reposDb);
  m_runtime->Repository =
      std::make_unique<VSM::CRepository>(application, record, VSM::CRepository::EOpenMode::kExport);
  if (!m_runtime->Repository->OpenDatabase() || !m_runtime->Repository->Initialise(nullptr)) {
    Fail(VCM::Printf(text, Messages::kUnableToOpenRepository, reposDb));
    if (local && !HasRepositoryDatabase(serverDb, reposDb))
      Fail(VCM::Printf(text, Messages::kNoRepositoryDatabase, serverDb, reposDb, reposDb, reposDb));
    return false;
  }
  application.AddRepository(m_runtime->Repository.get());
  m_runtime->Connection =
      std::make_unique<VSM::CConnection>(application, nullptr, std::nullopt, kConnectionName);
  return true;
}

}  // namespace KORVAN::FastExport
