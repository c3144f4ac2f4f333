// CRepository: the trigger script and the entry points through which the server runs it.
//
// The script is script id 0 of the repository's "script" table, run by the scripting bridge as
// a module of its own that holds the repository's native functions (ScriptFunctions). Loading
// notes which of the eleven trigger functions the module defines; an entry point calls its
// function only when it is defined, with the repository current on the calling thread, and
// (all but the pre-submit one) queues a plug-in notification whether or not it is.
//
// Replacing the script: LoadScript builds the new script completely before it takes the place
// of the old one, so a source that does not load leaves the old script working. Callers take
// their own reference to the script they run (GetTriggerScript), so a script replaced on
// another thread is freed only when the last call on it has returned.
//
// A stored script that does not load when the repository opens (no interpreter, a source that
// does not compile, a record that cannot be read) leaves a script that calls nothing but still
// guards: while it stands, every submit that its "OnPreSubmitChange" would have judged is
// refused (event E0231 with the reason the client gets), rather than let through unjudged. A
// source that does not name the function cannot define it and guards nothing; a record that
// could not be read guards every submit. A script stored later that loads takes its place.
//
// Plug-in notifications (property list; texts NUL-terminated UTF-8):
//   ID  VALUE
//    0  kind, 16-bit: 6 post-submit, 7 review assigned (per user), 8 review accepted,
//       9 review rejected, 10 review failure, 11 issue action
//    1  repository name
//    2  stream (6)                       3  user name (7 reviewer, 8-10 author, 11 acting user)
//    6  time, 32-bit seconds since 1970  7  ChangeID (6)
//    8  review reference "review/<ID>"   9  issue Ref (11)
//   10  issue type Name (11)            11  action Name (11)
// Kind 6 leaves the plug-in worker's wake mark clear; the others set it.

#include <algorithm>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CPythonScript.h"
#include "vcm/Messages.h"
#include "vcm/PythonBridge.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM {

namespace {

constexpr char kPythonNotAvailable[] = "Python is not available on the Server";
// The reason a submit gets while the stored script that would judge it is not loaded.
constexpr char kSubmitUnjudged[] =
    "The repository's trigger script is not loaded (%s): submits are refused until it is";
constexpr std::uint16_t kRepositoryScriptId = 0;

constexpr std::uint16_t kKindPostSubmit = 6;
constexpr std::uint16_t kKindReviewAssigned = 7;
constexpr std::uint16_t kKindReviewAccepted = 8;
constexpr std::uint16_t kKindReviewRejected = 9;
constexpr std::uint16_t kKindReviewFailure = 10;
constexpr std::uint16_t kKindIssueAction = 11;

constexpr std::uint16_t kNoticeStream = 2;
constexpr std::uint16_t kNoticeUserName = 3;
constexpr std::uint16_t kNoticeChangeId = 7;
constexpr std::uint16_t kNoticeReview = 8;
constexpr std::uint16_t kNoticeIssueRef = 9;
constexpr std::uint16_t kNoticeIssueType = 10;
constexpr std::uint16_t kNoticeAction = 11;

// Item lock bits a review holds until it is accepted.
constexpr std::uint32_t kReviewLockBits = 0x08 | 0x10;

// Bit 0 of a user record's nAccess: the record is a group.
constexpr std::uint32_t kUserIsGroup = 0x1;

std::string ReviewReference(std::uint32_t wsChangeId) {
  std::string text;
  VCM::Printf(text, "review/%d", static_cast<int>(wsChangeId));
  return text;
}

bool ReadUser(CApplication& application, std::uint32_t id, VDB::TUserRecord& user) {
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexID);
  user.ID = id;
  return users.GetEqual(user);
}

// The submitting user as the submit triggers name them: the e-mail address of the user record
// of that name when it has one, else the name.
std::string SubmitUserText(CApplication& application, const std::string& userName) {
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexUserName);
  VDB::TUserRecord user;
  user.UserName = userName;
  if (users.GetEqual(user) && !user.EMailAddress.empty()) return user.EMailAddress;
  return userName;
}

// The issue object's questions, answered by the repository.
class CIssueAnswers final : public VCM::IIssueSource {
 public:
  explicit CIssueAnswers(CRepository& repository) : m_repository(repository) {}
  std::string GetIssueFieldValue(std::uint32_t issueId, const std::string& fieldName) override {
    return m_repository.GetIssueFieldValue(issueId, fieldName);
  }
  std::string GetIssueRef(std::uint32_t issueId) override {
    return m_repository.GetIssueRef(issueId);
  }

 private:
  CRepository& m_repository;
};

}  // namespace

struct CRepository::TTriggerScript {
  std::unique_ptr<VCM::CPythonScript> Script;  // null for a stored script that did not load
  std::array<bool, kTriggerCount> Defined{};   // all clear without a script
  // A stored script that did not load: why, and whether submits wait for it.
  std::string LoadError;
  bool GuardsSubmits = false;
};

const std::array<const char*, CRepository::kTriggerCount>& CRepository::TriggerNames() {
  static const std::array<const char*, kTriggerCount> names = {
      "OnPreSubmitChange", "OnPostSubmitChange", "OnEveryMinute",    "OnEveryQuarterHour",
      "OnEveryHour",       "OnReviewAssigned",   "OnReviewAccepted", "OnReviewRejected",
      "OnReviewFailure",   "OnIssueAction",      "OnIssueActionEx"};
  return names;
}

// ---- loading --------------------------------------------------------------------------------

bool CRepository::LoadScript(const std::string& source, std::string& error) {
  VCM::IPythonInstance* instance = VCM::GetPythonInstance();
  if (instance == nullptr) {
    error = kPythonNotAvailable;
    return false;
  }
  auto loaded = std::make_shared<TTriggerScript>();
  loaded->Script = VCM::CPythonScript::Create(*instance);
  try {
    if (loaded->Script->InitModule(ScriptFunctions())) loaded->Script->LoadSource(source);
  } catch (const VCM::EPythonException& failure) {
    error = failure.GetMessageText();
    return false;
  }
  if (!loaded->Script->IsLoaded()) {
    // The interpreter's traceback went to the trace; the caller gets the bridge's failure text.
    VCM::Printf(error, VCM::Messages::kPythonScriptFailed,
                loaded->Script->GetSourceFileName().c_str());
    return false;
  }
  for (std::size_t i = 0; i < kTriggerCount; ++i)
    loaded->Defined[i] = loaded->Script->HasFunction(TriggerNames()[i]);
  VCM::CCriticalSectionGuard guard(m_scriptLock);
  m_script.swap(loaded);
  // The old script, if any, goes with `loaded` here or with the last call still running it.
  return true;
}

void CRepository::LoadStoredScript() {
  std::string error;
  // Until the record is read, what it would judge is unknown: everything.
  bool guards = true;
  try {
    VDB::CIterator scripts(m_scriptTable.get(), VDB::CScriptTable::kIndexScriptID);
    VDB::TScriptRecord record;
    record.ScriptID = kRepositoryScriptId;
    if (!scripts.GetEqual(record) || record.Script.empty()) return;
    scripts.Close();
    if (LoadScript(record.Script, error)) return;
    guards = record.Script.find(TriggerNames()[kOnPreSubmitChange]) != std::string::npos;
  } catch (const EBaseException& failure) {
    error = failure.GetMessageText();
  }
  ReportEvent(Event::E0076, error);
  // Scripting switched off for the process is the operator's choice: no script runs anywhere.
  if (!VCM::IsPythonEnabled()) return;
  auto failed = std::make_shared<TTriggerScript>();
  failed->LoadError = error;
  failed->GuardsSubmits = guards;
  VCM::CCriticalSectionGuard guard(m_scriptLock);
  m_script.swap(failed);
}

std::shared_ptr<CRepository::TTriggerScript> CRepository::GetTriggerScript() const {
  VCM::CCriticalSectionGuard guard(m_scriptLock);
  return m_script;
}

bool CRepository::DefinesTrigger(ETrigger trigger) const {
  const std::shared_ptr<TTriggerScript> script = GetTriggerScript();
  return script && script->Defined[trigger];
}

std::string CRepository::CallTrigger(TTriggerScript& script, ETrigger trigger, const char* format,
                                     const std::vector<std::string>& values) {
  CCurrentRepositoryScope current(*this);
  return script.Script->ExecuteFunction(TriggerNames()[trigger], format, values);
}

void CRepository::ReportEventForUser(std::uint32_t userId, TEventRow row, std::string_view p1,
                                     std::string_view p2, std::string_view p3,
                                     std::string_view p4) {
  m_application.ReportEvent(userId, GetId(), 0, row, p1, p2, p3, p4);
}

void CRepository::QueueNotification(std::uint16_t kind,
                                    const std::vector<std::pair<std::uint16_t, std::string>>& texts,
                                    bool noWake) {
  VCM::CPropertyList notification;
  notification.SetUInt16Prop0(kind);
  notification.SetString(1, GetName());
  for (const auto& [id, text] : texts) notification.SetString(id, text);
  notification.SetTimeProp6(m_application.GetClock().Now());
  m_application.QueuePluginNotification(notification, noWake);
}

// ---- submit triggers ------------------------------------------------------------------------

bool CRepository::RunPreSubmitTrigger(const std::string& stream, const std::string& changeId,
                                      const std::string& userName, const std::string& hostName,
                                      const std::string& description, std::string& reason) {
  reason.clear();
  const std::shared_ptr<TTriggerScript> script = GetTriggerScript();
  if (script && !script->Script && script->GuardsSubmits) {
    VCM::Printf(reason, kSubmitUnjudged, script->LoadError.c_str());
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0231, reason);
    return false;
  }
  if (!script || !script->Defined[kOnPreSubmitChange]) return true;
  try {
    const std::string user = SubmitUserText(m_application, userName);
    reason = CallTrigger(*script, kOnPreSubmitChange, "(sssss)",
                         {stream, changeId, user, hostName, description});
    return reason.empty();
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0231, error.GetMessageText());
    return false;
  }
}

void CRepository::RunPostSubmitTrigger(const std::string& stream, const std::string& changeId,
                                       const std::string& userName, const std::string& hostName,
                                       const std::string& description) {
  try {
    const std::shared_ptr<TTriggerScript> script = GetTriggerScript();
    if (script && script->Defined[kOnPostSubmitChange]) {
      const std::string user = SubmitUserText(m_application, userName);
      CallTrigger(*script, kOnPostSubmitChange, "(sssss)",
                  {stream, changeId, user, hostName, description});
    }
    QueueNotification(kKindPostSubmit, {{kNoticeStream, stream}, {kNoticeChangeId, changeId}},
                      true);
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0232, error.GetMessageText());
  }
}

// ---- review triggers ------------------------------------------------------------------------

void CRepository::RunReviewAssignedTrigger(std::uint32_t wsChangeId,
                                           const VDB::TIssueRecord& reviewIssue) {
  try {
    VDB::TWSChangeRecord change;
    change.ID = wsChangeId;
    VDB::CIterator changes(m_wsChangeTable.get(), 0);
    if (!changes.GetEqual(change)) return;
    changes.Close();
    VDB::TUserRecord user;
    if (!ReadUser(m_application, reviewIssue.User, user)) return;
    const std::shared_ptr<TTriggerScript> script = GetTriggerScript();
    std::vector<std::uint32_t> path;
    FireReviewAssignedForUser(script.get(), change, user, reviewIssue, path);
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0233, error.GetMessageText());
  }
}

void CRepository::FireReviewAssignedForUser(TTriggerScript* script,
                                            const VDB::TWSChangeRecord& change,
                                            const VDB::TUserRecord& user,
                                            const VDB::TIssueRecord& reviewIssue,
                                            std::vector<std::uint32_t>& path) {
  if ((user.nAccess & kUserIsGroup) != 0) {
    // A group met again on the way down holds itself: expanding it again would never end. A
    // user reached through two groups is still called once per group.
    if (std::find(path.begin(), path.end(), user.ID) != path.end()) return;
    path.push_back(user.ID);
    for (std::int32_t i = 0; i < user.UserGroupMap.GetCount(); ++i) {
      VDB::TUserRecord member;
      if (ReadUser(m_application, user.UserGroupMap[i], member))
        FireReviewAssignedForUser(script, change, member, reviewIssue, path);
    }
    path.pop_back();
    return;
  }
  const std::string review = ReviewReference(change.ID);
  if (script != nullptr && script->Defined[kOnReviewAssigned]) {
    CallTrigger(*script, kOnReviewAssigned, "(ssss)",
                {review, user.EMailAddress, change.Description, reviewIssue.Ref});
  }
  QueueNotification(kKindReviewAssigned,
                    {{kNoticeReview, review}, {kNoticeUserName, user.UserName}}, false);
}

void CRepository::FireReviewOutcome(VDB::CTransaction* transaction,
                                    const VDB::TWSChangeRecord& change, ETrigger trigger,
                                    std::uint16_t kind, const std::string& fourth) {
  std::uint32_t clientId = 0;
  change.Props.GetUInt32(VDB::WSChangeProperty::kClientID, clientId);
  VDB::TClientIdentityRecord client;
  client.ID = clientId;
  VDB::CIterator clients(m_clientIdentityTable.get(), VDB::CClientIdentityTable::kIndexID,
                         transaction);
  if (!clients.GetEqual(client)) return;
  clients.Close();
  VDB::TUserRecord author;
  if (!ReadUser(m_application, client.UserID, author)) return;
  const std::string review = ReviewReference(change.ID);
  const std::shared_ptr<TTriggerScript> script = GetTriggerScript();
  if (script && script->Defined[trigger]) {
    std::string issueRef;
    change.Props.GetString(VDB::WSChangeProperty::kReviewIssueRef, issueRef);
    CallTrigger(*script, trigger, "(sssss)",
                {review, author.UserName, author.EMailAddress, fourth, issueRef});
  }
  QueueNotification(kind, {{kNoticeReview, review}, {kNoticeUserName, author.UserName}}, false);
}

void CRepository::RunReviewAcceptedTrigger(VDB::CTransaction& transaction,
                                           const VDB::TWSChangeRecord& change) {
  try {
    {
      VDB::CIterator items(m_wsChangeItemTable.get(), VDB::CWSChangeItemTable::kIndexWSChangeItem,
                           &transaction);
      VDB::TWSChangeItemRecord item;
      item.WSChange = change.ID;
      items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
      for (bool more = items.GetFirst(item, true); more && item.WSChange == change.ID;
           more = items.GetNext(item, true)) {
        item.LockFlags &= ~kReviewLockBits;
        items.Update(item);
      }
    }
    std::string action;
    change.Props.GetString(VDB::WSChangeProperty::kActionDescription, action);
    FireReviewOutcome(&transaction, change, kOnReviewAccepted, kKindReviewAccepted, action);
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0234, error.GetMessageText());
  }
}

void CRepository::RunReviewRejectedTrigger(VDB::CTransaction& transaction,
                                           const VDB::TWSChangeRecord& change) {
  try {
    std::string action;
    change.Props.GetString(VDB::WSChangeProperty::kActionDescription, action);
    FireReviewOutcome(&transaction, change, kOnReviewRejected, kKindReviewRejected, action);
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0235, error.GetMessageText());
  }
}

void CRepository::RunReviewFailureTrigger(const VDB::TWSChangeRecord& change,
                                          const std::string& failure) {
  try {
    FireReviewOutcome(nullptr, change, kOnReviewFailure, kKindReviewFailure, failure);
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0236, error.GetMessageText());
  }
}

// ---- issue actions --------------------------------------------------------------------------

void CRepository::RunIssueActionTrigger(const VDB::TIssueRecord& issue,
                                        const VDB::TIssueTypeRecord& type,
                                        const VDB::TIssueActionRecord& action,
                                        const std::string& description,
                                        std::uint32_t actingUserId) {
  try {
    VDB::TUserRecord issueUser;
    VDB::TUserRecord actingUser;
    if (!ReadUser(m_application, issue.User, issueUser) ||
        !ReadUser(m_application, actingUserId, actingUser))
      return;
    const std::shared_ptr<TTriggerScript> script = GetTriggerScript();
    if (script && script->Defined[kOnIssueAction]) {
      CallTrigger(
          *script, kOnIssueAction, "(sssss)",
          {issue.Ref, action.Name, actingUser.UserName, issueUser.EMailAddress, description});
    }
    if (script && script->Defined[kOnIssueActionEx]) {
      CIssueAnswers answers(*this);
      CCurrentRepositoryScope current(*this);
      script->Script->ExecuteIssueFunction(
          TriggerNames()[kOnIssueActionEx], "(Ossss)", answers, issue.ID,
          {action.Name, actingUser.UserName, issueUser.EMailAddress, description});
    }
    QueueNotification(kKindIssueAction,
                      {{kNoticeIssueRef, issue.Ref},
                       {kNoticeIssueType, type.Name},
                       {kNoticeAction, action.Name},
                       {kNoticeUserName, actingUser.UserName}},
                      false);
  } catch (const EBaseException& error) {
    ReportEventForUser(m_application.GetScriptsUserId(), Event::E0266, error.GetMessageText());
  }
}

}  // namespace KORVAN::VSM
