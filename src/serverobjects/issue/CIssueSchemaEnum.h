#pragma once
// CIssueSchemaEnum: what the targets that administer the server-wide issue schema share (issue
// types, fields, states, actions, forms, form controls and templates). The schema lives in the
// server database; a connection keeps at most one target of each kind in its slots, made on the
// client's first request for it (connection messages 22 to 28) and deleted with the connection.
//
// Creation: the target registers with the connection, announces itself (message 6 {u16 id,
// byte ObjectKind}) and sends its list at once; the connection answers every request for the
// slot, the first and the later ones, with {byte 0, u16 target id}.
//
// Requests (message id = request code; integers big-endian; a string is a u16 byte length and
// UTF-8; a u32 list is a u32 count and the values):
//   - code 0 sends the list again: message 0 (empty), one message 1 per record in ascending ID
//     order, message 2 (empty); list messages carry request tag 0. Then an empty reply.
//   - every other code is answered, after any other message it causes, by one reply under
//     code | 0x8000 whose first byte is the status (AdminStatus below).
//   - a code the target does not handle gets no reply and nothing else.
//
// Writes run in one transaction on the server database (60000 ms); the addressed record is read
// by ID for update in it; the transaction commits only when the status is 0. The right to write
// is policy 8 "Issue Administration" at server level. Events name the requested ID in decimal
// when a record is missing and the record's name when the right is missing.
//
// Member requests (states and actions) carry {u32 record ID, u32 member id, byte flag}: a
// non-zero flag appends the member unless it is in the list, 0 removes its first occurrence.
// A request that would change nothing answers 0 and writes nothing. Existence is tested before
// the right.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "server/ObjectKind.h"
#include "serverobjects/issue/SchemaTables.h"
#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VDB {
class CDatabase;
class CTable;
class TRecordBase;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {
class CApplication;
class CConnection;
}  // namespace KORVAN::VSM

namespace KORVAN::VSO {

// The first byte of a write request's reply.
namespace AdminStatus {
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kFailed = 1;   // record missing, or the operation failed
inline constexpr std::uint8_t kRefused = 4;  // the user lacks the right
}  // namespace AdminStatus

namespace SchemaRequest {
inline constexpr std::uint16_t kList = 0;
}  // namespace SchemaRequest

class CIssueSchemaEnum : public VSM::CMsgTarget {
 public:
  static constexpr std::uint32_t kTimeoutMs = 60000;
  static constexpr std::uint32_t kPolicyIssueAdministration = 8;

  // The list of the target: messages 0, 1 per record, 2.
  virtual void SendList() = 0;

 protected:
  // Registers and announces the target; the derived constructor sends the list.
  CIssueSchemaEnum(VSM::CConnection& connection, VSM::ObjectKind kind);

  VSM::CConnection& GetOwner() const { return m_owner; }
  VSM::CApplication& GetApplication() const;
  VDB::CDatabase& GetServerDatabase() const;

  // Policy 8 for the connection's user at server level.
  bool MayAdminister() const;
  // A policy for the connection's user at server level.
  bool HasPolicy(std::uint32_t policy) const;
  // Reports the event for the connection's user, no repository and no session.
  void Report(VSM::TEventRow row, std::string_view p1 = {}, std::string_view p2 = {}) const;

  // Code 0: the list, then an empty reply.
  void AnswerList(const VCM::CBuffer& request, VCM::CBuffer& reply);
  // Sends one status byte as the reply.
  void ReplyStatus(const VCM::CBuffer& request, VCM::CBuffer& reply, std::uint8_t status);

  // List framing: message 0, then SendListItem per record (each a new message), message 2.
  void SendListBegin();
  void SendListItem(VCM::CBuffer& item);
  void SendListEnd();

  // Walks a server table on its primary index without a transaction, handing each record to
  // `write` to encode as one list item.
  template <typename Record>
  void SendTableList(VDB::CTable& table,
                     const std::function<void(VCM::CBuffer&, const Record&)>& write);

  // A member request {u32 id, u32 member, byte flag} on one list of a record of `table`:
  // reads the record by ID for update in a transaction, tests existence (`missingRow` with the
  // ID) and then the right (`refusedRow` with the record's Name), and updates the record when
  // the list changes. The status.
  template <typename Record>
  std::uint8_t EditMember(VCM::CBuffer& request, VDB::CTable& table,
                          CArray<std::uint32_t> Record::*list, VSM::TEventRow missingRow,
                          VSM::TEventRow refusedRow);

  // Appends the member unless it is there (add) or removes its first occurrence; true when
  // the list changed.
  static bool ChangeMember(CArray<std::uint32_t>& list, std::uint32_t member, bool add);
  // Reads `record` by its ID field (set by the caller) through an iterator on the primary
  // index, for update when asked.
  static bool ReadById(VDB::CIterator& byId, VDB::TRecordBase& record, bool lock);

  // A write request's transaction on the server database with the schema tables opened in it;
  // destroyed without a commit, it rolls back.
  struct TSchemaWrite {
    explicit TSchemaWrite(VDB::CDatabase& server)
        : Transaction(server, kTimeoutMs), Tables(server) {
      Tables.Open(&Transaction);
    }
    VDB::CTransaction Transaction;
    TSchemaTables Tables;
  };
  // The end of an add request: without policy 8 reports `refusedRow` with the record's name and
  // answers 4; otherwise adds the record (the table gives its ID) in a transaction of its own
  // and answers 0 and the new ID.
  template <typename Record, typename Table, typename Owner>
  void AddAndReply(const VCM::CBuffer& request, VCM::CBuffer& reply, Table Owner::*table,
                   Record& record, VSM::TEventRow refusedRow) {
    AddRecordAndReply(request, reply, table, record, refusedRow, &Record::Name,
                      [](const Record&) {});
  }
  // An add request's record, read whole: without policy 8, `refusedRow` with the requested
  // `name` and 4; otherwise `before(record)`, the add in a transaction of its own (the table
  // gives the ID) and 0 with the new ID.
  template <typename Record, typename Table, typename Owner, typename Before>
  void AddRecordAndReply(const VCM::CBuffer& request, VCM::CBuffer& reply, Table Owner::*table,
                         Record& record, VSM::TEventRow refusedRow, std::string Record::*name,
                         Before before) {
    if (!MayAdminister()) {
      Report(refusedRow, record.*name);
      return ReplyStatus(request, reply, AdminStatus::kRefused);
    }
    before(static_cast<const Record&>(record));
    TSchemaWrite write(GetServerDatabase());
    {
      VDB::CIterator byId(&(write.Tables.*table), 0, &write.Transaction);
      byId.Add(record);
    }
    write.Transaction.Commit();
    reply.WriteUInt8(AdminStatus::kDone);
    reply.WriteUInt32(record.ID);
    SendReply(request, reply);
  }
  // Reads the record of the ID for update through an iterator on the primary index. When there
  // is none, reports `missingRow` (if given) with the ID in decimal.
  template <typename Record>
  bool ReadForUpdate(VDB::CIterator& byId, std::uint32_t id, Record& record,
                     std::optional<VSM::TEventRow> missingRow = std::nullopt) const {
    record.ID = id;
    if (ReadById(byId, record, true)) return true;
    if (missingRow) Report(*missingRow, std::to_string(id));
    return false;
  }

 private:
  VSM::CConnection& m_owner;
};

// ---- templates -------------------------------------------------------------------------------

template <typename Record>
void CIssueSchemaEnum::SendTableList(
    VDB::CTable& table, const std::function<void(VCM::CBuffer&, const Record&)>& write) {
  SendListBegin();
  VDB::CIterator byId(&table, 0);
  Record record;
  VCM::CBuffer item;
  for (bool found = byId.GetFirst(record); found; found = byId.GetNext(record)) {
    item = VCM::CBuffer();
    write(item, record);
    SendListItem(item);
  }
  SendListEnd();
}

template <typename Record>
std::uint8_t CIssueSchemaEnum::EditMember(VCM::CBuffer& request, VDB::CTable& table,
                                          CArray<std::uint32_t> Record::*list,
                                          VSM::TEventRow missingRow, VSM::TEventRow refusedRow) {
  const std::uint32_t id = request.ReadUInt32();
  const std::uint32_t member = request.ReadUInt32();
  const bool add = request.ReadUInt8() != 0;
  VDB::CTransaction transaction(GetServerDatabase(), kTimeoutMs);
  VDB::CIterator byId(&table, 0, &transaction);
  Record record;
  if (!ReadForUpdate(byId, id, record, missingRow)) return AdminStatus::kFailed;
  if (!MayAdminister()) {
    Report(refusedRow, record.Name);
    return AdminStatus::kRefused;
  }
  if (!ChangeMember(record.*list, member, add)) return AdminStatus::kDone;
  byId.Update(record);
  byId.Close();
  transaction.Commit();
  return AdminStatus::kDone;
}

}  // namespace KORVAN::VSO
