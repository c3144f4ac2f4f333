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
//   2  server to client  uint8 code (below)
//   13 server to client  string: why a logon is refused, before its reply (the connect gate's
//                        reason, and every refusal that did not judge a password)
//   11 client to server  Windows single sign-on: never served here (message 3 {1}, event W0004)
//   36 client to server  string client host, string user name, string password, uint8 (skipped)
//   12 client to server  certificate logon, no body: the user is the one the TLS channel's
//                        verified client certificate names (subject common name)
//   4  server to client  uint8 code: 0 logged on, 4 refused (certificate, user or gate)
//   23 server to client  uint8 code (below)
//
// Codes of message 1: 0 user found, 4 plug-in account not granted, 9 no such user (also for a
// user or host name with a control character, a NUL among them), 10 account disabled or locked
// for the connection's source (CPasswordLockout), 12 account has no password, 1 the user's
// record could not be read (after message 13).
// Codes of message 2: 0 logged on; 4 the proof was checked and is wrong, or (after message 13)
// the connect gate or the account's bound of connections refused; 9 no password logon of the
// connection found a user; 10 the account is locked for the connection's source; 1 nothing was
// checked (after message 13): no proof for the salt of message 1. Message 10 reads nothing of
// the server database: it completes the logon of the record message 9 (or 36) read.
// Codes of message 23: 4 the password passed (message 10 with an empty body logs on); 1 PAM
// refused the password, or (after message 13) the user's record could not be read; 9 no such
// user; 10 account disabled or locked for the source, or (after message 13) another Unix check
// from the network is under way; 12 the account does not allow Unix logons, or (after message
// 13) the channel is plain or the PAM service does not start.
// Only a password that was checked and found wrong is answered as wrong (message 2 {4} or
// message 23 {1} without message 13): a logon refused for any other cause says so.

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "platform/PamAuthentication.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CPasswordLockout.h"
#include "server/CTLSChannel.h"
#include "server/CUserNameRule.h"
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

// Nothing was checked: the user's record could not be read (message 1), or message 10 brought no
// proof for a salt (message 2); after message 13.
constexpr std::uint8_t kNotChecked = 1;

// Message 3's failure: no Windows single sign-on on this server, reported as a credentials
// failure with a status of its own.
constexpr std::uint8_t kSSPIFailed = 1;
// Message 23's codes besides those shared above: the password passed, or PAM refused it (also
// the code of an exception).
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

// The length of the control character at `at` (C0, DEL, or a C1 character in UTF-8: C2 80 to
// C2 9F); 0 when there is none.
std::size_t ControlCharacterAt(const std::string& text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// A user or host name with a control character names nobody: a NUL would end the lookup early
// while the whole text became the client's name, and a line end would forge lines in the logs.
bool HasControlCharacter(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at)
    if (ControlCharacterAt(text, at) != 0) return true;
  return false;
}

// A text field of a logon message whole: the message buffer's text stops at a zero byte, which
// must not turn "admin\0x" into "admin" here. Checked as any text field (UTF-8, length). Zero
// bytes at the end are a C client's terminator, not part of the name.
std::string ReadWholeText(VCM::CBuffer& request) {
  const std::int32_t at = request.GetReadPosition();
  request.ReadString();
  const std::uint8_t* field = request.GetData() + at + VCM::MessageField::kTextPrefixSize;
  std::string text(reinterpret_cast<const char*>(field),
                   static_cast<std::size_t>(request.GetReadPosition() - at -
                                            VCM::MessageField::kTextPrefixSize));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The text as an event may show it: each control character a '?'.
std::string Printable(const std::string& text) {
  std::string printable;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t control = ControlCharacterAt(text, at);
    if (control == 0) {
      printable.push_back(text[at++]);
    } else {
      printable.push_back('?');
      at += control;
    }
  }
  return printable;
}

// A lock's length in words: whole minutes as minutes, anything else in seconds (rounded up).
std::string LockLengthText(std::int64_t ms) {
  constexpr std::int64_t kMinuteMs = 60 * 1000;
  if (ms % kMinuteMs == 0)
    return std::to_string(ms / kMinuteMs) + (ms == kMinuteMs ? " minute" : " minutes");
  const std::int64_t seconds = (ms + 999) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The key of an account's refusals in the report throttle.
std::string AccountKey(std::uint32_t userId) { return "user " + std::to_string(userId); }

}  // namespace

// The PAM check of message 36 and what it found. The account's attempt is reserved before the
// check and released by the check itself (or, when the check never ran, by the destructor), so
// that a connection gone meanwhile leaves no reservation behind.
struct CConnection::TUnixCheck {
  TUnixCheck(CPasswordLockout& lockout, VDB::TUserRecord user, TLogonSource source,
             std::uint32_t limit)
      : Lockout(lockout), User(std::move(user)), Source(std::move(source)), Limit(limit) {}
  ~TUnixCheck() {
    std::fill(Password.begin(), Password.end(), '\0');
    if (!Released)
      Lockout.ReleaseAside(User.ID, Source, Limit, CPasswordLockout::EOutcome::kNotMade);
  }
  TUnixCheck(const TUnixCheck&) = delete;
  TUnixCheck& operator=(const TUnixCheck&) = delete;

  // Runs the conversation and counts its result; on whatever thread the transport chose.
  void Run() {
    using EOutcome = CPasswordLockout::EOutcome;
    Outcome = Platform::CheckPamPassword(Service, ConfigDir, Name, Password, Failure);
    std::fill(Password.begin(), Password.end(), '\0');
    // A service that could not start checked no password: nothing to count.
    const EOutcome made = Outcome == Platform::PamOutcome::kAccepted   ? EOutcome::kPassed
                          : Outcome == Platform::PamOutcome::kRejected ? EOutcome::kFailed
                                                                       : EOutcome::kNotMade;
    Settled = Lockout.ReleaseAside(User.ID, Source, Limit, made);
    Released = true;
  }

  CPasswordLockout& Lockout;
  const VDB::TUserRecord User;
  const TLogonSource Source;
  const std::uint32_t Limit;
  std::string Service;
  std::string ConfigDir;
  std::string Name;
  std::string Password;
  Platform::PamOutcome Outcome = Platform::PamOutcome::kStartFailed;
  Platform::TPamFailure Failure;
  CPasswordLockout::TCheck Settled;
  bool Released = false;
};

void CConnection::ReportRefusal(TEventRow row, std::uint32_t userId, const std::string& key,
                                const std::string& p1, const std::string& p2,
                                const std::string& p3) {
  if (!m_application.GetPasswordLockout().TakeRefusalReport(std::to_string(row.Index()) + " " +
                                                            key))
    return;
  m_application.ReportEvent(userId, 0, 0, row, p1, p2, p3);
}

std::string CConnection::WithPeer(const std::string& text) const {
  if (m_socket == nullptr) return text;
  return text + " (peer " + GetAddressText() + ")";
}

std::string CConnection::WithPeerAfter(const std::string& reason) const {
  if (m_socket == nullptr) return reason;
  return reason.empty() ? "peer " + GetAddressText() : reason + "; peer " + GetAddressText();
}

std::string CConnection::LockNote(const char* state, bool accountWide,
                                  std::int64_t lengthMs) const {
  // Where the lock holds: every network but loopback after guesses from many, else the
  // source's own network.
  std::string extent;
  if (accountWide)
    extent = "every network but loopback";
  else if (m_logonSource.Loopback)
    extent = "loopback";
  else if (m_logonSource.Network.empty())
    extent = "connections without a network";
  else
    extent = "network " + m_logonSource.Network;
  std::string text = m_attempt.Host + " (";
  if (m_socket != nullptr) text += "peer " + GetAddressText() + "; ";
  return text + "the account is " + state + " for " + extent + " for " + LockLengthText(lengthMs) +
         ")";
}

void CConnection::ReportLock(std::uint32_t userId, const CPasswordLockout::TFailure& failure) {
  if (failure.LockMs == 0) return;
  const bool accountWide = failure.AccountLockMs != 0;
  m_application.ReportEvent(
      userId, 0, 0, Event::W0003, m_attempt.UserName,
      LockNote("now locked", accountWide, accountWide ? failure.AccountLockMs : failure.LockMs));
}

void CConnection::RefuseLocked(std::uint16_t messageId, TEventRow row, std::uint32_t userId,
                               const CPasswordLockout::TLock& lock) {
  ReportRefusal(row, userId, AccountKey(userId), m_attempt.UserName,
                LockNote("still locked", lock.AccountWide, lock.RemainingMs));
  RefuseLogon(messageId, LogonCode::kDisabled);
}

void CConnection::SendRefusalReason(const std::string& reason) {
  VCM::CBuffer message;
  message.WriteString(reason);
  Send(Msg::kConnectRefused, message);
}

void CConnection::RefuseWithReason(std::uint16_t messageId, std::uint8_t code,
                                   const std::string& reason) {
  SendRefusalReason(reason);
  RefuseLogon(messageId, code);
}

void CConnection::AnswerLoggedOn(std::uint16_t messageId, std::uint8_t code) {
  SendRefusalReason(Text::kLogonAlreadyDone);
  AnswerLogon(messageId, code);
}

void CConnection::RefuseUnreadable(std::uint16_t messageId, std::uint8_t code,
                                   const EBaseException& error, std::optional<TEventRow> row) {
  const std::string cause = WithPeerAfter(error.GetMessageText());
  if (row)
    ReportRefusal(*row, 0, SourceKey(), cause);
  else
    ReportRefusal(Event::W0008, 0, SourceKey(), Printable(m_attempt.UserName), cause);
  RefuseWithReason(messageId, code, Text::kLogonDatabaseUnreachable);
}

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
    ReportRefusal(Event::W0482, 0, SourceKey(), WithPeer(name));
    RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kRefused);
    return false;
  }
  m_attempt.UserName = kPluginPrefix + task;
  bool made = false;
  if (!FindUserByName(m_attempt.UserName, user)) {
    // The account is made on its first logon from the plug-in template (or the scripts user),
    // enabled whatever the template says. It is looked for again inside the transaction, where
    // it counts: a first logon on another connection may have made it since.
    VDB::CTransaction transaction(*m_application.GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator users(m_application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    user = VDB::TUserRecord();
    user.UserName = m_attempt.UserName;
    if (!users.GetEqual(user)) {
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
      users.Close();
      transaction.Commit();
      user = std::move(account);
      made = true;
    }
  }
  if (!made && user.IsDisabled()) {
    ReportRefusal(Event::W0481, user.ID, AccountKey(user.ID), WithPeer(name));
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
  m_attempt.Backup = false;
}

// A logged-on connection stays its user's: a logon message answers its failure and changes
// nothing (no candidate, salt, name or host of an attempt).

void CConnection::OnPasswordLogon(VCM::CBuffer& request) {
  if (IsLoggedOn()) return AnswerLoggedOn(Msg::kPasswordLogonReply, LogonCode::kRefused);
  const std::string host = ReadWholeText(request);
  const std::string name = ReadWholeText(request);
  request.ReadUInt8();
  BeginLogonAttempt(host, name);

  VDB::TUserRecord user;
  try {
    std::optional<VDB::TUserRecord> backup;
    if (HasControlCharacter(name) || HasControlCharacter(host)) {
      ReportRefusal(Event::W0001, 0, SourceKey(), Printable(name),
                    WithPeer(Printable(m_attempt.Host)));
      return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kNoSuchUser);
    } else if ((backup = FindBackupUser(name))) {
      user = std::move(*backup);
      m_attempt.Backup = true;
    } else if (IsPluginName(name)) {
      if (!FindPluginAccount(name, user)) return;
    } else if (!FindUserByName(name, user)) {
      ReportRefusal(Event::W0001, 0, SourceKey(), name, WithPeer(m_attempt.Host));
      return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kNoSuchUser);
    } else if (user.IsDisabled()) {
      ReportRefusal(Event::W0235, user.ID, AccountKey(user.ID), name, WithPeer(m_attempt.Host));
      return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kDisabled);
    }
  } catch (const EBaseException& error) {
    return RefuseUnreadable(Msg::kPasswordLogonReply, LogonCode::kNotChecked, error);
  }
  // A locked account answers as a disabled one.
  if (const CPasswordLockout::TLock lock =
          m_application.GetPasswordLockout().GetLock(user.ID, m_logonSource);
      user.ID != 0 && lock.RemainingMs > 0)
    return RefuseLocked(Msg::kPasswordLogonReply, Event::W0235, user.ID, lock);
  if (user.PwdHash.GetLength() == 0) {
    ReportRefusal(Event::W0002, user.ID, AccountKey(user.ID), name, WithPeer(m_attempt.Host));
    return RefuseLogon(Msg::kPasswordLogonReply, LogonCode::kNoPassword);
  }
  m_candidate.GetRecord() = std::move(user);
  VCM::CBuffer message;
  message.WriteUInt8(LogonCode::kSuccess);
  message.WriteCompressedBytes(m_candidate.MakeSalt(m_application.GetClock()), false);
  Send(Msg::kPasswordLogonReply, message);
}

void CConnection::OnUnixLogon(VCM::CBuffer& request) {
  if (IsLoggedOn()) return AnswerLoggedOn(Msg::kUnixLogonReply, LogonCode::kUnixNotAllowed);
  const std::string host = ReadWholeText(request);
  const std::string name = ReadWholeText(request);
  std::string password = request.ReadString();
  request.ReadUInt8();
  BeginLogonAttempt(host, name);
  // The password came in the clear over a plain channel: it is not checked, nor is the user.
  if (!IsSecureChannel()) {
    std::fill(password.begin(), password.end(), '\0');
    ReportRefusal(Event::E0340, 0, SourceKey(), WithPeer(Printable(name)), kNoPamStatus,
                  Text::kUnixLogonNeedsEncryption);
    return RefuseWithReason(Msg::kUnixLogonReply, LogonCode::kUnixNotAllowed,
                            Text::kUnixLogonNeedsEncryption);
  }
  std::shared_ptr<TUnixCheck> check;
  try {
    VDB::TUserRecord user;
    std::optional<VDB::TUserRecord> backup;
    if (HasControlCharacter(name) || HasControlCharacter(host)) {
      ReportRefusal(Event::W0346, 0, SourceKey(), Printable(name),
                    WithPeer(Printable(m_attempt.Host)));
      user.ID = 0;
    } else if ((backup = FindBackupUser(name))) {
      user = std::move(*backup);
      m_attempt.Backup = true;
    } else if (!FindUserByName(name, user)) {
      ReportRefusal(Event::W0346, 0, SourceKey(), name, WithPeer(m_attempt.Host));
      user.ID = 0;
    } else if (user.IsDisabled()) {
      std::fill(password.begin(), password.end(), '\0');
      ReportRefusal(Event::W0347, user.ID, AccountKey(user.ID), name, WithPeer(m_attempt.Host));
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kDisabled);
    } else {
      std::uint8_t allowed = 0;
      if (!user.Properties.GetProperty(kPropUnixLogon, &allowed, sizeof allowed) || allowed == 0) {
        std::fill(password.begin(), password.end(), '\0');
        ReportRefusal(Event::W0348, user.ID, AccountKey(user.ID), name, WithPeer(m_attempt.Host));
        return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixNotAllowed);
      }
    }
    if (user.ID == 0) {
      std::fill(password.begin(), password.end(), '\0');
      return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kNoSuchUser);
    }
    // An attempt is reserved before the check, so that checks running side by side never get
    // more guesses than the account has attempts left; a locked account answers as a disabled
    // one without asking PAM. The check also takes this network's share of the checks' pool:
    // while another check of the network runs, this one is refused at once, saying so.
    CPasswordLockout& lockout = m_application.GetPasswordLockout();
    const std::uint32_t limit = PasswordAttemptLimit(user);
    const CPasswordLockout::EAside reserved = lockout.ReserveAside(user.ID, m_logonSource, limit);
    if (reserved != CPasswordLockout::EAside::kReserved) {
      std::fill(password.begin(), password.end(), '\0');
      if (reserved == CPasswordLockout::EAside::kLocked)
        return RefuseLocked(Msg::kUnixLogonReply, Event::W0347, user.ID,
                            lockout.GetLock(user.ID, m_logonSource));
      ReportRefusal(Event::E0340, user.ID, SourceKey(), WithPeer(name), kNoPamStatus,
                    Text::kUnixCheckUnderWay);
      return RefuseWithReason(Msg::kUnixLogonReply, LogonCode::kDisabled, Text::kUnixCheckUnderWay);
    }
    check = std::make_shared<TUnixCheck>(lockout, std::move(user), m_logonSource, limit);
    check->Service = m_application.GetPamService();
    check->ConfigDir = m_application.GetPamConfigDir();
    check->Name = name;
    check->Password.swap(password);
  } catch (const EBaseException& error) {
    std::fill(password.begin(), password.end(), '\0');
    return RefuseUnreadable(Msg::kUnixLogonReply, LogonCode::kUnixFailed, error, Event::E0343);
  }
  // A PAM check may take its time (a module that asks another machine): it runs away from the
  // threads that serve connections. The delay PAM asks for after a wrong password is not waited
  // out on the check's thread but holds this connection (FinishUnixLogon). Until the check
  // ends no request of this connection is served.
  m_logonCheckRunning = true;
  auto work = [check] { check->Run(); };
  auto done = [check](CConnectBase& connection) {
    static_cast<CConnection&>(connection).FinishUnixLogon(*check);
  };
  if (m_socket == nullptr || !m_socket->RunAside(work, done)) {
    work();
    done(*this);
  }
}

void CConnection::FinishUnixLogon(TUnixCheck& check) {
  m_logonCheckRunning = false;
  const VDB::TUserRecord& user = check.User;
  using EOutcome = CPasswordLockout::EOutcome;
  if (check.Settled.Outcome == EOutcome::kNotMade) {
    ReportRefusal(Event::E0339, user.ID, AccountKey(user.ID), WithPeer(check.Name),
                  std::to_string(check.Failure.Status), check.Failure.Text);
    return RefuseWithReason(Msg::kUnixLogonReply, LogonCode::kUnixNotAllowed,
                            Text::kUnixCheckUnavailable);
  }
  // The account was locked while the check ran (by proofs meanwhile): whatever PAM said is
  // withheld, and so is its failure delay, which would tell.
  if (check.Settled.Outcome == EOutcome::kLocked)
    return RefuseLocked(Msg::kUnixLogonReply, Event::W0347, user.ID,
                        m_application.GetPasswordLockout().GetLock(user.ID, m_logonSource));
  if (check.Settled.Outcome == EOutcome::kFailed) {
    if (check.Settled.Counted.Report)
      m_application.ReportEvent(user.ID, 0, 0, Event::E0340, WithPeer(check.Name),
                                std::to_string(check.Failure.Status), check.Failure.Text);
    ReportLock(user.ID, check.Settled.Counted);
    return RefuseLogon(Msg::kUnixLogonReply, LogonCode::kUnixFailed, check.Failure.DelayMs);
  }
  m_candidate.GetRecord() = user;
  m_candidatePamChecked = true;
  AnswerLogon(Msg::kUnixLogonReply, LogonCode::kUnixChecked);
}

void CConnection::OnLogonComplete(VCM::CBuffer& request) {
  if (IsLoggedOn()) return AnswerLoggedOn(Msg::kLogonCompleteReply, LogonCode::kNotChecked);
  // The salt is spent by this message whatever it carries: a proof is checked once. So is a
  // passed PAM check.
  const VCM::CByteBuffer salt = m_candidate.TakeSalt();
  const bool pamChecked = std::exchange(m_candidatePamChecked, false);
  const VDB::TUserRecord& candidate = m_candidate.GetRecord();
  std::optional<VCM::CByteBuffer> proof;
  if (!pamChecked && request.GetReadPosition() < request.GetLength())
    request.ReadCompressedBytes(proof.emplace());
  if (!pamChecked && candidate.ID == 0) {
    // Nothing to check: no message 9 of this connection found a user.
    ReportRefusal(Event::W0001, 0, SourceKey(), Printable(m_attempt.UserName),
                  WithPeer(Printable(m_attempt.Host)));
    return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kNoSuchUser);
  }
  if (!pamChecked && (!proof || salt.GetLength() == 0)) {
    // No proof, or none for a salt of this connection (spent by an earlier message 10):
    // nothing was checked, and nothing is counted.
    ReportRefusal(Event::W0008, candidate.ID, AccountKey(candidate.ID), m_attempt.UserName,
                  WithPeerAfter(Text::kLogonWithoutProof));
    return RefuseWithReason(Msg::kLogonCompleteReply, LogonCode::kNotChecked,
                            Text::kLogonWithoutProof);
  }
  // Nothing here reads the server database: the candidate is the record message 9 read.
  if (!pamChecked) {
    // The proof is checked and counted as one step: proofs of other connections side by side
    // neither wait for this one nor are refused by it. An account locked since its salt was
    // issued (by guesses on other connections) has its proof's outcome withheld.
    CPasswordLockout& lockout = m_application.GetPasswordLockout();
    const std::uint32_t limit = PasswordAttemptLimit(candidate);
    const CPasswordLockout::TCheck check =
        lockout.Settle(candidate.ID, m_logonSource, limit, m_candidate.VerifyProof(salt, *proof));
    if (check.Outcome == CPasswordLockout::EOutcome::kLocked)
      return RefuseLocked(Msg::kLogonCompleteReply, Event::W0235, candidate.ID,
                          lockout.GetLock(candidate.ID, m_logonSource));
    if (check.Outcome != CPasswordLockout::EOutcome::kPassed) {
      // A failure that locks the account is reported whatever the minute rule says.
      if (check.Counted.LockMs != 0)
        ReportLock(candidate.ID, check.Counted);
      else if (check.Counted.Report)
        m_application.ReportEvent(candidate.ID, 0, 0, Event::W0003, m_attempt.UserName,
                                  WithPeer(m_attempt.Host));
      return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);
    }
  }
  if (!AdmitConnection(candidate))
    return RefuseLogon(Msg::kLogonCompleteReply, LogonCode::kRefused);
  VDB::TUserRecord user = std::move(m_candidate.GetRecord());
  m_candidate.GetRecord() = VDB::TUserRecord();
  AdmitUser(std::move(user));
  AnswerLogon(Msg::kLogonCompleteReply, LogonCode::kSuccess);
  OnLoggedOn();
  const VDB::TUserRecord& loggedOn = GetUserContext().GetRecord();
  if (GetLogonAuditSwitch() != 0 && !m_backupLogon &&
      m_application.ResolvePolicyFlag(Policy::kAuditLogons, loggedOn, 0, 0))
    m_application.ReportEvent(loggedOn.ID, 0, 0, pamChecked ? Event::I0027 : Event::I0001,
                              loggedOn.UserName, m_attempt.Host);
}

void CConnection::AdmitUser(VDB::TUserRecord user) {
  // Only now does the attempt's name become the one events, triggers and changes show.
  m_clientUserName = m_attempt.UserName;
  m_clientHost = m_attempt.Host;
  m_application.GetPasswordLockout().ClearSource(user.ID, m_logonSource);
  m_backupLogon = m_attempt.Backup;
  m_logonFailures = 0;
  m_inputHeldUntil = 0;
  GetUserContext().GetRecord() = std::move(user);
  m_canSubmit = HasServerPolicy(Policy::kDeveloperUser);
  if (m_connectedClient)
    m_application.RemoveConnectedClient(m_connectedClient->first, m_connectedClient->second);
  m_application.AddConnectedClient(m_clientUserName, GetAddressText(), m_clientHost);
  m_connectedClient.emplace(m_clientUserName, m_clientHost);
}

std::uint32_t CConnection::PasswordAttemptLimit(const VDB::TUserRecord& user) {
  // Policy 28 for the user; a text that is no positive number counts as the table's default.
  std::uint32_t limit = 0;
  const std::string value =
      m_application.GetPolicyValue(Policy::kMaxPasswordAttempts, user, 0, 0);
  if (std::from_chars(value.data(), value.data() + value.size(), limit).ec != std::errc() ||
      limit == 0) {
    const std::string fallback = FindPolicy(Policy::kMaxPasswordAttempts)->DefaultText;
    std::from_chars(fallback.data(), fallback.data() + fallback.size(), limit);
  }
  return std::max<std::uint32_t>(limit, 1);
}

void CConnection::RefuseLogon(std::uint16_t messageId, std::uint8_t code,
                              std::int64_t leastHoldMs) {
  AnswerLogon(messageId, code);
  // Each refusal holds the next request of the connection longer: 500 ms, doubling, at most
  // 8 s; guessing on one connection gets slow, a mistyped password hardly notices. PAM's
  // failure delay, which its check did not wait out, is this connection's too.
  std::int64_t hold = kFirstLogonHoldMs;
  for (std::uint32_t i = 0; i < m_logonFailures && hold < kLongestLogonHoldMs; ++i) hold *= 2;
  if (m_logonFailures < UINT32_MAX) ++m_logonFailures;
  m_inputHeldUntil = m_application.GetClock().MonotonicMilliseconds() +
                     std::max(std::min(hold, kLongestLogonHoldMs), leastHoldMs);
}

std::int64_t CConnection::GetInputHoldMs() const {
  if (m_inputHeldUntil == 0) return 0;
  return std::max<std::int64_t>(
      m_inputHeldUntil - m_application.GetClock().MonotonicMilliseconds(), 0);
}

std::optional<VDB::TUserRecord> CConnection::FindBackupUser(const std::string& name) const {
  VDB::TUserRecord backup = m_application.GetBackupUser();
  if (backup.ID == 0 || name != backup.UserName) return std::nullopt;
  return backup;
}

void CConnection::OnCertificateLogon() {
  if (IsLoggedOn()) return AnswerLoggedOn(Msg::kCertificateLogonReply, LogonCode::kRefused);
  // The message has no body: host and user name stay those of any earlier attempt.
  BeginLogonAttempt(m_attempt.Host, m_attempt.UserName);
  std::string name;
  std::string reasonText;
  std::string reasonCode;
  const CTLSChannel* channel = m_socket != nullptr ? m_socket->GetTLSChannel() : nullptr;
  const int verified = channel != nullptr ? channel->VerifyCredentials(name, reasonText, reasonCode)
                                          : CTLSChannel::kRefused;
  if (verified != CTLSChannel::kAccepted) {
    ReportRefusal(Event::W0163, 0, SourceKey(), Printable(name), WithPeerAfter(reasonText));
    return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  }
  // A certificate that names nobody (an e-mail-only subject) must not meet the users whose
  // stored certificate name is empty: every user made without one.
  if (name.empty()) {
    ReportRefusal(Event::W0163, 0, SourceKey(), name, WithPeerAfter(Text::kCertNoCommonName));
    return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  }
  VDB::TUserRecord user;
  bool loggedOn = false;
  try {
    loggedOn = FindCertificateUser(name, user) && CompleteCertificateLogon(name, std::move(user));
  } catch (const EBaseException& error) {
    // An exception in the lookup or the enrolment (the user table cannot be read or written).
    return RefuseUnreadable(Msg::kCertificateLogonReply, LogonCode::kRefused, error);
  }
  if (!loggedOn) return RefuseLogon(Msg::kCertificateLogonReply, LogonCode::kRefused);
  AnswerLogon(Msg::kCertificateLogonReply, LogonCode::kSuccess);
}

bool CConnection::FindCertificateUser(const std::string& name, VDB::TUserRecord& user) {
  const std::string lookup = VCM::FoldCaseText(name);
  if (std::optional<VDB::TUserRecord> backup = FindBackupUser(lookup)) {
    user = std::move(*backup);
    m_attempt.Backup = true;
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
  if (!found && !EnrolCertificateUser(name, user)) return false;
  if (user.IsDisabled()) {
    ReportRefusal(Event::W0235, user.ID, AccountKey(user.ID), m_attempt.UserName,
                  WithPeer(m_attempt.Host));
    return false;
  }
  return true;
}

bool CConnection::EnrolCertificateUser(const std::string& name, VDB::TUserRecord& user) {
  if (!m_application.ResolvePolicyFlag(Policy::kEnrolCertificateUsers, VDB::TUserRecord(), 0, 0)) {
    ReportRefusal(Event::W0007, 0, SourceKey(), m_attempt.UserName, GetAddressText());
    return false;
  }
  // The new account starts empty: no groups, digest or rights of whoever asked before.
  VDB::TUserRecord account;
  account.UserName = VCM::FoldCaseText(name);
  account.CertCommonName = account.UserName;
  VDB::CTransaction transaction(*m_application.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator users(m_application.GetUserTable(), VDB::CUserTable::kIndexUserName, &transaction);
  // Looked for again where it counts: an enrolment of the same certificate on another connection
  // may have made the user since the lookup outside the transaction; that user is the one found.
  VDB::TUserRecord made;
  made.UserName = account.UserName;
  if (users.GetEqual(made)) {
    user = std::move(made);
    return true;
  }
  // A name that lists, prints or reads like an existing user's ("admin " or "аdmin" beside
  // "admin") would pass for that user wherever names are shown: such a certificate enrols
  // nobody, as the user list would not create its user (CUserNameRule).
  if (!CUserNameRule(account.UserName).CheckAmong(users).empty()) {
    ReportRefusal(Event::W0007, 0, SourceKey(), Printable(name), GetAddressText());
    return false;
  }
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
    ReportRefusal(Event::W0468, user.ID, AccountKey(user.ID), user.UserName, Printable(name),
                  GetAddressText());
    return false;
  }
  m_attempt.UserName = VCM::FoldCaseText(user.UserName);
  if (!AdmitConnection(user)) return false;
  // A certificate is the owner's proof that no guess can take away: its logon opens the
  // account's password logons too, from every network.
  m_application.GetPasswordLockout().Clear(user.ID);
  AdmitUser(std::move(user));
  OnLoggedOn();
  const VDB::TUserRecord& loggedOn = GetUserContext().GetRecord();
  if (GetLogonAuditSwitch() != 0 && !m_backupLogon &&
      m_application.ResolvePolicyFlag(Policy::kAuditLogons, loggedOn, 0, 0))
    m_application.ReportEvent(loggedOn.ID, 0, 0, Event::I0008, loggedOn.UserName, GetAddressText());
  return true;
}

void CConnection::OnSSPILogon() {
  ReportRefusal(Event::W0004, 0, SourceKey(), kSSPIUnavailableStatus,
                WithPeerAfter(kSSPIUnavailable));
  RefuseLogon(Msg::kSSPILogonReply, LogonCode::kSSPIFailed);
}

bool CConnection::AdmitAccount(const VDB::TUserRecord& user) {
  if (m_socket == nullptr) return true;
  // The last connections are the backup user's and the server's administrators'.
  const bool administrator = m_attempt.Backup || m_application.IsServerAdministrator(user);
  switch (m_socket->AdmitAccount(user.ID, administrator)) {
    case IOutputSink::EAdmission::kAdmitted:
      return true;
    case IOutputSink::EAdmission::kAccountBound:
      ReportRefusal(Event::W0211, user.ID, AccountKey(user.ID), GetAddressText());
      SendRefusalReason(Text::kAccountConnectionsExhausted);
      break;
    case IOutputSink::EAdmission::kReservedPlace:
      ReportRefusal(Event::W0211, user.ID, "reserved " + AccountKey(user.ID),
                    GetAddressText() + " (" + m_attempt.UserName + ": " +
                        Text::kConnectionsReservedForAdministrators + ")");
      SendRefusalReason(Text::kConnectionsReservedForAdministrators);
      break;
  }
  FlushOutput();
  return false;
}

bool CConnection::AdmitConnection(const VDB::TUserRecord& user) {
  if (!AdmitAccount(user)) return false;
  if (CheckClientConnect(user)) return true;
  if (m_socket != nullptr) m_socket->ReleaseAccount();
  return false;
}

bool CConnection::CheckClientConnect(const VDB::TUserRecord& user) {
  if (m_attempt.Backup || m_pluginAccount != 0) return true;
  std::string reason;
  if (m_application.OnClientConnect(user, m_attempt.Host, GetAddressText(), reason,
                                    IsSecureChannel())) {
    m_connectHook = TConnectHook{user.UserName, m_attempt.Host, GetAddressText()};
    return true;
  }
  SendRefusalReason(reason);
  FlushOutput();
  return false;
}

}  // namespace KORVAN::VSM
