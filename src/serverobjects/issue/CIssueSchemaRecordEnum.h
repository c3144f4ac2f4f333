#pragma once
// CIssueSchemaRecordEnum: the delete and modify requests shared by the schema targets that edit
// one record by its ID (states, actions, forms and form controls). Both run in one transaction
// on the server database (TSchemaWrite) and commit only when the status is 0; the record is read
// by ID for update, its absence tested before the right.

#include <cstdint>
#include <string>

#include "server/EventRows.h"
#include "serverobjects/issue/CIssueSchemaEnum.h"

namespace KORVAN::VSO {

class CIssueSchemaRecordEnum : public CIssueSchemaEnum {
 protected:
  using CIssueSchemaEnum::CIssueSchemaEnum;

  // For a record of the ID that exists, and a user with policy 8, `mark(record)` before the
  // change: the mark (a dialog resource out of date) is stored in a transaction of its own, which
  // the back ends cannot open while the change's transaction holds its locks, and it stays set
  // when the change is then discarded.
  template <typename Record, typename Table, typename Owner, typename Mark>
  void MarkBeforeChange(Table Owner::*table, std::uint32_t id, Mark mark) {
    Record record;
    if (PeekRecord(table, id, record) && MayAdminister()) mark(static_cast<const Record&>(record));
  }
  // Reads the record of the ID without a transaction.
  template <typename Record, typename Table, typename Owner>
  bool PeekRecord(Table Owner::*table, std::uint32_t id, Record& record) {
    TSchemaTables tables(GetServerDatabase());
    tables.Open(nullptr);
    VDB::CIterator byId(&(tables.*table), 0);
    record.ID = id;
    return ReadById(byId, record, false);
  }

  // A write to the record of the ID: missing, `missingRow` with the ID and 1; without policy 8,
  // `refusedRow` with the stored `name` and 4 (the rest of the request left unread); otherwise
  // `change(byId, record)` writes through the iterator, then the commit and 0.
  template <typename Record, typename Table, typename Owner, typename Change>
  std::uint8_t ChangeRecord(std::uint32_t id, Table Owner::*table, VSM::TEventRow missingRow,
                            VSM::TEventRow refusedRow, std::string Record::*name, Change change) {
    TSchemaWrite write(GetServerDatabase());
    {
      VDB::CIterator byId(&(write.Tables.*table), 0, &write.Transaction);
      Record record;
      if (!ReadForUpdate(byId, id, record, missingRow)) return AdminStatus::kFailed;
      if (!MayAdminister()) {
        Report(refusedRow, record.*name);
        return AdminStatus::kRefused;
      }
      change(byId, record);
    }
    write.Transaction.Commit();
    return AdminStatus::kDone;
  }
  template <typename Record, typename Table, typename Owner>
  std::uint8_t DeleteRecord(Table Owner::*table, std::uint32_t id, VSM::TEventRow missingRow,
                            VSM::TEventRow refusedRow, std::string Record::*name) {
    return ChangeRecord(id, table, missingRow, refusedRow, name,
                        [](VDB::CIterator& byId, Record& record) { byId.Delete(record); });
  }
  // `read(record)` takes the rest of the request over the stored record before the update.
  template <typename Record, typename Table, typename Owner, typename Read>
  std::uint8_t ModifyRecord(std::uint32_t id, Table Owner::*table, VSM::TEventRow missingRow,
                            VSM::TEventRow refusedRow, std::string Record::*name, Read read) {
    return ChangeRecord(id, table, missingRow, refusedRow, name,
                        [&read](VDB::CIterator& byId, Record& record) {
                          read(record);
                          byId.Update(record);
                        });
  }

  // A member request on one list of a record of `table`, with the tables opened for it.
  template <typename Record, typename Table, typename Owner>
  std::uint8_t EditMemberOf(VCM::CBuffer& request, Table Owner::*table,
                            CArray<std::uint32_t> Record::*list, VSM::TEventRow missingRow,
                            VSM::TEventRow refusedRow) {
    TSchemaTables tables(GetServerDatabase());
    tables.Open(nullptr);
    return EditMember(request, tables.*table, list, missingRow, refusedRow);
  }
};

}  // namespace KORVAN::VSO
