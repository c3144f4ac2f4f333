/*
 * Creates, updates, deletes and lists file types, for the server or for one repository. Whether
 * m_view is set decides the database, table, policy check and event report, and the small helpers
 * hide that choice from the rest. The three changes pass a lambda to RunChange, which looks the
 * type up where asked and ends in CommitChange, where the version stamp joins the change before
 * the commit. SendList gathers the types in memory first and then sends them.
 */
#include "serverobjects/admin/CMIMEEnum.h"

#include <functional>
#include <vector>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/admin/ServerAdmin.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

namespace {

// Reads what follows the Type, in the order WriteFileType writes it; the two must change together.
void ReadDetails(VCM::CBuffer& request, VDB::TMIMERecord& record) {
  record.Description = request.ReadString();
  record.Filters = request.ReadString();
  record.Flags = request.ReadString();
  request.ReadPropertyList(record.Properties);
}

void WriteFileType(VCM::CBuffer& message, const VDB::TMIMERecord& record) {
  message.WriteString(record.Type);
  message.WriteString(record.Description);
  message.WriteString(record.Filters);
  message.WriteString(record.Flags);
  message.WritePropertyList(record.Properties);
}

// Looks the type up on the primary index, for update.
bool FindType(VDB::CIterator& byType, const std::string& type, VDB::TMIMERecord& record) {
  record = VDB::TMIMERecord();
  record.Type = type;
  return byType.GetEqual(record, true);
}

// Appends the table's rows to types. With skipKnown, a row is left out when its Type equals one
// that was in the vector at the call: with "doc" and "txt" present, a table of "txt" and "xml"
// adds only "xml". The count is taken before the loop, so rows appended here are not compared with
// each other.
void ReadTypes(VDB::CTable* table, std::vector<VDB::TMIMERecord>& types, bool skipKnown) {
  VDB::CIterator byType(table, VDB::CMIMETable::kIndexType);
  VDB::TMIMERecord record;
  const std::size_t known = types.size();
  for (bool found = byType.GetFirst(record); found; found = byType.GetNext(record)) {
    bool hidden = false;
    for (std::size_t i = 0; skipKnown && i < known && !hidden; ++i)
      hidden = types[i].Type == record.Type;
    if (!hidden) types.push_back(record);
  }
}

}  // namespace

CMIMEEnum::CMIMEEnum(VSM::CConnection& connection, CReposView* view)
    : CMsgTarget(&connection, VSM::ObjectKind::kMIMEEnum), m_owner(connection), m_view(view) {}

void CMIMEEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case MIMERequest::kCreate: reply.WriteUInt8(Create(request)); break;
    case MIMERequest::kDelete: reply.WriteUInt8(Delete(request)); break;
    case MIMERequest::kUpdate: reply.WriteUInt8(Update(request)); break;
    case MIMERequest::kList: OnListRequest(request); break;
    // An unknown request leaves before SendReply and gets no answer.
    default: return;
  }
  SendReply(request, reply);
}

bool CMIMEEnum::MayAdminister() {
  if (m_view != nullptr) return m_view->HasPolicy(VSM::Policy::kFileTypeAdministration, 0);
  return ServerAdmin::HasPolicy(m_owner, VSM::Policy::kFileTypeAdministration);
}

void CMIMEEnum::Report(VSM::TEventRow row, const std::string& type) {
  if (m_view != nullptr) return m_view->ReportEvent(row, type);
  ServerAdmin::Report(m_owner, row, type);
}

// Must make the same choice as Table(), because RunChange opens that table's iterator inside a
// transaction on this database.
VDB::CDatabase& CMIMEEnum::Database() const {
  return m_view != nullptr ? *m_view->GetRepository().GetDatabase()
                           : *m_owner.GetApplication().GetDatabase();
}

VDB::CMIMETable* CMIMEEnum::Table() const {
  return m_view != nullptr ? m_view->GetRepository().GetMIMETable()
                           : m_owner.GetApplication().GetMIMETable();
}

bool CMIMEEnum::CommitChange(VDB::CTransaction& transaction) {
  VSM::CApplication& application = m_owner.GetApplication();
  // The stamp is advanced with the change's own transaction. When that fails, the caller's
  // transaction is destroyed uncommitted and the change is dropped too.
  if (!application.IncrementFileTypeVersion(m_owner.GetUserContext().GetRecord().ID, &transaction))
    return false;
  transaction.Commit();
  // Comes after the commit, so the repositories reload file types that already include the change.
  application.ReloadRepositoryFileTypes();
  return true;
}

std::uint8_t CMIMEEnum::RunChange(const std::string& type, VSM::TEventRow missingRow,
                                  const TChange& change) {
  try {
    VDB::CTransaction transaction(Database(), ServerAdmin::kTimeoutMs);
    {
      VDB::CIterator byType(Table(), VDB::CMIMETable::kIndexType, &transaction);
      VDB::TMIMERecord record;
      // With kNoLookup the search is skipped and the lambda gets an empty record. Otherwise the
      // lambda runs only when the type was found, and record holds the stored row.
      if (missingRow != kNoLookup && !FindType(byType, type, record)) {
        Report(missingRow, type);
        return EnumStatus::kFailed;
      }
      const std::uint8_t status = change(byType, record);
      // Leaves without reaching CommitChange: neither the change nor the stamp is stored. On
      // success the block ends first, which closes the iterator before the commit.
      if (status != EnumStatus::kDone) return status;
    }
    return CommitChange(transaction) ? EnumStatus::kDone : EnumStatus::kFailed;
  } catch (const EBaseException&) {
    // A type that exists already (EDuplicateKey), a short request or a database failure: the
    // transaction rolls back and nothing is stored.
    return EnumStatus::kFailed;
  }
}

std::uint8_t CMIMEEnum::Create(VCM::CBuffer& request) {
  VDB::TMIMERecord created;
  created.Type = request.ReadString();
  ReadDetails(request, created);
  // The request is read before this check so that W0098 can name the type.
  if (!MayAdminister()) {
    Report(VSM::Event::W0098, created.Type);
    return EnumStatus::kRefused;
  }
  return RunChange(created.Type, kNoLookup, [&](VDB::CIterator& byType, VDB::TMIMERecord&) {
    byType.Add(created);
    return EnumStatus::kDone;
  });
}

std::uint8_t CMIMEEnum::Delete(VCM::CBuffer& request) {
  const std::string type = request.ReadString();
  return RunChange(type, VSM::Event::W0094, [&](VDB::CIterator& byType, VDB::TMIMERecord& record) {
    // A refused delete answers kFailed, where Create and Update answer kRefused, so the client
    // cannot tell it from a missing type by the status alone.
    if (!MayAdminister()) {
      Report(VSM::Event::W0095, type);
      return EnumStatus::kFailed;
    }
    byType.Delete(record);
    return EnumStatus::kDone;
  });
}

std::uint8_t CMIMEEnum::Update(VCM::CBuffer& request) {
  // The rest of the request is read only when the type exists.
  const std::string type = request.ReadString();
  return RunChange(type, VSM::Event::W0096, [&](VDB::CIterator& byType, VDB::TMIMERecord& record) {
    // Reads straight over the stored row, so the Type stays the one looked up. It runs inside
    // RunChange's try block: a request that ends early throws there and answers kFailed with
    // nothing stored.
    ReadDetails(request, record);
    if (!MayAdminister()) {
      Report(VSM::Event::W0097, type);
      return EnumStatus::kRefused;
    }
    byType.Update(record);
    return EnumStatus::kDone;
  });
}

void CMIMEEnum::OnListRequest(VCM::CBuffer& request) {
  // The version test must come first: older clients send no body, and the short circuit keeps
  // ReadUInt8 from running for them.
  SendList(!m_owner.ClientVersionAtLeast(2006, 2, 0) || request.ReadUInt8() != 0);
}

void CMIMEEnum::SendList(bool includeServerTypes) {
  m_includeServerTypes = includeServerTypes;
  std::vector<VDB::TMIMERecord> types;
  // The repository's types go in first, so that the second call can hide server types of the same
  // name. Without a view the vector is still empty at that call and nothing is hidden.
  if (m_view != nullptr) ReadTypes(m_view->GetRepository().GetMIMETable(), types, false);
  if (m_includeServerTypes) ReadTypes(m_owner.GetApplication().GetMIMETable(), types, true);
  // Taken once the vector is complete; a later push_back could invalidate the iterator the
  // callback advances.
  auto type = types.cbegin();
  ServerAdmin::SendPlainList(*this, [&](VCM::CBuffer& message) {
    if (type == types.cend()) return false;
    WriteFileType(message, *type++);
    return true;
  });
}

}  // namespace KORVAN::VSO
