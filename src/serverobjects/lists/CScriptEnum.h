#pragma once
// CScriptEnum: the trigger script of the server (script id 1, the server database's "script"
// table) or, made on a repository view, of that repository (script id 0, the repository's
// table). ObjectKind 30.
//
// Requests (integers big-endian; strings u16 byte length + UTF-8; every reply carries the
// request's id with bit 15 set):
//   CODE  BODY                 MESSAGES BEFORE THE REPLY               REPLY
//   0     -                    0 (empty); 1 {u16 this level's script   empty
//                              id, u8 1 when stored, else 0}; 2 (empty)
//   1     u16 script id        one 3 {string} per 2048 characters of   u8 0 found, 1 missing or
//                              the source, in order (found only)       failed, 4 no right
//   2     u16 script id        -                                       u8 0 stored; u8 1 + string
//                                                                      (the load's error) when
//                                                                      the source did not load or
//                                                                      the id is not served here;
//                                                                      u8 1 after an exception;
//                                                                      u8 4 no right
//   3     -                    -                                       empty (source emptied)
//   4     string               -                                       empty (appended)
//   other ignored: no reply.
// A source read by 1 is answered whole in one request, and counted against the memory of all
// connections before its pieces are made (CConnectBase::ReserveOutput): while the server has
// no room for it, the read answers 1 and sends nothing.
// A client stores a script with 3, then 4 for each piece, then 2. The source persists between
// requests and is emptied only by 3. It holds at most kMaxSourceBytes: an append beyond that
// adds nothing and the next store answers 1 with Messages::kScriptTooLong, until a clear.
//
// Reading, storing and editing the source (3 and 4) need policy 24 "Script Administration":
// the view's user for the repository, the connection's user at server level. An edit without
// it changes nothing (its reply is the same empty one; the store says why). A store writes the record only when the
// source loads (Version 1 when new, else plus 1, 65535 followed by 0), in one transaction that
// holds the record locked; a repository's script loads under that lock, the server's is built
// before it and put in force once the record committed. A source that does not load leaves the
// record and the running script as they were.

#include <cstdint>
#include <memory>
#include <string>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"

namespace KORVAN::VDB {
class CDatabase;
class CScriptTable;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;

namespace ScriptRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kGet = 1;
inline constexpr std::uint16_t kStore = 2;
inline constexpr std::uint16_t kClear = 3;
inline constexpr std::uint16_t kAppend = 4;
// The message carrying one piece of a source read by kGet.
inline constexpr std::uint16_t kPiece = 3;
}  // namespace ScriptRequest

class CScriptEnum : public VSM::CMsgTarget {
 public:
  // Characters of source per message 3.
  static constexpr std::size_t kPieceCharacters = 2048;
  static constexpr std::uint16_t kRepositoryScriptId = 0;
  static constexpr std::uint16_t kServerScriptId = 1;
  // The longest source a target assembles (bytes of UTF-8).
  static constexpr std::size_t kMaxSourceBytes = 4u << 20;

  // The server's target without a view; the repository's with one (the view outlives it).
  explicit CScriptEnum(VSM::CConnection& connection, CReposView* view = nullptr);
  // The connection's target, which sends its list when it is made.
  static std::unique_ptr<VSM::CMsgTarget> MakeServerLevel(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // Messages 0, 1 and 2 for this level's script.
  void SendScriptList();

 private:
  void GetScript(VCM::CBuffer& request, VCM::CBuffer& reply);
  void StoreScript(VCM::CBuffer& request, VCM::CBuffer& reply);
  // Requests 3 and 4: the source emptied, or the request's piece appended.
  void EditSource(VCM::CBuffer& request, bool append);

  std::uint16_t LevelScriptId() const;
  bool MayAdminister();
  // Reports a missing right: `repositoryRow` on a view, else `serverRow`.
  void ReportRefusal(VSM::TEventRow repositoryRow, VSM::TEventRow serverRow);
  VDB::CDatabase& Database() const;
  VDB::CScriptTable* Table() const;
  // Loads the source as the repository's script when the id is the repository's on a view;
  // false, with the reason, when it does not load or this level does not serve the id (empty
  // reason).
  bool LoadRepositorySource(std::uint16_t scriptId, std::string& error);

  VSM::CConnection& m_owner;
  CReposView* m_view;
  std::string m_source;
  // An append found no room since the last clear: the source is not whole.
  bool m_sourceTooLong = false;
};

}  // namespace KORVAN::VSO
