// CConnection: the password, Unix and certificate logons (messages 9, 10, 36, 12), the connect gate
// and the step after a completed logon.
//
// Message bodies (big-endian; a string is a 2-byte length and UTF-8 bytes, a byte field is
// CBuffer's byte field, written uncompressed):
//   9  client to server  string client host, string user name, uint8 TLS flag the client
//                        declares (read, never trusted: the channel's own state counts)
//   1  server to client  uint8 code; for code 0 a byte field: the salt (8..39 bytes)
//   10 client to server  byte field: HMAC-SHA-256 keyed by the user's 20-byte PwdHash over
//                        the salt of message 1 (see CUserContext.h)
//   2  server to client  uint8 code: 0 logged on, 4 not
//   13 server to client  string: the connect gate's reason for a refusal, before message 2 {4}
//   11 client to server  Windows single sign-on: never served here (message 3 {1}, event W0004)
//   36 client to server  string client host, string user name, string password, uint8 (skipped)
//   12 client to server  certificate logon, no body: the user is the one the TLS channel's
//                        verified client certificate names (subject common name)
//   4  server to client  uint8 code: 0 logged on, 4 refused (certificate, user or gate)
//   23 server to client  uint8 code: 4 password checked (message 10 with an empty body logs on),
//                        1 refused or failed, 9 no such user, 10 disabled, 12 the account does
//                        not allow Unix logons
//
// Codes of message 1: 0 user found, 4 plug-in account not granted, 9 no such user,
// 10 account disabled, 12 account has no password.

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "platform/PamAuthentication.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CPasswordLockout.h"
#include "server/CTLSChannel.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "server/PolicyTable.h"
#include "vcm/CBuffer.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM {

namespace {

namespace Msg = ConnectionMessage;

namespace LogonCode {
constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kRefused = 4;
constexpr std::uint8_t kNoSuchUser = 9;
constexpr std::uint8_t kDisabled = 10;
constexpr std::uint8_t kNoPassword = 12;

// Message 3's failure: no Windows single sign-on on this server, reported as a credentials
// failure with a status of its own.
constexpr std::uint8_t kSSPIFailed = 1;
// Message 23's codes besides those shared above: the password passed, or the check failed.
constexpr std::uint8_t kUnixChecked = 4;
constexpr std::uint8_t kUnixFailed = 1;
constexpr std::uint8_t kUnixNotAllowed = 12;
}  // namespace LogonCode

constexpr std::uint16_t kPropUnixLogon = 3;
constexpr char kNoPamStatus[] = "-1";

constexpr char kSSPIUnavailableStatus[] = "-1";
constexpr char kSSPIUnavailable[] = "SSPI is not available on this server";
constexpr char kPluginPrefix[] = "plugin_";
constexpr std::size_t kPluginPrefixLength = sizeof kPluginPrefix - 1;
constexpr char kPluginTemplateUser[] = "plugin-template";
constexpr char kScriptsUser[] = "scripts";

bool IsPluginName(const std::string& name) {
  if (name.size() < kPluginPrefixLength) return false;
  for (std::size_t i = 0; i < kPluginPrefixLength; ++i) {
    const char c = name[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kPluginPrefix[i]) return false;
  }
  return true;
}

// The task number after the prefix: its leading decimal digits, 0 when there are none.
std::uint32_t PluginAccountNumber(const std::string& name) {
  std::uint32_t number = 0;
  const char* first = name.data() + kPluginPrefixLength;
  const char* last = name.data() + name.size();
  if (std::from_chars(first, last, number).ec != std::errc()) return 0;
  return number;
}

}  // namespace

bool CConnection::FindUserByName(const std::string& name, VDB::TUserRecord& user) {
  VDB::CUserTable* table = m_application.GetUserTable();
  if (table == nullptr) return false;
  VDB::CIterator users(table, VDB::CUserTable::kIndexUserName);
  user = VDB::TUserRecord();
  user.UserName = name;
  return users.GetEqual(user);
}

bool CConnection::FindPluginAccount(const std::string& name, VDB::TUserRecord& user) {
  m_pluginAccount = PluginAccountNumber(name);
  std::string task;
  if (m_pluginAccount == 0 || m_application.GetUserTable() == nullptr ||
      !m_application.GetPluginTaskText(static_cast<std::int32_t>(m_pluginAccount), task)) {
    m_application.ReportEvent(0, 0, 0, Event::W0482, name);
    RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kRefused);
    return false;
  }
  m_attempt.UserName = kPluginPrefix + task;
  if (!FindUserByName(m_attempt.UserName, user)) {
    // The account is made on its first logon from the plug-in template (or the scripts user),
    // enabled whatever the template says.
    VDB::CTransaction transaction(*m_application.GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator users(m_application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord account;
    account.UserName = kPluginTemplateUser;
    if (!users.GetEqual(account)) {
      account = VDB::TUserRecord();
      account.UserName = kScriptsUser;
      if (!users.GetEqual(account)) account = VDB::TUserRecord();
    }
    account.ID = 0;
    account.UserName = m_attempt.UserName;
    const std::uint8_t enabled = 0;
    account.Properties.RemoveProperty(VDB::TUserRecord::kPropDisabled);
    account.Properties.AppendItem(VDB::TUserRecord::kPropDisabled, &enabled, sizeof enabled);
    users.Add(account);
    transaction.Commit();
    user = std::move(account);
  } else if (user.IsDisabled()) {
    m_application.ReportEvent(user.ID, 0, 0, Event::W0481, name);
    RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kDisabled);
    return false;
  }
  // The account's digest is that of the name the plug-in sent and the server's secret; the
  // record keeps the account's own name.
  CUserContext digest;
  digest.GetRecord().UserName = name;
  digest.HashPassword(m_application.GetPluginLogonText());
  user.PwdHash = digest.GetRecord().PwdHash;
  return true;
}

void CConnection::BeginLogonAttempt(const std::string& host, const std::string& name) {
  // A new attempt forgets the candidate, salt and checks of any earlier one. Its name and host
  // stay the attempt's until the logon completes (AdmitUser).
  m_candidate.GetRecord() = VDB::TUserRecord();
  m_candidate.TakeSalt();
  m_candidatePamChecked = false;
  m_pluginAccount = 0;
  m_attempt.Host = VCM::FoldCaseText(host);
  m_attempt.UserName = name;
}

// A logged-on connection stays its user's: a logon message answers its failure and changes
// nothing (no candidate, salt, name or host of an attempt).

void CConnection::OnPasswordLogon(VCM::CBuffer& request) {
  if (IsLoggedOn()) return AnswerLogon(Msg::kPasswordLogonReply, LogonCode::kRefused);
  const std::string host = request.ReadString();
  const std::string name = request.ReadString();
  request.ReadUInt8();
  BeginLogonAttempt(host, name);

  VDB::TUserRecord user;
  if (IsBackupUserName(name)) {
    user = m_application.GetBackupUser();
  } else if (IsPluginName(name)) {
    if (!FindPluginAccount(name, user)) return;
  } else if (!FindUserByName(name, user)) {
    m_application.ReportEvent(0, 0, 0, Event::W0001, name, m_attempt.Host);
    return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kNoSuchUser);
  } else if (user.IsDisabled()) {
    m_application.ReportEvent(user.ID, 0, 0, Event::W0235, name, m_attempt.Host);
    return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kDisabled);
  }
  // A locked account answers as a disabled one, without an event: its lock was reported when
  // it began.
  if (IsAccountLocked(user)) return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kDisabled);
  if (user.PwdHash.GetLength() == 0) {
    m_application.ReportEvent(user.ID, 0, 0, Event::W0002, name, m_attempt.Host);
    return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kNoPassword);
  }
  m_candidate.GetRecord() = std::move(user);
  VCM::CBuffer message;
  message.WriteUInt8(LogonCode::kSuccess);
  message.WriteCompressedBytes(m_candidate.MakeSalt(m_application.GetClock()), false);
  Send(Msg::kPasswordLogonReply, message);
}

void CConnection::OnUnixLogon(VCM::CBuffer& request) {
  if (IsLoggedOn()) return AnswerLogon(Msg::kUnixLogonReply, LogonCode::kUnixFailed);
  const std::string host = request.ReadString();
  const std::string name = request.ReadString();
  std::string password = request.ReadString();
  request.ReadUInt8();
  BeginLogonAttempt(host, name);
  // The password came in the clear over a plain channel: it is not checked, nor is the user.
  if (!IsSecureChannel()) {
    m_application.ReportEvent(0, 0, 0, Event::E0340, name, kNoPamStatus,
                              Text::kUnixLogonNeedsEncryption);
    return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixFailed);
  }
  try {
    VDB::TUserRecord user;
    if (IsBackupUserName(name)) {
      user = m_application.GetBackupUser();
    } else if (!FindUserByName(name, user)) {
      m_application.ReportEvent(0, 0, 0, Event::W0346, name, m_attempt.Host);
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kNoSuchUser);
    } else if (user.IsDisabled()) {
      m_application.ReportEvent(user.ID, 0, 0, Event::W0347, name, m_attempt.Host);
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kDisabled);
    } else {
      std::uint8_t allowed = 0;
      if (!user.Properties.GetProperty(kPropUnixLogon, &allowed, sizeof allowed) || allowed == 0) {
        m_application.ReportEvent(user.ID, 0, 0, Event::W0348, name, m_attempt.Host);
        return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixNotAllowed);
      }
    }
    if (IsAccountLocked(user)) {
      std::fill(password.begin(), password.end(), '\0');
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kDisabled);
    }
    Platform::TPamFailure failure;
    const Platform::PamOutcome outcome = Platform::CheckPamPassword(
        m_application.GetPamService(), m_application.GetPamConfigDir(), name, password, failure);
    std::fill(password.begin(), password.end(), '\0');
    if (outcome == Platform::PamOutcome::kStartFailed) {
      m_application.ReportEvent(user.ID, 0, 0, Event::E0339, name, std::to_string(failure.Status),
                                failure.Text);
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixFailed);
    }
    if (outcome != Platform::PamOutcome::kAccepted) {
      const CPasswordLockout::TFailure counted = CountPasswordFailure(user);
      if (counted.Report)
        m_application.ReportEvent(user.ID, 0, 0, Event::E0340, name,
                                  std::to_string(failure.Status), failure.Text);
      if (counted.LockMs != 0)
        m_application.ReportEvent(user.ID, 0, 0, Event::W0347, name, m_attempt.Host);
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixFailed);
    }
    m_candidate.GetRecord() = std::move(user);
    m_candidatePamChecked = true;
    AnswerLogon(Msg::kUnixLogonReply, LogonCode::kUnixChecked);
  } catch (const EBaseException& error) {
    m_application.ReportEvent(0, 0, 0, Event::E0343, error.GetMessageText());
    RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixFailed);
  }
}

void CConnection::OnLogonComplete(VCM::CBuffer& request) {
  if (IsLoggedOn()) return AnswerLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);
  // The salt is spent by this message whatever it carries: a proof is checked once. So is a
  // passed PAM check.
  const VCM::CByteBuffer salt = m_candidate.TakeSalt();
  const bool pamChecked = std::exchange(m_candidatePamChecked, false);
  const VDB::TUserRecord& candidate = m_candidate.GetRecord();
  bool proven = pamChecked && candidate.ID != 0;
  if (!pamChecked && candidate.ID != 0 && request.GetReadPosition() < request.GetLength()) {
    // An account locked since its salt was issued (by guesses on other connections) has its
    // proof not checked at all.
    if (IsAccountLocked(candidate))
      return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);
    VCM::CByteBuffer proof;
    request.ReadCompressedBytes(proof);
    proven = m_candidate.VerifyProof(salt, proof);
    if (!proven) {
      const CPasswordLockout::TFailure counted = CountPasswordFailure(candidate);
      if (counted.Report)
        m_application.ReportEvent(candidate.ID, 0, 0, Event::W0003, m_attempt.UserName,
                                  m_attempt.Host);
      if (counted.LockMs != 0)
        m_application.ReportEvent(candidate.ID, 0, 0, Event::W0235, m_attempt.UserName,
                                  m_attempt.Host);
      return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);
    }
  }
  if (!proven) {
    // Nothing was checked (no proof, no candidate): a known account's refusals are reported
    // under the same rule of one a minute.
    if (candidate.ID == 0 || m_application.GetPasswordLockout().TakeReport(candidate.ID))
      m_application.ReportEvent(candidate.ID, 0, 0, Event::W0003, m_attempt.UserName,
                                m_attempt.Host);
    return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);
  }
  VDB::TUserRecord user = std::move(m_candidate.GetRecord());
  m_candidate.GetRecord() = VDB::TUserRecord();
  if (!CheckClientConnect(user)) return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);

  const bool backup = IsBackupUserName(m_attempt.UserName);
  AdmitUser(std::move(user));
  AnswerLogon(Msg::kLogonCompleteReply, LogonCode::kSuccess);
  OnLoggedOn();
  const VDB::TUserRecord& loggedOn = GetUserContext().GetRecord();
  if (GetLogonAuditSwitch() != 0 && !backup &&
      m_application.ResolvePolicyFlag(Policy::kAuditLogons, loggedOn, 0, 0))
    m_application.ReportEvent(loggedOn.ID, 0, 0, pamChecked ? Event::I0027 : Event::I0001,
                              loggedOn.UserName, m_attempt.Host);
}

void CConnection::AdmitUser(VDB::TUserRecord user) {
  // Only now does the attempt's name become the one events, triggers and changes show.
  m_clientUserName = m_attempt.UserName;
  m_clientHost = m_attempt.Host;
  m_application.GetPasswordLockout().Clear(user.ID);
  m_logonFailures = 0;
  m_inputHeldUntil = 0;
  GetUserContext().GetRecord() = std::move(user);
  m_canSubmit = HasServerPolicy(Policy::kDeveloperUser);
  if (m_connectedClient)
    m_application.RemoveConnectedClient(m_connectedClient->first, m_connectedClient->second);
  m_application.AddConnectedClient(m_clientUserName, GetAddressText(), m_clientHost);
  m_connectedClient.emplace(m_clientUserName, m_clientHost);
}

bool CConnection::IsAccountLocked(const VDB::TUserRecord& user) {
  return user.ID != 0 && m_application.GetPasswordLockout().GetRemainingLockMs(user.ID) > 0;
}

CPasswordLockout::TFailure CConnection::CountPasswordFailure(const VDB::TUserRecord& user) {
  // Policy 28 for the user; a text that is no positive number counts as the table's default.
  std::uint32_t limit = 0;
  const std::string value =
      m_application.GetPolicyValue(Policy::kMaxPasswordAttempts, user, 0, 0);
  if (std::from_chars(value.data(), value.data() + value.size(), limit).ec != std::errc() ||
      limit == 0) {
    const std::string fallback = FindPolicy(Policy::kMaxPasswordAttempts)->DefaultText;
    std::from_chars(fallback.data(), fallback.data() + fallback.size(), limit);
  }
  return m_application.GetPasswordLockout().RecordFailure(user.ID, limit);
}

void CConnection::RefuseLogon(std::uint16_t messageId, std::uint8_t code) {
  AnswerLogon(messageId, code);
  // Each refusal holds the next request of the connection longer: 500 ms, doubling, at most
  // 8 s; guessing on one connection gets slow, a mistyped password hardly notices.
  std::int64_t hold = kFirstLogonHoldMs;
  for (std::uint32_t i = 0; i < m_logonFailures && hold < kLongestLogonHoldMs; ++i) hold *= 2;
  if (m_logonFailures < UINT32_MAX) ++m_logonFailures;
  m_inputHeldUntil =
      m_application.GetClock().MonotonicMilliseconds() + std::min(hold, kLongestLogonHoldMs);
}

std::int64_t CConnection::GetInputHoldMs() const {
  if (m_inputHeldUntil == 0) return 0;
  return std::max<std::int64_t>(
      m_inputHeldUntil - m_application.GetClock().MonotonicMilliseconds(), 0);
}

bool CConnection::IsBackupUserName(const std::string& name) const {
  const VDB::TUserRecord& backup = m_application.GetBackupUser();
  return backup.ID != 0 && name == backup.UserName;
}

void CConnection::OnCertificateLogon() {
  if (IsLoggedOn()) return AnswerLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  // The message has no body: host and user name stay those of any earlier attempt.
  BeginLogonAttempt(m_attempt.Host, m_attempt.UserName);
  std::string name;
  std::string reasonText;
  std::string reasonCode;
  const CTLSChannel* channel = m_socket != nullptr ? m_socket->GetTLSChannel() : nullptr;
  const int verified = channel != nullptr ? channel->VerifyCredentials(name, reasonText, reasonCode)
                                          : CTLSChannel::kRefused;
  if (verified != CTLSChannel::kAccepted) {
    m_application.ReportEvent(0, 0, 0, Event::W0163, name, reasonText);
    return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  }
  // A certificate that names nobody (an e-mail-only subject) must not meet the users whose
  // stored certificate name is empty: every user made without one.
  if (name.empty()) {
    m_application.ReportEvent(0, 0, 0, Event::W0163, name, Text::kCertNoCommonName);
    return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  }
  VDB::TUserRecord user;
  if (!FindCertificateUser(name, user))
    return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  const bool loggedOn = CompleteCertificateLogon(name, std::move(user));
  if (!loggedOn) return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  AnswerLogon(Msg::kCertificateLogonReply, LogonCode::kSuccess);
}

bool CConnection::FindCertificateUser(const std::string& name, VDB::TUserRecord& user) {
  const std::string lookup = VCM::FoldCaseText(name);
  try {
    if (IsBackupUserName(lookup)) {
      user = m_application.GetBackupUser();
      return true;
    }
    bool found = FindUserByName(lookup, user);
    if (!found && m_application.GetUserTable() != nullptr) {
      // A user may carry the certificate's name without being named after it. A user without
      // a stored name carries none.
      VDB::CIterator users(m_application.GetUserTable(), VDB::CUserTable::kIndexUserName);
      for (bool more = users.GetFirst(user); more; more = users.GetNext(user)) {
        if (!user.CertCommonName.empty() && VCM::CompareNoCase(user.CertCommonName, name) == 0) {
          m_attempt.UserName = user.UserName;
          found = true;
          break;
        }
      }
    }
    if (!found) return EnrolCertificateUser(name, user);
    if (user.IsDisabled()) {
      m_application.ReportEvent(user.ID, 0, 0, Event::W0235, m_attempt.UserName, m_attempt.Host);
      return false;
    }
    return true;
  } catch (const EBaseException& error) {
    m_application.ReportEvent(0, 0, 0, Event::W0008, m_attempt.UserName, error.GetMessageText());
    return false;
  }
}

bool CConnection::EnrolCertificateUser(const std::string& name, VDB::TUserRecord& user) {
  if (!m_application.ResolvePolicyFlag(Policy::kEnrolCertificateUsers, VDB::TUserRecord(), 0, 0)) {
    m_application.ReportEvent(0, 0, 0, Event::W0007, m_attempt.UserName, GetAddressText());
    return false;
  }
  // The new account starts empty: no groups, digest or rights of whoever asked before.
  VDB::TUserRecord account;
  account.UserName = VCM::FoldCaseText(name);
  account.CertCommonName = account.UserName;
  VDB::CTransaction transaction(*m_application.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator users(m_application.GetUserTable(), VDB::CUserTable::kIndexUserName, &transaction);
  users.Add(account);
  users.Close();
  transaction.Commit();
  m_application.ReportEvent(account.ID, 0, 0, Event::I0010, account.UserName, GetAddressText());
  user = std::move(account);
  return true;
}

bool CConnection::CompleteCertificateLogon(const std::string& name, VDB::TUserRecord user) {
  // An empty name matches nothing, not even an empty stored one.
  if (name.empty() || VCM::CompareNoCase(user.CertCommonName, name) != 0) {
    m_application.ReportEvent(user.ID, 0, 0, Event::W0468, user.UserName, name, GetAddressText());
    return false;
  }
  m_attempt.UserName = VCM::FoldCaseText(user.UserName);
  if (!CheckClientConnect(user)) return false;
  const bool backup = IsBackupUserName(m_attempt.UserName);
  AdmitUser(std::move(user));
  OnLoggedOn();
  const VDB::TUserRecord& loggedOn = GetUserContext().GetRecord();
  if (GetLogonAuditSwitch() != 0 && !backup &&
      m_application.ResolvePolicyFlag(Policy::kAuditLogons, loggedOn, 0, 0))
    m_application.ReportEvent(loggedOn.ID, 0, 0, Event::I0008, loggedOn.UserName, GetAddressText());
  return true;
}

void CConnection::OnSSPILogon() {
  m_application.ReportEvent(0, 0, 0, Event::W0004, kSSPIUnavailableStatus, kSSPIUnavailable);
  RefuseLogon(Msg::kSSPILogonReply, LogonCode::kSSPIFailed);
}

bool CConnection::CheckClientConnect(const VDB::TUserRecord& user) {
  if (IsBackupUserName(m_attempt.UserName) || m_pluginAccount != 0) return true;
  std::string reason;
  if (m_application.OnClientConnect(user.UserName, m_attempt.Host, GetAddressText(), reason,
                                    IsSecureChannel())) {
    m_connectHook = TConnectHook{user.UserName, m_attempt.Host, GetAddressText()};
    return true;
  }
  VCM::CBuffer message;
  message.WriteString(reason);
  Send(Msg::kConnectRefused, message);
  FlushOutput();
  return false;
}

}  // namespace KORVAN::VSM
