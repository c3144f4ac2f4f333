#pragma once
// CMIMEEnum: the file types (ObjectKind 28) of the server, or of one repository when it serves
// a repository view. A repository's own types hide the server's types of the same Type.
//
// Requests (integers big-endian; every reply carries the request's id with bit 15 set):
//   CODE  BODY                                         REPLY
//   0     a file type (below): create it               u8 status
//   1     Type (2+n): delete it                        u8 status
//   2     Type (2+n), then, only when that type        u8 status
//         exists, Description, Filters, Flags (2+n
//         each) and Properties: update it
//   3     u8 include server types (clients from        empty, after the list messages
//         2006.2 on; older clients send nothing: 1)
//   other ignored
// File type:
//   SIZE  DESCRIPTION
//   2+n   Type
//   2+n   Description
//   2+n   Filters (file-name patterns separated by ",")
//   2+n   Flags (handling letters)
//   2+n   Properties (u16 length, then the items)
// List messages: 0 (empty), one 1 per file type, 2 (empty). Status bytes: 0 done, 1 failed
// (missing type, refused delete, no server configuration record), 4 refused create or update.
//
// Changes need policy 14 (File Type Administration), for the view's user and repository or
// for the connection's user at server level. Each change runs in one transaction on the
// database of its table and advances the server's file-type stamp; only when the stamp
// advanced does it commit, and every open repository then reloads its file-type cache.

#include <cstdint>
#include <functional>
#include <string>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VDB {
class CDatabase;
class CIterator;
class CTransaction;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;

namespace MIMERequest {
inline constexpr std::uint16_t kCreate = 0;
inline constexpr std::uint16_t kDelete = 1;
inline constexpr std::uint16_t kUpdate = 2;
inline constexpr std::uint16_t kList = 3;
}  // namespace MIMERequest

class CMIMEEnum : public VSM::CMsgTarget {
 public:
  // The server-wide target without a view; the repository's with one (the view outlives it).
  explicit CMIMEEnum(VSM::CConnection& connection, CReposView* view = nullptr);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Sends the list (messages 0, 1 per type, 2): the repository's types, and the server's when
  // asked; the choice is kept as that of the last list.
  void SendList(bool includeServerTypes);
  bool IncludesServerTypes() const { return m_includeServerTypes; }

 private:
  // One change in a transaction on the primary index of the table, committed with the stamp
  // when `change` answers 0. With a missing-row event the type is looked up first (read into
  // the record for update); when it is absent that event is reported and the answer is 1.
  using TChange = std::function<std::uint8_t(VDB::CIterator& byType, VDB::TMIMERecord& record)>;
  static constexpr VSM::TEventRow kNoLookup{0};
  std::uint8_t RunChange(const std::string& type, VSM::TEventRow missingRow, const TChange& change);
  std::uint8_t Create(VCM::CBuffer& request);
  std::uint8_t Delete(VCM::CBuffer& request);
  std::uint8_t Update(VCM::CBuffer& request);
  void OnListRequest(VCM::CBuffer& request);

  bool MayAdminister();
  void Report(VSM::TEventRow row, const std::string& type);
  VDB::CDatabase& Database() const;
  VDB::CMIMETable* Table() const;
  // Advances the file-type stamp and commits; the repositories reload their caches. False
  // (nothing committed) when the stamp could not be advanced.
  bool CommitChange(VDB::CTransaction& transaction);

  VSM::CConnection& m_owner;
  CReposView* m_view;
  bool m_includeServerTypes = true;
};

}  // namespace KORVAN::VSO
