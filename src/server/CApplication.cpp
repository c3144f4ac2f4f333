// CApplication: construction, start, stop, the SQL settings and the plug-in task list.

#include "server/CApplication.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/PrivateFiles.h"
#include "platform/RunLoopEvents.h"
#include "platform/System.h"
#include "server/CRepositoryOpenings.h"
#include "server/CHousekeepingThread.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "server/PolicyTable.h"
#include "server/ServerTrace.h"
#include "streams/CompressionPools.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"
#include "vdb/CDatabase.h"
#include "vdb/CTable.h"

namespace KORVAN::VSM {

namespace {

CApplication* g_application = nullptr;

// Stop asks plug-in tasks to end and checks once a second, at most this many times.
constexpr int kPluginStopPasses = 30;
constexpr std::uint32_t kPluginStopPassMs = 1000;
constexpr std::uint32_t kPluginTaskStopping = 2;
constexpr std::uint32_t kPluginTaskEnded = 3;

// 128 random bits as a decimal number; empty when no random bytes can be had.
std::string MakePluginLogonText() {
  std::array<std::uint8_t, 16> bytes{};
  if (!Platform::GetRandomBytes(bytes.data(), bytes.size())) return {};
  std::string digits;
  // Long division of the big-endian number by 10 until it is zero.
  while (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    std::uint32_t remainder = 0;
    for (std::uint8_t& byte : bytes) {
      const std::uint32_t value = (remainder << 8) | byte;
      byte = static_cast<std::uint8_t>(value / 10);
      remainder = value % 10;
    }
    digits.push_back(static_cast<char>('0' + remainder));
  }
  if (digits.empty()) digits = "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

CApplication::CApplication(Platform::IClock& clock)
    : m_clock(clock),
      m_pluginLogonText(MakePluginLogonText()),
      m_recentWarningsSince(clock.Now().GetValue().GetValue() / 1000),
      m_openings(std::make_unique<CRepositoryOpenings>(
          [this](IRepository& repository, const std::atomic<bool>& stop) {
            OpenRegisteredRepository(repository, stop);
          })) {}

CApplication::~CApplication() {
  StopHousekeeping();
  if (g_application == this) g_application = nullptr;
  StopDatabaseWatch();
}

std::unique_ptr<CApplication> CreateApplication() {
  auto application = std::make_unique<CApplication>(Platform::GetSystemClock());
  application->MakeProcessInstance();
  return application;
}

void CApplication::MakeProcessInstance() { g_application = this; }

CApplication* GetApplication() { return g_application; }

// ---- start ----------------------------------------------------------------------------------

bool CApplication::CreateRequiredFolder(const std::string& path, TEventRow row) {
  if (VCM::CreateDirectoryTree(path, false)) return true;
  ReportEvent(0, 0, 0, row, path);
  return false;
}

void CApplication::CreateOptionalFolder(const std::string& path, TEventRow row) {
  if (!VCM::CreateDirectoryTree(path, false)) ReportEvent(0, 0, 0, row, path);
}

bool CApplication::CreateServerFolder(const std::string& path) {
  unsigned previous = 0;
  switch (Platform::MakeFolderPrivate(path, previous)) {
    case Platform::PrivacyResult::kPrivate: return true;
    case Platform::PrivacyResult::kMadePrivate: {
      std::string text;
      ReportEvent(0, 0, 0, Event::E0141, path,
                  VCM::Printf(text, Text::kFolderMadePrivate, previous, previous & 07700));
      return true;
    }
    case Platform::PrivacyResult::kNotPrivate: break;
  }
  const std::string reason = VCM::GetLastErrorText();
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return false;
  // A folder that stays open serves as before; the event says so.
  ReportEvent(0, 0, 0, Event::E0141, path, reason);
  return true;
}

void CApplication::MakeServerFilesPrivate() {
  std::vector<std::string> folders;
  for (const std::string& folder : {GetDataPath(), GetLogPath(), GetSnapshotPath()}) {
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    std::uint32_t failures = 0;
    const std::uint32_t changed = Platform::MakeFilesPrivate(folder, failures);
    std::string text;
    if (changed != 0)
      ReportEvent(0, 0, 0, Event::E0141, folder, VCM::Printf(text, Text::kFilesMadePrivate, changed));
    if (failures != 0)
      ReportEvent(0, 0, 0, Event::E0141, folder, VCM::Printf(text, Text::kFilesLeftOpen, failures));
  }
}

void CApplication::ReadAddressMask(std::uint32_t policy, VCM::CIPRangeList& list) {
  const std::string value = GetPolicyValue(policy, VDB::TUserRecord(), 0, 0);
  if (value.empty()) return;
  VCM::CIPRangeList parsed;
  if (parsed.Parse(value))
    list = parsed;
  else
    ReportEvent(0, 0, 0, Event::W0197, value);
}

bool CApplication::LockDataFolder() {
  // A second start of this application releases its own lock first.
  m_dataFolderLock.reset();
  auto lock = std::make_unique<Platform::CPidFile>();
  const std::string file = GetDataPath() + kDataFolderLockFile;
  std::string reason;
  switch (lock->Acquire(file, 0600)) {
    case Platform::CPidFile::Result::kLocked: m_dataFolderLock = std::move(lock); return true;
    case Platform::CPidFile::Result::kHeldByOther:
      VCM::Printf(reason, Text::kDataFolderInUse, GetDataPath(), file);
      break;
    case Platform::CPidFile::Result::kFailed:
      VCM::Printf(reason, Text::kDataFolderNotLocked, GetDataPath(), VCM::GetLastErrorText());
      break;
  }
  ReportEvent(0, 0, 0, Event::E0620, reason);
  return false;
}

bool CApplication::OnStart() {
  VCM::CCriticalSectionGuard start(m_startLock);
  m_openings->EndStop();
  if (GetBasePath().empty()) return true;
  kServerTrace.Printf("CApplication::OnStart()\n");

  // A read-only start creates no folder: the data must be there already.
  const bool create = !IsReadOnly();
  if (create && !CreateRequiredFolder(GetBasePath(), Event::E0150)) return false;
  if (create && !GetDataPath().empty()) {
    // The databases, their logs and snapshots are the server account's alone: the password
    // digests of the server database are password equivalents.
    if (!CreateServerFolder(GetDataPath())) {
      ReportEvent(0, 0, 0, Event::E0151, GetDataPath());
      return false;
    }
    if (!LockDataFolder()) return false;
    if (!CreateServerFolder(GetLogPath())) {
      ReportEvent(0, 0, 0, Event::E0152, GetLogPath());
      return false;
    }
    if (!CreateServerFolder(GetSnapshotPath()))
      ReportEvent(0, 0, 0, Event::E0153, GetSnapshotPath());
    MakeServerFilesPrivate();
  }

  if (IsLocalMode()) {
    // The templates that come with the program, beside its file; nothing is created.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path templates = program.parent_path() / "templates";
    if (!error && std::filesystem::is_directory(templates, error)) {
      m_templatesFolder = templates.string();
      m_reportsFolder = m_templatesFolder;
    } else {
      m_templatesFolder.clear();
      m_reportsFolder.clear();
    }
  } else {
    m_templatesFolder = GetBasePath() + "templates";
    if (create) CreateOptionalFolder(m_templatesFolder, Event::E0154);
    m_reportsFolder = GetBasePath() + "templates/reports";
    if (create) CreateOptionalFolder(m_reportsFolder, Event::E0255);
  }
  m_pluginsFolder = GetBasePath() + "plugins";
  if (create) CreateOptionalFolder(m_pluginsFolder, Event::E0623);

  if (!InitDatabase()) return false;
  // The exporter's read-only start registers the one repository it reads itself.
  if (!IsReadOnly()) {
    try {
      RegisterStoredRepositories();
    } catch (const EBaseException& error) {
      ReportEvent(0, 0, 0, Event::E0149, error.GetMessageText());
      return false;
    }
  }
  WarnDefaultPasswords();

  {
    VCM::CCriticalSectionGuard guard(m_lock);
    m_pythonEnabled = ResolvePolicyFlag(Policy::kEnablePythonScripting, VDB::TUserRecord(), 0, 0);
  }
  if (!m_pythonEnabled) ReportEvent(0, 0, 0, Event::I0034);
  // The stored script guards every logon (OnClientConnect): it must be in force from the start,
  // not only once an administrator stores it again.
  if (m_pythonEnabled) LoadStoredServerScript();

  {
    const std::shared_ptr<const TAddressLists> lists = GetAddressLists();
    VCM::CIPRangeList deny = lists->Deny;
    VCM::CIPRangeList allow = lists->Allow;
    ReadAddressMask(Policy::kAddressDenyMask, deny);
    ReadAddressMask(Policy::kAddressAllowMask, allow);
    SetAddressLists(deny, allow);
  }

  kServerTrace.Printf("End of CApplication::OnStart(): bRet=%d\n", 1);
  return true;
}

// ---- stop -----------------------------------------------------------------------------------

bool CApplication::OnStop() {
  kServerTrace.Printf("CApplication::OnStop\n");
  bool result = true;
  // No request waits for a repository's opening any more, and none begins.
  m_openings->BeginStop();
  try {
    for (int pass = 0; pass < kPluginStopPasses; ++pass) {
      m_clock.Sleep(kPluginStopPassMs);
      VCM::CCriticalSectionGuard guard(m_lock);
      bool allEnded = true;
      for (TPluginTask& task : m_pluginTasks) {
        task.State = kPluginTaskStopping;
        if (task.Value != kPluginTaskEnded) allEnded = false;
      }
      if (allEnded) break;
    }

    if (const std::shared_ptr<IServerScript> script = GetServerScript();
        script && script->HasFunction("OnStop"))
      script->ExecuteFunction("OnStop", "()", {});

    // A log past its bound is cut back before its database closes: the next start finds it
    // short.
    StopHousekeeping();
    TruncateDueLogs(true);

    // A repository still being opened when the wait ends (a long recovery) is left to its
    // thread, which deletes it when its opening ends.
    const std::vector<IRepository*> left = m_openings->WaitForOpenings(m_clock, kStopOpeningWaitMs);
    const auto isLeft = [&left](IRepository* repository) {
      return std::find(left.begin(), left.end(), repository) != left.end();
    };
    // Each registered repository leaves both maps before it is deleted, the registered ones
    // first. They are deleted under no lock: a repository's destructor waits for its review
    // worker, whose submit in progress, inside its transaction, resolves policies under the
    // application lock.
    std::vector<IRepository*> deleted;
    {
      VCM::CCriticalSectionGuard guard(m_lock);
      while (!m_repositoriesByName.IsEmpty()) {
        IRepository* repository = m_repositoriesByName.GetValueAt(0);
        RemoveFromMaps(repository);
        if (!isLeft(repository)) deleted.push_back(repository);
      }
      m_repositoriesById.RemoveAll();
      for (IRepository* repository : m_closedRepositories)
        if (!isLeft(repository)) deleted.push_back(repository);
      m_closedRepositories.RemoveAll();
      InvalidatePolicySets();
    }
    for (IRepository* repository : deleted) delete repository;

    SetServerScript(nullptr);
    StopDatabaseWatch();
    if (left.empty()) {
      DeleteTableObjects();
      m_database.reset();
      // Every database of the folder is closed: another server may have it now.
      m_dataFolderLock.reset();
      VFH::FreeDeflaterPool();
      VFH::FreeInflaterPool();
    } else {
      // What the openings left running may still use keeps until the process ends: the
      // server database, the compression pools and the data folder's lock, which keeps a
      // second server off the database still being recovered.
      for (IRepository* repository : left)
        kServerTrace.Printf("CApplication::OnStop: repository '%s' is still being opened\n",
                            repository->GetName().c_str());
    }
  } catch (const EBaseException& error) {
    ReportEvent(0, 0, 0, Event::E0079, error.GetMessageText());
    result = false;
  }
  kServerTrace.Printf("End of CApplication::OnStop\n");
  return result;
}

// ---- SQL settings ---------------------------------------------------------------------------

void CApplication::SetSQLServerSettings(std::string_view server, std::string_view instance,
                                        std::string_view schema, std::string_view database,
                                        std::string_view user, std::string_view password) {
  m_sqlServer = server;
  m_sqlInstance = instance;
  m_sqlSchema = schema;
  m_sqlDatabase = database;
  m_sqlUser = user;
  m_sqlPassword = VCM::UnscramblePassword(password);
}

void CApplication::SetMySQLSettings(std::string_view server, std::string_view database,
                                    std::string_view user, std::string_view password) {
  m_mySqlServer = server;
  m_mySqlDatabase = database;
  m_mySqlUser = user;
  m_mySqlPassword = VCM::UnscramblePassword(password);
}

bool CApplication::GetSQLServerSettings(std::string& server, std::string& instance,
                                        std::string& schema, std::string& database,
                                        std::string& user, std::string& password) const {
  if (m_sqlServer.empty()) return false;
  server = m_sqlServer;
  instance = m_sqlInstance;
  schema = m_sqlSchema;
  database = m_sqlDatabase;
  user = m_sqlUser;
  password = m_sqlPassword;
  return true;
}

// ---- plug-in tasks --------------------------------------------------------------------------

bool CApplication::GetPluginTaskText(std::int32_t index, std::string& text) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (index < 1 || index > m_pluginTasks.GetCount()) return false;
  const TPluginTask& task = m_pluginTasks[index - 1];
  if (task.State != 1) return false;
  text = task.Text2;
  return true;
}

bool CApplication::GetPluginTask(std::int32_t index, TPluginTask& task) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (index < 1 || index > m_pluginTasks.GetCount()) return false;
  task = m_pluginTasks[index - 1];
  return true;
}

void CApplication::QueuePluginNotification(const VCM::CPropertyList& notification, bool noWake) {
  TPluginWorker* worker = m_pluginWorker;
  if (worker == nullptr) return;
  VCM::CCriticalSectionGuard guard(worker->Lock);
  worker->Notifications.Add(notification);
  worker->Pending = noWake ? 0 : 1;
}

}  // namespace KORVAN::VSM
