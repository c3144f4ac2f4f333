#include "server/CAppBase.h"

#include "platform/Settings.h"

namespace KORVAN::VSM {

std::string CAppBase::WithTrailingSeparator(std::string_view path) {
  std::string result(path);
  if (!result.empty() && result.back() != '/') result.push_back('/');
  return result;
}

void CAppBase::LoadPasswordSettings(const std::string& settingsFile) {
  if (auto password = Platform::ReadSettingText(settingsFile, Platform::kServerSettingsGroup,
                                                kDefaultPasswordSetting))
    m_defaultPassword = *password;
  if (auto legacy = Platform::ReadSettingNumber(settingsFile, Platform::kServerSettingsGroup,
                                                kLegacyPasswordDigestSetting))
    m_legacyDigestAccepted = *legacy != 0;
  if (auto service = Platform::ReadSettingText(settingsFile, Platform::kServerSettingsGroup,
                                               kPamServiceSetting))
    m_pamService = *service;
  if (auto folder = Platform::ReadSettingText(settingsFile, Platform::kServerSettingsGroup,
                                              kPamConfigDirSetting))
    m_pamConfigDir = *folder;
}

}  // namespace KORVAN::VSM
