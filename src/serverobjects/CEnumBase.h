#pragma once
// CEnumBase<T>: the list protocol of every target that works on one kind of record T. The base
// decodes the requests, calls the record operations of the derived target in a fixed order and
// sends the replies; the derived target supplies Query and whichever of the other operations it
// supports, and the encoding of one record (ReadItem, WriteItem).
//
// Requests (message id = code; integers big-endian; bodies start behind the 8-byte header):
//
//   CODE  BODY                          CALLS                   ANSWER
//   0     property list (u16 length,    Query                   records as message 0, then an
//         then items)                                           empty message 1 (status 0) or
//                                                               2 (other status); no reply
//   1     one record (ReadItem)         ReadItem, Add           reply: u8 status, the record
//                                                               (WriteItem), also on failure
//   2     u32 id                        Delete                  reply: u8 status
//   3     one record (ReadItem)         ReadItem, Modify        reply: u8 status
//   4     none                          Clear                   reply: u8 status
//   200   none                          deletes the target      message 7 from the destructor
//   other ignored                       nothing                 nothing
//
// A reply goes out in the reply buffer the connection handed over, under the request's code with
// bit 15 set. Status 0 is done; 1 the general failure (every default operation answers it); 4
// refused for a missing right or policy; derived targets may define more.
//
// The base catches nothing: a body shorter than its fields (EBufferCorruption) or with bad
// UTF-8 leaves OnMessage before any reply is sent. Derived operations catch their own failures,
// report them and answer a non-zero status.
//
// A derived target that needs more codes overrides OnMessage, handles its own codes and passes
// every other message to CEnumBase<T>::OnMessage. Its constructor's connection and ObjectKind
// register and announce it (message 6); it lives until the client sends code 200.

#include <cstdint>

#include "server/CMsgTarget.h"
#include "vcm/CBuffer.h"
#include "vcm/CPropertyList.h"

namespace KORVAN::VSO {

namespace EnumRequest {
inline constexpr std::uint16_t kQuery = 0;
inline constexpr std::uint16_t kAdd = 1;
inline constexpr std::uint16_t kDelete = 2;
inline constexpr std::uint16_t kModify = 3;
inline constexpr std::uint16_t kClear = 4;
inline constexpr std::uint16_t kClose = 200;
}  // namespace EnumRequest

// The messages of a list.
namespace EnumMessage {
inline constexpr std::uint16_t kItem = 0;
inline constexpr std::uint16_t kComplete = 1;
inline constexpr std::uint16_t kFailed = 2;
}  // namespace EnumMessage

namespace EnumStatus {
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kRefused = 4;
}  // namespace EnumStatus

template <typename T>
class CEnumBase : public VSM::CMsgTarget {
 public:
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    switch (request.GetMessageId()) {
      case EnumRequest::kQuery: {
        VCM::CPropertyList criteria;
        request.ReadPropertyList(criteria);
        const std::uint8_t status = Query(criteria);
        VCM::CBuffer end;
        Send(status == EnumStatus::kDone ? EnumMessage::kComplete : EnumMessage::kFailed, end);
        return;
      }
      case EnumRequest::kAdd: {
        T record;
        ReadItem(request, record);
        reply.WriteUInt8(Add(record));
        WriteItem(reply, record);
        break;
      }
      case EnumRequest::kDelete: {
        const std::uint32_t id = request.ReadUInt32();
        reply.WriteUInt8(Delete(id));
        break;
      }
      case EnumRequest::kModify: {
        T record;
        ReadItem(request, record);
        reply.WriteUInt8(Modify(record));
        break;
      }
      case EnumRequest::kClear: reply.WriteUInt8(Clear()); break;
      case EnumRequest::kClose:
        // The connection's registry loses the target with it; nothing may touch it after this.
        delete this;
        return;
      default: return;
    }
    SendReply(request, reply);
  }

 protected:
  CEnumBase(VSM::CConnectBase* connection, VSM::ObjectKind kind) : CMsgTarget(connection, kind) {}

  // Sends the records matching the criteria with SendItem; the status decides the closing
  // message.
  virtual std::uint8_t Query(const VCM::CPropertyList& criteria) = 0;
  virtual std::uint8_t Add(T& /*record*/) { return EnumStatus::kFailed; }
  virtual std::uint8_t Modify(T& /*record*/) { return EnumStatus::kFailed; }
  virtual std::uint8_t Delete(std::uint32_t /*id*/) { return EnumStatus::kFailed; }
  virtual std::uint8_t Clear() { return EnumStatus::kFailed; }
  // Decodes one record at the request's read position.
  virtual void ReadItem(VCM::CBuffer& /*request*/, T& /*record*/) {}
  // Appends one record to a message.
  virtual void WriteItem(VCM::CBuffer& /*message*/, const T& /*record*/) {}

  // Sends one record as message 0, built in the producer's buffer (reset to a bare header
  // first, so one buffer serves a whole list).
  void SendItem(VCM::CBuffer& buffer, const T& record) {
    buffer = VCM::CBuffer();
    WriteItem(buffer, record);
    Send(EnumMessage::kItem, buffer);
  }
};

}  // namespace KORVAN::VSO
