/*
 * Loads the password and connection settings from the server's settings group into plain members,
 * and publishes the address lists to concurrent readers. The loaders overlay what they find on the
 * current values, so calling one again after a setting was removed does not bring its default
 * back. Only the address lists are exchanged under a lock; the loaders take none.
 */
#include "server/CAppBase.h"

#include <algorithm>

#include "platform/Settings.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VSM {

// Leaving an empty path alone keeps an unset folder from turning into the root folder "/".
std::string CAppBase::WithTrailingSeparator(std::string_view path) {
  std::string result(path);
  if (!result.empty() && result.back() != '/') result.push_back('/');
  return result;
}

// The copy made under the lock shares ownership, so the pair outlives a later replacement for as
// long as the caller holds it.
std::shared_ptr<const CAppBase::TAddressLists> CAppBase::GetAddressLists() const {
  VCM::CCriticalSectionGuard guard(m_addressListsLock);
  return m_addressLists;
}

void CAppBase::SetAddressLists(const VCM::CIPRangeList& deny, const VCM::CIPRangeList& allow) {
  // Built before the lock; the old pair goes when its last reader lets it go.
  std::shared_ptr<const TAddressLists> lists =
      std::make_shared<const TAddressLists>(TAddressLists{deny, allow});
  VCM::CCriticalSectionGuard guard(m_addressListsLock);
  // After the swap the local pointer holds the old pair. It is declared before the guard and so
  // destroyed after it: if this was the last reference, the lists are freed with the lock already
  // released.
  m_addressLists.swap(lists);
}

void CAppBase::LoadPasswordSettings(const std::string& settingsFile) {
  if (const auto password = Platform::ReadSettingText(settingsFile, Platform::kServerSettingsGroup,
                                                      kDefaultPasswordSetting);
      password && !password->empty())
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

void CAppBase::LoadConnectionSettings(const std::string& settingsFile) {
  // Each row points into m_connectionLimits, so the loop writes the fields in place; a new limit
  // needs its row here to be read.
  const std::pair<const char*, std::uint32_t*> values[] = {
      {kHandshakeTimeoutSetting, &m_connectionLimits.HandshakeTimeoutSeconds},
      {kIdleTimeoutSetting, &m_connectionLimits.IdleTimeoutSeconds},
      {kHoldTimeoutSetting, &m_connectionLimits.HoldTimeoutSeconds},
      {kMaxUnsentOutputSetting, &m_connectionLimits.MaxUnsentOutputKB},
      {kMaxPendingConnectionsSetting, &m_connectionLimits.MaxPendingPerAddress},
      {kMaxConnectionsPerAddressSetting, &m_connectionLimits.MaxConnectionsPerAddress},
      {kMaxConnectionsPerUserSetting, &m_connectionLimits.MaxConnectionsPerUser},
      {kMaxConnectionMemorySetting, &m_connectionLimits.MaxConnectionMemoryMB},
      {kMaxConnectionsSetting, &m_connectionLimits.MaxConnections},
      {kReservedConnectionsSetting, &m_connectionLimits.ReservedConnections}};
  for (const auto& [name, value] : values) {
    const std::optional<std::uint32_t> number =
        Platform::ReadSettingNumber(settingsFile, Platform::kServerSettingsGroup, name);
    // 0 would mean "closed at once" or "never admitted": never what anybody wants.
    if (number && *number != 0) *value = *number;
  }
  // Capped after the loop, whatever the source of the value: a setting of 100 becomes 64, the
  // default 4 stays.
  m_connectionLimits.ReservedConnections =
      std::min(m_connectionLimits.ReservedConnections, kMaxReservedConnections);
}

}  // namespace KORVAN::VSM
