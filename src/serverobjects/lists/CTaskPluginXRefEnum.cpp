/*
 * Serves a client's list of links between tasks and plug-in objects, kept in one repository table.
 * OnMessage handles the delete itself and passes other codes to CEnumBase, for which the class
 * supplies the query, the add and the reading and writing of an item. Adding and deleting both go
 * through ChangeTable, which checks the policy, opens a transaction with an iterator on the task
 * index, and commits when the change answers kDone. An EBaseException during a query or a change
 * becomes an event on the view and a status byte.
 */
#include "serverobjects/lists/CTaskPluginXRefEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {
namespace {

// Leaves PluginID out, so two records of one task with different plug-in objects count as the same
// here.
bool SameTask(const VDB::TTaskPluginXRefRecord& a, const VDB::TTaskPluginXRefRecord& b) {
  return a.PluginType == b.PluginType && a.TaskID == b.TaskID;
}

}  // namespace

// The view is kept as a reference and must outlive this object.
CTaskPluginXRefEnum::CTaskPluginXRefEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase<VDB::TTaskPluginXRefRecord>(connection, VSM::ObjectKind::kTaskPluginXRefEnum),
      m_view(view) {}

void CTaskPluginXRefEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (request.GetMessageId() != EnumRequest::kDelete) {
    CEnumBase<VDB::TTaskPluginXRefRecord>::OnMessage(request, reply);
    return;
  }
  VDB::TTaskPluginXRefRecord record;
  ReadItem(request, record);
  reply.WriteUInt8(DeleteRecord(record));
  SendReply(request, reply);
}

void CTaskPluginXRefEnum::ReadItem(VCM::CBuffer& request, VDB::TTaskPluginXRefRecord& record) {
  // The order of the reads is the message layout and must stay that of WriteItem.
  record.PluginType = request.ReadUInt32();
  record.TaskID = request.ReadUInt32();
  record.PluginID = request.ReadUInt32();
}

void CTaskPluginXRefEnum::WriteItem(VCM::CBuffer& message,
                                    const VDB::TTaskPluginXRefRecord& record) {
  message.WriteUInt32(record.PluginType);
  message.WriteUInt32(record.TaskID);
  message.WriteUInt32(record.PluginID);
}

std::uint8_t CTaskPluginXRefEnum::Query(const VCM::CPropertyList& criteria) {
  try {
    VDB::TTaskPluginXRefRecord key;
    criteria.GetUInt32(TaskPluginXRef::kPropPluginType, key.PluginType);
    // The task id wins. With task 7 and plug-in object 9 both given, byTask is true and the
    // plug-in id is not even read; with task 0 the plug-in id decides.
    const bool byTask =
        criteria.GetUInt32(TaskPluginXRef::kPropTaskID, key.TaskID) && key.TaskID != 0;
    const bool byPlugin = !byTask &&
                          criteria.GetUInt32(TaskPluginXRef::kPropPluginID, key.PluginID) &&
                          key.PluginID != 0;
    if (!byTask && !byPlugin) return EnumStatus::kFailed;
    // Both indexes start with the type and the searched id: a two-field prefix.
    VDB::CIterator records(
        m_view.GetRepository().GetTaskPluginXRefTable(),
        byTask ? VDB::CTaskPluginXRefTable::kIndexTask : VDB::CTaskPluginXRefTable::kIndexPlugin);
    records.SetKeyFilter(key, 2, VDB::KeyFilterMode::Prefix);
    // Ends the walk at the first record outside the searched pair: for type 3 and task 7, a record
    // (3, 8, 1) stops it.
    auto matches = [&](const VDB::TTaskPluginXRefRecord& record) {
      return record.PluginType == key.PluginType &&
             (byTask ? record.TaskID == key.TaskID : record.PluginID == key.PluginID);
    };
    VDB::TTaskPluginXRefRecord record;
    VCM::CBuffer message;
    for (bool found = records.GetFirst(record); found && matches(record);
         found = records.GetNext(record))
      SendItem(message, record);
    // A search that finds no record is also done, not failed.
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0591, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

template <typename Change>
std::uint8_t CTaskPluginXRefEnum::ChangeTable(VSM::TEventRow refusedEvent,
                                              VSM::TEventRow failedEvent, Change&& change) {
  // Checked before the transaction opens, so a refused caller does not touch the table.
  if (!m_view.HasPolicy(VSM::Policy::kTaskAdministrator, 0)) {
    m_view.ReportEvent(refusedEvent);
    return EnumStatus::kRefused;
  }
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
    VDB::CIterator records(repository.GetTaskPluginXRefTable(),
                           VDB::CTaskPluginXRefTable::kIndexTask, &transaction);
    const std::uint8_t status = change(records);
    // Left uncommitted, the transaction is abandoned with whatever it changed.
    if (status != EnumStatus::kDone) return status;
    // The iterator works inside the transaction, so it is closed before the commit.
    records.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    // Exceptions from the change and from the commit both end here, after the transaction object
    // has gone out of scope.
    m_view.ReportEvent(failedEvent, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CTaskPluginXRefEnum::Add(VDB::TTaskPluginXRefRecord& record) {
  return ChangeTable(VSM::Event::W0469, VSM::Event::E0589, [&](VDB::CIterator& records) {
    // The lookup gets a copy because GetEqual puts the record it finds into its argument; `record`
    // must stay as the client sent it for the Add below.
    VDB::TTaskPluginXRefRecord existing = record;
    // A duplicate agrees in all three fields: beside a stored (3, 7, 9), a new (3, 7, 10) is still
    // added.
    if (records.GetEqual(existing) && SameTask(existing, record) &&
        existing.PluginID == record.PluginID) {
      m_view.ReportEvent(VSM::Event::W0483);
      return EnumStatus::kRefused;
    }
    records.Add(record);
    return EnumStatus::kDone;
  });
}

std::uint8_t CTaskPluginXRefEnum::DeleteRecord(const VDB::TTaskPluginXRefRecord& record) {
  return ChangeTable(VSM::Event::W0470, VSM::Event::E0590, [&](VDB::CIterator& records) {
    records.SetKeyFilter(record, 2, VDB::KeyFilterMode::Prefix);
    VDB::TTaskPluginXRefRecord found;
    std::uint32_t deleted = 0;
    // Fetches the first match anew each round, since the one before is gone. With (3, 7, 9), (3,
    // 7, 10) and (3, 8, 1) stored, a delete for type 3 and task 7 removes two records and leaves
    // the third.
    for (; records.GetFirst(found, true) && SameTask(found, record); ++deleted)
      records.Delete(found);
    if (deleted != 0) return EnumStatus::kDone;
    // The plug-in id of a delete is not part of what it matches: the type and the task name it.
    m_view.ReportEvent(VSM::Event::W0471, std::to_string(record.PluginType),
                       std::to_string(record.TaskID));
    return EnumStatus::kFailed;
  });
}

}  // namespace KORVAN::VSO
