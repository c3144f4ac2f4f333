#include "serverobjects/lists/CScriptEnum.h"

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/Messages.h"
#include "serverobjects/admin/ServerAdmin.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

namespace {

// Slot of the "script" table among the server tables (CApplication::GetServerTables).
constexpr std::size_t kServerScriptTableSlot = 4;

// The byte length of the first `characters` characters of the UTF-8 text from `from` (all that
// is left when fewer remain); bytes that are not UTF-8 count as one character each.
std::size_t PieceLength(const std::string& text, std::size_t from, std::size_t characters) {
  const char* p = text.data() + from;
  const char* end = text.data() + text.size();
  for (; characters > 0 && p < end; --characters) {
    if (!VCM::DecodeUtf8(p, end)) ++p;
  }
  return static_cast<std::size_t>(p - (text.data() + from));
}

// What reading a source of `bytes` holds while its answer is built: the source, and its pieces
// in the output (each at most kPieceCharacters characters, so at least as many bytes but for
// the last, in a frame of a header and the string's length).
std::size_t AnswerBytes(std::size_t bytes) {
  constexpr std::size_t kPieceFrame = 2 + 8 + 2;
  return bytes + bytes + (bytes / CScriptEnum::kPieceCharacters + 1) * kPieceFrame;
}

}  // namespace

CScriptEnum::CScriptEnum(VSM::CConnection& connection, CReposView* view)
    : CMsgTarget(&connection, VSM::ObjectKind::kScriptEnum), m_owner(connection), m_view(view) {}

std::unique_ptr<VSM::CMsgTarget> CScriptEnum::MakeServerLevel(VSM::CConnection& connection) {
  auto target = std::make_unique<CScriptEnum>(connection);
  target->SendScriptList();
  return target;
}

void CScriptEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case ScriptRequest::kList: SendScriptList(); break;
    case ScriptRequest::kGet: GetScript(request, reply); break;
    case ScriptRequest::kStore: StoreScript(request, reply); break;
    case ScriptRequest::kClear: EditSource(request, false); break;
    case ScriptRequest::kAppend: EditSource(request, true); break;
    default: return;
  }
  SendReply(request, reply);
}

std::uint16_t CScriptEnum::LevelScriptId() const {
  return m_view != nullptr ? kRepositoryScriptId : kServerScriptId;
}

bool CScriptEnum::MayAdminister() {
  if (m_view != nullptr) return m_view->HasPolicy(VSM::Policy::kScriptAdministration, 0);
  return m_owner.GetApplication().ResolvePolicyFlag(VSM::Policy::kScriptAdministration,
                                                    m_owner.GetUserContext().GetRecord(), 0, 0);
}

void CScriptEnum::ReportRefusal(VSM::TEventRow repositoryRow, VSM::TEventRow serverRow) {
  if (m_view != nullptr) return m_view->ReportEvent(repositoryRow);
  ServerAdmin::Report(m_owner, serverRow);
}

VDB::CDatabase& CScriptEnum::Database() const {
  return m_view != nullptr ? *m_view->GetRepository().GetDatabase()
                           : *m_owner.GetApplication().GetDatabase();
}

VDB::CScriptTable* CScriptEnum::Table() const {
  if (m_view != nullptr) return m_view->GetRepository().GetScriptTable();
  return static_cast<VDB::CScriptTable*>(
      m_owner.GetApplication().GetServerTables()[kServerScriptTableSlot]);
}

void CScriptEnum::SendScriptList() {
  VCM::CBuffer message;
  Send(VSM::TargetMessage::kListBegin, message);
  try {
    VDB::CIterator scripts(Table(), VDB::CScriptTable::kIndexScriptID);
    VDB::TScriptRecord record;
    record.ScriptID = LevelScriptId();
    const bool stored = scripts.GetEqual(record);
    message = VCM::CBuffer();
    message.WriteUInt16(LevelScriptId());
    message.WriteUInt8(stored ? 1 : 0);
    Send(VSM::TargetMessage::kListItem, message);
  } catch (const EBaseException& error) {
    m_owner.GetApplication().ReportEvent(0, 0, 0, VSM::Event::E0082, error.GetMessageText());
  }
  message = VCM::CBuffer();
  Send(VSM::TargetMessage::kListEnd, message);
}

void CScriptEnum::GetScript(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (!MayAdminister()) {
    ReportRefusal(VSM::Event::W0206, VSM::Event::W0207);
    reply.WriteUInt8(EnumStatus::kRefused);
    return;
  }
  try {
    VDB::TScriptRecord record;
    record.ScriptID = request.ReadUInt16();
    VDB::CIterator scripts(Table(), VDB::CScriptTable::kIndexScriptID);
    if (!scripts.GetEqual(record)) {
      m_owner.GetApplication().ReportEvent(0, 0, 0, VSM::Event::E0267,
                                           std::to_string(record.ScriptID));
      reply.WriteUInt8(EnumStatus::kFailed);
      return;
    }
    // The answer is built whole before any of it is sent: it is counted against the memory of
    // all connections first, and refused when the server has no room for it now.
    if (!m_owner.ReserveOutput(AnswerBytes(record.Script.size()))) {
      reply.WriteUInt8(EnumStatus::kFailed);
      return;
    }
    for (std::size_t at = 0; at < record.Script.size();) {
      const std::size_t length = PieceLength(record.Script, at, kPieceCharacters);
      VCM::CBuffer piece;
      piece.WriteString(std::string_view(record.Script).substr(at, length));
      Send(ScriptRequest::kPiece, piece);
      at += length;
    }
    reply.WriteUInt8(EnumStatus::kDone);
  } catch (const EBaseException& error) {
    m_owner.GetApplication().ReportEvent(0, 0, 0, VSM::Event::E0083, error.GetMessageText());
    reply.WriteUInt8(EnumStatus::kFailed);
  }
}

bool CScriptEnum::LoadRepositorySource(std::uint16_t scriptId, std::string& error) {
  error.clear();
  if (m_view != nullptr && scriptId == kRepositoryScriptId)
    return m_view->GetRepository().LoadScript(m_source, error);
  return false;
}

void CScriptEnum::EditSource(VCM::CBuffer& request, bool append) {
  // Whoever may not store a script has no business assembling one in the server's memory.
  if (!MayAdminister()) return;
  if (!append) {
    m_source.clear();
    m_sourceTooLong = false;
    return;
  }
  const std::string piece = request.ReadString();
  if (m_sourceTooLong || piece.size() > kMaxSourceBytes - m_source.size()) {
    m_sourceTooLong = true;
    return;
  }
  m_source += piece;
}

void CScriptEnum::StoreScript(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (!MayAdminister()) {
    ReportRefusal(VSM::Event::W0208, VSM::Event::W0209);
    reply.WriteUInt8(EnumStatus::kRefused);
    return;
  }
  if (m_sourceTooLong) {
    reply.WriteUInt8(EnumStatus::kFailed);
    reply.WriteString(Messages::kScriptTooLong);
    return;
  }
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    const std::uint16_t scriptId = request.ReadUInt16();
    const bool serverLevel = m_view == nullptr && scriptId == kServerScriptId;
    std::string error;
    // The server's script is built before its record is locked (no transaction of the server
    // database waits for a compile) and put in force only once the record committed; until
    // then, and for good when it does not build, every logon meets the script in force.
    std::shared_ptr<VSM::IServerScript> serverScript;
    if (serverLevel && !(serverScript = VSM::CApplication::BuildServerScript(m_source, error))) {
      reply.WriteUInt8(EnumStatus::kFailed);
      reply.WriteString(error);
      return;
    }
    VDB::CTransaction transaction(Database(), ServerAdmin::kTimeoutMs);
    VDB::CIterator scripts(Table(), VDB::CScriptTable::kIndexScriptID, &transaction);
    VDB::TScriptRecord record;
    record.ScriptID = scriptId;
    const bool exists = scripts.GetEqual(record, true);
    record.Version = exists ? static_cast<std::uint16_t>(record.Version + 1) : 1;
    record.Script = m_source;
    // The record stays locked from here to the commit: two stores of one script follow each
    // other, and the server's scripts are put in force in the order of their commits.
    const std::uint64_t store = serverLevel ? application.TakeServerScriptStoreNumber() : 0;
    if (!serverLevel && !LoadRepositorySource(scriptId, error)) {
      reply.WriteUInt8(EnumStatus::kFailed);
      reply.WriteString(error);
      return;  // the transaction is dropped: the stored record keeps its source and version
    }
    if (exists)
      scripts.Update(record);
    else
      scripts.Add(record);
    scripts.Close();
    transaction.Commit();
    if (serverLevel) application.PublishStoredServerScript(std::move(serverScript), store);
    reply.WriteUInt8(EnumStatus::kDone);
  } catch (const EBaseException& error) {
    m_owner.GetApplication().ReportEvent(0, 0, 0, VSM::Event::E0075, error.GetMessageText());
    reply.WriteUInt8(EnumStatus::kFailed);
  }
}

}  // namespace KORVAN::VSO
