#pragma once
// CAppBase: the server's settings that the service start reads (folders, setup password, local
// mode, the address deny and allow lists) and the event-reporting operation every server
// object calls. CApplication derives from it.
//
// Folder paths are held with a trailing "/" (a path given without one gets it), so that file
// names are appended directly ("<data path>server"). An empty path stays empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vcm/CIPRangeList.h"

namespace KORVAN::VSM {

class CAppBase {
 public:
  CAppBase() = default;
  CAppBase(const CAppBase&) = delete;
  CAppBase& operator=(const CAppBase&) = delete;
  virtual ~CAppBase() = default;

  // Reports a catalogue row (Event::...) with the user, repository and client concerned (0 when
  // none) and up to four texts.
  virtual void ReportEvent(std::uint32_t userId, std::uint32_t repositoryId, std::uint32_t clientId,
                           std::uint32_t row, std::string_view p1 = {}, std::string_view p2 = {},
                           std::string_view p3 = {}, std::string_view p4 = {}) = 0;

  void SetBasePath(std::string_view path) { m_basePath = WithTrailingSeparator(path); }
  void SetDataPath(std::string_view path) { m_dataPath = WithTrailingSeparator(path); }
  void SetLogPath(std::string_view path) { m_logPath = WithTrailingSeparator(path); }
  void SetSnapshotPath(std::string_view path) { m_snapshotPath = WithTrailingSeparator(path); }
  std::string GetBasePath() const { return m_basePath; }
  std::string GetDataPath() const { return m_dataPath; }
  std::string GetLogPath() const { return m_logPath; }
  std::string GetSnapshotPath() const { return m_snapshotPath; }

  // The administrator's password for a new server database. Until one is set it is the
  // default password (the "DefaultPassword" setting); an explicitly empty one stays empty.
  void SetSetupPassword(std::string_view password) { m_setupPassword = std::string(password); }
  std::string GetSetupPassword() const { return m_setupPassword.value_or(m_defaultPassword); }

  // The built-in password of the sample users and of the administrator of a new server:
  // "sample" unless the settings file's "DefaultPassword" says otherwise.
  void SetDefaultPassword(std::string_view password) { m_defaultPassword = password; }
  const std::string& GetDefaultPassword() const { return m_defaultPassword; }

  // Whether a password digest made by an older server (over Windows-1252 bytes) is still
  // accepted: the "LegacyPasswordDigest" setting, off by default.
  void SetLegacyDigestAccepted(bool accepted) { m_legacyDigestAccepted = accepted; }
  bool IsLegacyDigestAccepted() const { return m_legacyDigestAccepted; }

  // The PAM service that checks the passwords of Unix logons ("PAMService", default "korvan")
  // and the folder of its configuration ("PAMConfDir"; empty: the system's).
  void SetPamService(std::string service, std::string configDir) {
    m_pamService = std::move(service);
    m_pamConfigDir = std::move(configDir);
  }
  const std::string& GetPamService() const { return m_pamService; }
  const std::string& GetPamConfigDir() const { return m_pamConfigDir; }

  // Reads "DefaultPassword", "LegacyPasswordDigest", "PAMService" and "PAMConfDir" from the
  // server's group of the settings file; a missing value keeps the current one.
  void LoadPasswordSettings(const std::string& settingsFile);

  void SetLocalMode(bool local) { m_localMode = local; }
  bool IsLocalMode() const { return m_localMode; }

  // Read-only start (the exporter's): no folder is created, the server database must exist
  // and is opened read-only, and no record of it is written.
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
  bool IsReadOnly() const { return m_readOnly; }

  // The TCP port the server listens on; 0 until the settings or the listener set it.
  void SetTcpPort(std::uint32_t port) { m_tcpPort = port; }
  std::uint32_t GetTcpPort() const { return m_tcpPort; }

  const VCM::CIPRangeList& GetDenyList() const { return m_denyList; }
  const VCM::CIPRangeList& GetAllowList() const { return m_allowList; }

  // The path with "/" appended unless it is empty or already ends in one.
  static std::string WithTrailingSeparator(std::string_view path);

 protected:
  VCM::CIPRangeList m_denyList;
  VCM::CIPRangeList m_allowList;

 private:
  std::string m_basePath;
  std::string m_dataPath;
  std::string m_logPath;
  std::string m_snapshotPath;
  std::optional<std::string> m_setupPassword;
  std::string m_defaultPassword = "sample";
  bool m_legacyDigestAccepted = false;
  std::string m_pamService = "korvan";
  std::string m_pamConfigDir;
  bool m_localMode = false;
  bool m_readOnly = false;
  std::uint32_t m_tcpPort = 0;
};

// Settings values (group Platform::kServerSettingsGroup).
inline constexpr char kDefaultPasswordSetting[] = "DefaultPassword";
inline constexpr char kLegacyPasswordDigestSetting[] = "LegacyPasswordDigest";
inline constexpr char kPamServiceSetting[] = "PAMService";
inline constexpr char kPamConfigDirSetting[] = "PAMConfDir";

}  // namespace KORVAN::VSM
