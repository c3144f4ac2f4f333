// CApplication: policy resolution. A policy is looked up, level by level, in the user's own
// policy sets and then those of the user's groups, then in the default sets (User 0), and
// finally in the policy table:
//
//   user (R,S)  user (R,0)  user (0,0)  default (R,S)  default (R,0)  default (0,0)  table
//
// (levels with R or S 0 are skipped where they would repeat a later one). The first level that
// defines the policy wins, except for "Ignore File Paths", where every defining level
// contributes and the values are joined with ";". The policy sets are cached in ID order and
// reloaded after InvalidatePolicySets.

#include <string>
#include <vector>

#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSM {

namespace {

struct TImplication {
  std::uint32_t Policy;
  std::uint32_t ImpliedBy;
};

// A policy that resolves false is still granted when a policy that implies it is held.
constexpr TImplication kImplications[] = {
    {Policy::kIssueUse, Policy::kIssueAdministration},
    {Policy::kProjectsUser, Policy::kProjectsAdministrator},
    {Policy::kProjectsUser, Policy::kTaskUser},
    {Policy::kEnableMergeRules, Policy::kMergeRuleAdministration},
    {Policy::kTaskUser, Policy::kTaskAdministrator},
    {Policy::kTaskCreator, Policy::kTaskAdministrator},
};

bool ReadFlag(const VDB::TPolicySetRecord& set, std::uint32_t policy, bool& value) {
  const std::uint8_t* bytes = nullptr;
  std::uint16_t length = 0;
  // A flag item of any other length counts as absent.
  if (!set.PolicySet.FindProperty(static_cast<std::uint16_t>(policy), bytes, length) || length != 1)
    return false;
  value = bytes[0] != 0;
  return true;
}

bool ReadText(const VDB::TPolicySetRecord& set, std::uint32_t policy, std::string& value) {
  return set.PolicySet.GetString(static_cast<std::uint16_t>(policy), value);
}

// The first set in cache order at the level and bound to `owner` that defines the policy.
template <typename T, typename Read>
bool FindInSets(const CArray<VDB::TPolicySetRecord>& sets, std::uint32_t repository,
                std::uint32_t stream, std::uint32_t owner, std::uint32_t policy, T& value,
                Read read) {
  for (const VDB::TPolicySetRecord& set : sets)
    if (set.Repos == repository && set.Stream == stream && set.User == owner &&
        read(set, policy, value))
      return true;
  return false;
}

template <typename T, typename Read>
bool FindForUser(const CArray<VDB::TPolicySetRecord>& sets, const VDB::TUserRecord& user,
                 std::uint32_t repository, std::uint32_t stream, std::uint32_t policy, T& value,
                 Read read) {
  if (FindInSets(sets, repository, stream, user.ID, policy, value, read)) return true;
  for (std::uint32_t group : user.UserGroupMap)
    if (FindInSets(sets, repository, stream, group, policy, value, read)) return true;
  return false;
}

}  // namespace

void CApplication::LoadPolicySets() {
  if (m_policySetsLoaded || !m_policySetTable || !m_policySetTable->IsOpen()) return;
  m_policySets.RemoveAll();
  try {
    VDB::CIterator iterator(m_policySetTable.get(), VDB::CPolicySetTable::kIndexID);
    VDB::TPolicySetRecord set;
    for (bool found = iterator.GetFirst(set); found; found = iterator.GetNext(set))
      m_policySets.Add(set);
    m_policySetsLoaded = true;
  } catch (const EBaseException& error) {
    // The sets read so far serve this lookup; the next one loads again.
    ReportEvent(0, 0, 0, Event::E0003, error.GetMessageText());
  }
}

bool CApplication::FindUserPolicyFlag(std::uint32_t policy, const VDB::TUserRecord& user,
                                      const TPolicyLevel& level, bool& value) {
  LoadPolicySets();
  return FindForUser(m_policySets, user, level.Repository, level.Stream, policy, value, ReadFlag);
}

bool CApplication::FindDefaultPolicyFlag(std::uint32_t policy, const TPolicyLevel& level,
                                         bool& value) {
  LoadPolicySets();
  return FindInSets(m_policySets, level.Repository, level.Stream, 0, policy, value, ReadFlag);
}

bool CApplication::FindUserPolicyValue(std::uint32_t policy, const VDB::TUserRecord& user,
                                       const TPolicyLevel& level, std::string& value) {
  LoadPolicySets();
  return FindForUser(m_policySets, user, level.Repository, level.Stream, policy, value, ReadText);
}

bool CApplication::FindDefaultPolicyValue(std::uint32_t policy, const TPolicyLevel& level,
                                          std::string& value) {
  LoadPolicySets();
  return FindInSets(m_policySets, level.Repository, level.Stream, 0, policy, value, ReadText);
}

namespace {

// The levels of one side (user or default sets) in lookup order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Levels(std::uint32_t repository,
                                                            std::uint32_t stream) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;
  if (repository != 0) {
    if (stream != 0) levels.emplace_back(repository, stream);
    levels.emplace_back(repository, 0);
  }
  levels.emplace_back(0, 0);
  return levels;
}

}  // namespace

bool CApplication::ResolvePolicyFlag(std::uint32_t policy, const VDB::TUserRecord& user,
                                     std::uint32_t repositoryId, std::uint32_t streamId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  bool value = false;
  for (const auto& [repository, stream] : Levels(repositoryId, streamId))
    if (FindUserPolicyFlag(policy, user, {repository, stream}, value)) return value;
  for (const auto& [repository, stream] : Levels(repositoryId, streamId))
    if (FindDefaultPolicyFlag(policy, {repository, stream}, value)) return value;
  const TPolicyTableRow* row = FindPolicy(policy);
  return row != nullptr && row->DefaultFlag;
}

std::string CApplication::GetPolicyValue(std::uint32_t policy, const VDB::TUserRecord& user,
                                         std::uint32_t repositoryId, std::uint32_t streamId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  const bool joins = policy == Policy::kIgnoreFilePaths;
  std::string joined;
  bool defined = false;
  auto take = [&](const std::string& value) {
    joined = defined ? joined + ";" + value : value;
    defined = true;
    return !joins;  // true: this level decides
  };
  std::string value;
  for (const auto& [repository, stream] : Levels(repositoryId, streamId))
    if (FindUserPolicyValue(policy, user, {repository, stream}, value) && take(value))
      return joined;
  for (const auto& [repository, stream] : Levels(repositoryId, streamId))
    if (FindDefaultPolicyValue(policy, {repository, stream}, value) && take(value)) return joined;
  if (defined) return joined;
  const TPolicyTableRow* row = FindPolicy(policy);
  return row != nullptr ? row->DefaultText : std::string();
}

bool CApplication::HasPolicy(std::uint32_t policy, const VDB::TUserRecord& user,
                             std::uint32_t repositoryId, std::uint32_t streamId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (ResolvePolicyFlag(policy, user, repositoryId, streamId)) return true;
  for (const TImplication& implication : kImplications)
    if (implication.Policy == policy &&
        HasPolicy(implication.ImpliedBy, user, repositoryId, streamId))
      return true;
  return false;
}

bool CApplication::IsServerAdministrator(const VDB::TUserRecord& user) {
  if (user.ID != 0 && VCM::CompareNoCase(user.UserName, "admin") == 0) return true;
  VCM::CCriticalSectionGuard guard(m_lock);
  bool value = false;
  return user.ID != 0 && FindUserPolicyFlag(Policy::kPolicyAdministration, user, {0, 0}, value) &&
         value;
}

bool CApplication::HasAnyAdministrationPolicy(const VDB::TUserRecord& user,
                                              std::uint32_t repositoryId) {
  for (const TPolicyTableRow& row : PolicyTable) {
    if (row.Id == kPolicyEndMarker) break;
    if (row.Kind == kPolicyFlag && (row.Group == 1 || row.Group == 2) &&
        HasPolicy(row.Id, user, repositoryId, 0))
      return true;
  }
  return false;
}

void CApplication::InvalidatePolicySets() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_policySetsLoaded = false;
  m_referralsLoaded = false;
  m_proxyReferrals.RemoveAll();
}

void CApplication::LoadProxyReferrals() {
  const std::string value =
      GetPolicyValue(Policy::kProxyReferralConfiguration, VDB::TUserRecord(), 0, 0);
  std::size_t from = 0;
  while (from <= value.size()) {
    std::size_t end = value.find(';', from);
    if (end == std::string::npos) end = value.size();
    const std::string piece = value.substr(from, end - from);
    from = end + 1;
    if (!piece.empty() && piece[0] == '#') break;  // a comment ends the whole value
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t colon = piece.find(':', start);
      parts.push_back(piece.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    TProxyReferral referral;
    if (piece.empty() || !referral.Ranges.Parse(parts[0])) continue;
    if (parts.size() > 1) referral.Host = parts[1];
    if (parts.size() > 2) {
      std::uint32_t port = 0;
      for (char c : parts[2]) {
        if (c < '0' || c > '9') {
          port = 0;
          break;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
      }
      referral.Port = static_cast<std::uint16_t>(port);
    }
    m_proxyReferrals.Add(referral);
  }
  m_referralsLoaded = true;
}

bool CApplication::GetProxyReferral(const VCM::CIPRangeList::Address& address, std::string& host,
                                    std::uint16_t& port) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_referralsLoaded) LoadProxyReferrals();
  for (const TProxyReferral& referral : m_proxyReferrals) {
    if (referral.Ranges.Contains(address, false)) {
      host = referral.Host;
      port = referral.Port;
      return true;
    }
  }
  return false;
}

}  // namespace KORVAN::VSM
