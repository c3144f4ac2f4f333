/*
 * Lists, adds, modifies and deletes custom actions, with CEnumBase driving the protocol and
 * calling the overrides here. ReadItem and WriteItem convert between the wire and a record. The
 * three changes share RunChange, which opens a transaction and an iterator on the id index, runs
 * the caller's lambda and commits only when it answers kDone. Query reads without a transaction
 * and filters the rows itself.
 */
#include "serverobjects/admin/CCustomActionEnum.h"

#include <string>

#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/admin/ServerAdmin.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

namespace {

constexpr std::uint16_t kRequestIgnored = 5;

// Query parameters.
constexpr std::uint16_t kParamRepository = 4;
constexpr std::uint16_t kParamStream = 5;
constexpr std::uint16_t kParamIsAction = 6;

// Properties of a custom action.
constexpr std::uint16_t kPropText = 0;
constexpr std::uint16_t kPropValue = 1;

// Reads the record of the id through an iterator on the primary index.
bool ReadById(VDB::CIterator& byId, std::uint32_t id, VDB::TCustomActionRecord& record) {
  // Clears whatever the caller's record held, so the id is the one value set when the lookup
  // starts.
  record = VDB::TCustomActionRecord();
  record.ID = id;
  return byId.GetEqual(record, true);
}
}  // namespace

CCustomActionEnum::CCustomActionEnum(VSM::CConnection& connection)
    : CEnumBase(&connection, VSM::ObjectKind::kCustomActionEnum), m_owner(connection) {}

void CCustomActionEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Returns before the base class sees the request, so no reply goes out from here.
  if (request.GetMessageId() == kRequestIgnored) return;
  CEnumBase::OnMessage(request, reply);
}

bool CCustomActionEnum::MayAdminister() const {
  return ServerAdmin::HasPolicy(m_owner, VSM::Policy::kCustomActionAdministration);
}

void CCustomActionEnum::ReadItem(VCM::CBuffer& request, VDB::TCustomActionRecord& record) {
  // Any non-zero byte is stored as 1, because IsAction leads the index Query walks: a 7 kept as it
  // came would not be found under the key 1.
  record.IsAction = request.ReadUInt8() != 0 ? 1 : 0;
  record.ID = request.ReadUInt32();
  record.Repos = request.ReadUInt32();
  record.Stream = request.ReadUInt32();
  record.Name = request.ReadString();
  const std::string text = request.ReadString();
  const std::uint32_t value = request.ReadUInt32();
  record.Props.SetString(kPropText, text);
  record.Props.SetUInt32(kPropValue, value);
}

void CCustomActionEnum::WriteItem(VCM::CBuffer& message, const VDB::TCustomActionRecord& record) {
  message.WriteUInt8(record.IsAction != 0 ? 1 : 0);
  message.WriteUInt32(record.ID);
  message.WriteUInt32(record.Repos);
  message.WriteUInt32(record.Stream);
  message.WriteString(record.Name);
  message.WriteString(record.GetStringProp0());
  std::uint32_t value = 0;
  if (!record.Props.GetUInt32(kPropValue, value)) value = 0;
  message.WriteUInt32(value);
}

std::uint8_t CCustomActionEnum::Query(const VCM::CPropertyList& criteria) {
  // Either policy is enough to list. Without both the answer is kFailed and no event is reported,
  // unlike a refused change.
  if (!MayAdminister() && !ServerAdmin::HasPolicy(m_owner, VSM::Policy::kCustomActionUser))
    return EnumStatus::kFailed;
  std::uint32_t repository = 0;
  std::uint32_t stream = 0;
  std::uint8_t isAction = 1;
  if (!criteria.GetUInt32(kParamRepository, repository)) repository = 0;
  if (!criteria.GetUInt32(kParamStream, stream)) stream = 0;
  if (!criteria.GetProperty(kParamIsAction, &isAction, 1)) isAction = 1;
  try {
    VDB::CIterator byKind(m_owner.GetApplication().GetCustomActionTable(),
                          VDB::CCustomActionTable::kIndexIsActionReposStream);
    VDB::TCustomActionRecord record;
    record.IsAction = isAction;
    // The filter fixes only the first key field, IsAction. Repos and Stream are tested row by row,
    // since a stored 0 must match as well as the wanted id and one key prefix cannot hold both.
    byKind.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
    VCM::CBuffer buffer;
    for (bool found = byKind.GetFirst(record); found; found = byKind.GetNext(record)) {
      // With repository 3 and no stream asked for, rows with Repos 0 or 3 and Stream 0 are sent. A
      // row with Repos 3 and Stream 7 is passed over, because an absent stream counts as 0 and not
      // as every stream.
      if ((record.Repos == 0 || record.Repos == repository) &&
          (record.Stream == 0 || record.Stream == stream))
        SendItem(buffer, record);
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    // Items sent before the exception have already left; kFailed is what tells the client that the
    // list is incomplete.
    ServerAdmin::Report(m_owner, VSM::Event::W0322, {}, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CCustomActionEnum::RunChange(VSM::TEventRow failureRow, const std::string& text,
                                          const TChange& change) {
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), ServerAdmin::kTimeoutMs);
    VDB::CIterator byId(application.GetCustomActionTable(), VDB::CCustomActionTable::kIndexID,
                        &transaction);
    const std::uint8_t status = change(byId);
    // Leaving here destroys the transaction uncommitted, so a lambda that answers anything but
    // kDone stores nothing. The lambda reports its own event in that case; failureRow serves
    // exceptions only.
    if (status != EnumStatus::kDone) return status;
    // The iterator works inside the transaction and shares its scope, so it has to be closed by
    // hand before the commit.
    byId.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    ServerAdmin::Report(m_owner, failureRow, text, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CCustomActionEnum::Add(VDB::TCustomActionRecord& record) {
  // Checked before RunChange, so a refused add opens no transaction.
  if (!MayAdminister()) {
    ServerAdmin::Report(m_owner, VSM::Event::W0327, record.Name);
    return EnumStatus::kRefused;
  }
  return RunChange(VSM::Event::W0321, record.Name, [&](VDB::CIterator& byId) {
    record.ID = 0;  // the table gives the id
    byId.Add(record);
    return EnumStatus::kDone;
  });
}

std::uint8_t CCustomActionEnum::Modify(VDB::TCustomActionRecord& record) {
  if (!MayAdminister()) {
    ServerAdmin::Report(m_owner, VSM::Event::W0328, record.Name);
    return EnumStatus::kRefused;
  }
  return RunChange(VSM::Event::W0323, record.Name, [&](VDB::CIterator& byId) {
    VDB::TCustomActionRecord stored;
    if (!ReadById(byId, record.ID, stored)) {
      ServerAdmin::Report(m_owner, VSM::Event::W0324, record.Name);
      return EnumStatus::kFailed;
    }
    // The fields are copied onto the row just read, so any column the request does not carry keeps
    // its stored value. Props is replaced as a whole and not merged: a property missing from the
    // request's list is gone afterwards.
    stored.IsAction = record.IsAction;
    stored.Repos = record.Repos;
    stored.Stream = record.Stream;
    stored.Name = record.Name;
    stored.Props = record.Props;
    byId.Update(stored);
    return EnumStatus::kDone;
  });
}

std::uint8_t CCustomActionEnum::Delete(std::uint32_t id) {
  const std::string idText = std::to_string(id);
  return RunChange(VSM::Event::W0326, idText, [&](VDB::CIterator& byId) {
    VDB::TCustomActionRecord stored;
    if (!ReadById(byId, id, stored)) {
      ServerAdmin::Report(m_owner, VSM::Event::W0325, idText);
      return EnumStatus::kFailed;
    }
    // The policy is checked after the lookup because W0329 names the action and the request
    // carries only its id. An unknown id therefore answers kFailed with W0325 whatever the user's
    // policies, and a refusal leaves RunChange without a commit.
    if (!MayAdminister()) {
      ServerAdmin::Report(m_owner, VSM::Event::W0329, stored.Name);
      return EnumStatus::kRefused;
    }
    byId.Delete(stored);
    return EnumStatus::kDone;
  });
}

}  // namespace KORVAN::VSO
