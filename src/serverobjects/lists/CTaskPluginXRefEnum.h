#pragma once
// CTaskPluginXRefEnum (ObjectKind 52): the cross references between tasks and the objects of
// external plug-ins ("task_plugin_xref"), listed by task or by plug-in object, added one by one
// and deleted per task. A record list (CEnumBase) whose code 2 deletes by record, not by id.
//
// Record (requests 1 and 2, list items, the reply to an add; integers big-endian):
//
//   OFFSET SIZE DESCRIPTION
//      0     4  PluginType
//      4     4  TaskID
//      8     4  PluginID
//
// Requests:
//   0    property list: 4 plug-in type, 12 task id, 5 plug-in id (u32 values). With a task id
//        (not 0) the records of the type and the task, else with a plug-in id (not 0) those of
//        the type and the plug-in object; records as message 0, then message 1. Neither: the
//        query fails (message 2).
//   1    record: add it; reply u8 status, then the record. 4 without policy 47 "Task
//        Administrator", or when the record exists already.
//   2    record: delete every record of its type and task, whatever the plug-in id; reply u8
//        status: 4 without policy 47, 1 when there is none.
//   3, 4, 200 as CEnumBase.

#include <cstdint>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO {

class CReposView;

namespace TaskPluginXRef {
inline constexpr std::uint16_t kPropPluginType = 4;
inline constexpr std::uint16_t kPropPluginID = 5;
inline constexpr std::uint16_t kPropTaskID = 12;
}  // namespace TaskPluginXRef

class CTaskPluginXRefEnum : public CEnumBase<VDB::TTaskPluginXRefRecord> {
 public:
  CTaskPluginXRefEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  std::uint8_t DeleteRecord(const VDB::TTaskPluginXRefRecord& record);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TTaskPluginXRefRecord& record) override;
  void ReadItem(VCM::CBuffer& request, VDB::TTaskPluginXRefRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TTaskPluginXRefRecord& record) override;

 private:
  // A change of the table in a transaction of its own. Without policy 47 the refusal is
  // reported and answered 4; else `change` (iterator on index 0 in the transaction) answers the
  // status, and the transaction is committed when that is 0. An exception is reported with
  // `failedEvent` and answered 1.
  template <typename Change>
  std::uint8_t ChangeTable(VSM::TEventRow refusedEvent, VSM::TEventRow failedEvent,
                           Change&& change);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
