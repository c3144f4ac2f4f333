/*
 * Lists policy sets and creates, updates and deletes them. Each change runs through RunChange,
 * which checks the policy first, then opens a transaction and commits only when the caller's
 * lambda answers kDone. RunChange catches nothing: exceptions travel up to OnMessage, which turns
 * them into a failed status. OnMessage then drops the application's cached sets, resends the
 * client's repository list and policies after a success, and replies last.
 */
#include "serverobjects/admin/CPolicySetEnum.h"

#include <string>

#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/admin/ServerAdmin.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

namespace {

// Reads Repos, Stream, User, Path, Name and Description.
void ReadSetFields(VCM::CBuffer& request, VDB::TPolicySetRecord& record) {
  record.Repos = request.ReadUInt32();
  record.Stream = request.ReadUInt32();
  record.User = request.ReadUInt32();
  record.Path = request.ReadString();
  record.Name = request.ReadString();
  record.Description = request.ReadString();
}

// "Repos:Stream:User", the first text of the refusal events.
std::string LevelText(const VDB::TPolicySetRecord& record) {
  // Repos 3, Stream 0 and User 12 give "3:0:12".
  return std::to_string(record.Repos) + ":" + std::to_string(record.Stream) + ":" +
         std::to_string(record.User);
}

// Value policies are texts (UTF-8 with a terminating zero); one that is not UTF-8 would reach
// every policy list and export of the server.
void CheckValueTexts(const VCM::CPropertyList& set) {
  std::int32_t offset = 0;
  for (VCM::TPropertyItem item; set.NextItem(offset, item);) {
    // The id is compared with kPolicyEndMarker first because it indexes PolicyTable directly. Only
    // policies of the value kind hold text, so the bytes of other kinds are not tested.
    if (item.Id < VSM::kPolicyEndMarker && VSM::PolicyTable[item.Id].Kind == VSM::kPolicyValue &&
        !VCM::IsValidUtf8(item.Text()))
      throw VCM::EBufferEncodingError();
  }
}

bool ReadById(VDB::CIterator& byId, std::uint32_t id, VDB::TPolicySetRecord& record) {
  record = VDB::TPolicySetRecord();
  record.ID = id;
  return byId.GetEqual(record, true);
}

}  // namespace

CPolicySetEnum::CPolicySetEnum(VSM::CConnection& connection)
    : CMsgTarget(&connection, VSM::ObjectKind::kPolicySetEnum), m_owner(connection) {}

void CPolicySetEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  std::uint8_t status = EnumStatus::kFailed;
  std::uint32_t newId = 0;
  // Listing changes nothing, so it leaves before the cache is invalidated; no reply is sent from
  // here either.
  if (request.GetMessageId() == PolicySetRequest::kList) return SendList();
  try {
    switch (request.GetMessageId()) {
      case PolicySetRequest::kCreate: status = Create(request, newId); break;
      case PolicySetRequest::kUpdate: status = Update(request); break;
      case PolicySetRequest::kDelete: status = Delete(request); break;
      // An unknown request gets an empty reply, without a status byte, and leaves the cached sets
      // alone.
      default: return SendReply(request, reply);
    }
  } catch (const EBaseException&) {
    // The transaction rolled back with its object: nothing of the change is stored.
    status = EnumStatus::kFailed;
  }
  // Runs after the change has committed or been dropped, whatever the status. It has to precede
  // the resend, which could otherwise draw on sets cached before the change.
  m_owner.GetApplication().InvalidatePolicySets();
  if (status == EnumStatus::kDone) m_owner.ResendRepositoryListAndPolicies();
  reply.WriteUInt8(status);
  // The id follows only a successful create, so a client must look at the status byte before
  // reading on.
  if (request.GetMessageId() == PolicySetRequest::kCreate && status == EnumStatus::kDone)
    reply.WriteUInt32(newId);
  SendReply(request, reply);
}

void CPolicySetEnum::SendList() {
  VDB::CIterator byLevel(m_owner.GetApplication().GetPolicySetTable(),
                         VDB::CPolicySetTable::kIndexReposStreamUser);
  VDB::TPolicySetRecord record;
  // The callback works one row ahead: found tells whether record holds a row still to be sent. It
  // writes that row and then fetches the next, so an empty table ends the list at the first call.
  bool found = byLevel.GetFirst(record);
  ServerAdmin::SendPlainList(*this, [&](VCM::CBuffer& message) {
    if (!found) return false;
    message.WriteUInt32(record.ID);
    message.WriteUInt32(record.Repos);
    message.WriteUInt32(record.Stream);
    message.WriteUInt32(record.User);
    message.WriteString(record.Path);
    message.WriteString(record.Name);
    message.WriteString(record.Description);
    message.WritePropertyList(record.PolicySet);
    found = byLevel.GetNext(record);
    return true;
  });
}

std::uint8_t CPolicySetEnum::RunChange(VSM::TEventRow refusedRow, const std::string& refusedText,
                                       const TChange& change) {
  // Checked before anything is looked up, so a refused user gets kRefused even for an id that does
  // not exist.
  if (!ServerAdmin::HasPolicy(m_owner, VSM::Policy::kPolicyAdministration)) {
    ServerAdmin::Report(m_owner, refusedRow, refusedText, m_owner.GetClientUserName());
    return EnumStatus::kRefused;
  }
  VSM::CApplication& application = m_owner.GetApplication();
  VDB::CTransaction transaction(*application.GetDatabase(), ServerAdmin::kTimeoutMs);
  {
    VDB::CIterator byId(application.GetPolicySetTable(), VDB::CPolicySetTable::kIndexID,
                        &transaction);
    const std::uint8_t status = change(byId);
    // Returning here destroys the transaction uncommitted. On success the block ends first,
    // closing the iterator before the commit.
    if (status != EnumStatus::kDone) return status;
  }
  transaction.Commit();
  return EnumStatus::kDone;
}

std::uint8_t CPolicySetEnum::Create(VCM::CBuffer& request, std::uint32_t& newId) {
  VDB::TPolicySetRecord record;
  ReadSetFields(request, record);
  // Clients before 2006.4 do not send this field, so it must not be read from their requests. 0
  // means no source, and the new set starts without policies.
  const std::uint32_t copyFrom =
      m_owner.ClientVersionAtLeast(2006, 4, 0) ? request.ReadUInt32() : 0;
  const std::uint8_t status = RunChange(VSM::Event::W0027, LevelText(record), [&](auto& byId) {
    if (copyFrom != 0) {
      VDB::TPolicySetRecord source;
      if (!ReadById(byId, copyFrom, source)) {
        ServerAdmin::Report(m_owner, VSM::Event::E0335, std::to_string(copyFrom));
        return EnumStatus::kFailed;
      }
      // Only the policies come from the source; level, path, name and description stay those of
      // the request. A missing source ends the create before Add, so no half-filled set is stored.
      record.PolicySet = source.PolicySet;
    }
    byId.Add(record);
    return EnumStatus::kDone;
  });
  // The lambda works on record by reference, so the id set during Add is visible here. After a
  // failure the value means nothing, and OnMessage does not send it.
  newId = record.ID;
  return status;
}

std::uint8_t CPolicySetEnum::Update(VCM::CBuffer& request) {
  VDB::TPolicySetRecord record;
  record.ID = request.ReadUInt32();
  ReadSetFields(request, record);
  request.ReadPropertyList(record.PolicySet);
  // Checked before RunChange, so a bad text throws before a transaction is opened and the client
  // gets kFailed.
  CheckValueTexts(record.PolicySet);
  return RunChange(VSM::Event::W0028, LevelText(record), [&](auto& byId) {
    VDB::TPolicySetRecord stored;
    // The lookup only proves that the row exists. What it read into stored is not merged: the
    // policy list of the request replaces the old one whole, and a policy left out of it is lost.
    if (!ReadById(byId, record.ID, stored)) {
      ServerAdmin::Report(m_owner, VSM::Event::W0012, std::to_string(record.ID));
      return EnumStatus::kFailed;
    }
    // Every value comes from the request; Precedence, which it does not carry, becomes 0.
    record.Precedence = 0;
    byId.Update(record);
    return EnumStatus::kDone;
  });
}

std::uint8_t CPolicySetEnum::Delete(VCM::CBuffer& request) {
  const std::uint32_t id = request.ReadUInt32();
  const std::string idText = std::to_string(id);
  return RunChange(VSM::Event::W0029, idText, [&](auto& byId) {
    VDB::TPolicySetRecord stored;
    // The row is read first because Delete takes the stored record, and so that an unknown id is
    // reported as W0013.
    if (!ReadById(byId, id, stored)) {
      ServerAdmin::Report(m_owner, VSM::Event::W0013, idText);
      return EnumStatus::kFailed;
    }
    byId.Delete(stored);
    return EnumStatus::kDone;
  });
}

}  // namespace KORVAN::VSO
