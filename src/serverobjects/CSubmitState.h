#pragma once
// CSubmitState: the client's submit target (ObjectKind 11). It drives one CSubmitSequence and
// is the sequence's handler: progress and failures go to the client as unsolicited messages.
// When the sequence replays a stored workspace change (mode 2) the failures that have a text
// are not sent but written, one line each, into FailureText, which the repository worker
// reads after the submit; the request operations then build the requests a client would send
// and hand them to OnMessage.
//
// Messages sent to the client (integers big-endian; string = u16 byte count + UTF-8; path =
// u16 byte count + serialised path):
//
//   MESSAGE  FIELDS                                         SENT BY
//   0        u32 clientRef, u32 fileId                      OnFileAdded
//   1        u32 clientRef, u32 folderId                    OnFolderAdded
//   2        u8 success, u8 direct, string change reference OnCommitted
//   3        (empty)                                        OnSubmitFailed outside mode 2
//   4..18, 21, 25                                           OnFailure, by kind (CSubmitState.cpp)
//   19       u32 folderId                                   OnStreamRootCreated
//   20       string text                                   OnTriggerRejected
//
// The client's requests are not served yet: every request fails the submit (message 3).

#include <cstdint>
#include <memory>
#include <string>

#include "server/CMsgTarget.h"
#include "serverobjects/ISubmitProxyMsgHandler.h"

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;
class CSubmitSequence;

// The unsolicited messages of the submit target.
namespace SubmitMessage {
inline constexpr std::uint16_t kFileAdded = 0;
inline constexpr std::uint16_t kFolderAdded = 1;
inline constexpr std::uint16_t kCommitted = 2;
inline constexpr std::uint16_t kSubmitFailed = 3;
inline constexpr std::uint16_t kStreamRootCreated = 19;
inline constexpr std::uint16_t kTriggerRejected = 20;
}  // namespace SubmitMessage

// The request codes the request operations give their messages.
namespace SubmitRequest {
inline constexpr std::uint16_t kAddFileStart = 1;
inline constexpr std::uint16_t kAddFileData = 2;
inline constexpr std::uint16_t kAddFileEnd = 3;
inline constexpr std::uint16_t kAddFolder = 4;
inline constexpr std::uint16_t kEditFileStart = 5;
inline constexpr std::uint16_t kEditFileData = 6;
inline constexpr std::uint16_t kEditFileEnd = 7;
inline constexpr std::uint16_t kDeleteFile = 8;
inline constexpr std::uint16_t kDeleteFolder = 9;
}  // namespace SubmitRequest

class CSubmitState : public VSM::CMsgTarget, public ISubmitProxyMsgHandler {
 public:
  // Registers with the connection (none: the repository worker's state, which sends nothing)
  // and makes the sequence with this state as its handler.
  CSubmitState(VSM::CConnection* connection, CReposView& view, VDB::CTransaction* transaction);
  ~CSubmitState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  CSubmitSequence& GetSequence() { return *m_sequence; }
  // The failure lines of a stored workspace change.
  const std::string& GetFailureText() const { return m_failureText; }

  void OnFileAdded(std::uint32_t clientRef, std::uint32_t fileId) override;
  void OnFolderAdded(std::uint32_t clientRef, std::uint32_t folderId) override;
  void OnSubmitFailed() override;
  void OnFailure(const TSubmitFailure& failure) override;
  void OnTriggerRejected(const std::string& text) override;
  void OnCommitted(bool failed) override;
  void OnStreamRootCreated(std::uint32_t folderId) override;

  void RequestAddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path, const TSha1& hash,
                           const wxDateTime& time, const std::string& fileType,
                           const CArray<VCM::TIntegration>& integrations) override;
  void RequestAddFileData(const VCM::CByteBuffer& data) override;
  void RequestAddFileEnd(const std::optional<TSha1>& hash) override;
  void RequestEditFileStart(std::uint32_t revision, const VCM::CFilePath& path,
                            const VCM::CFilePath& renamePath, const TSha1& hash,
                            const wxDateTime& time, const std::string& fileType,
                            const CArray<VCM::TIntegration>& integrations, std::uint8_t isReinstate,
                            std::uint8_t forwardDelta, std::uint8_t alreadyCompressed) override;
  void RequestEditFileData(const VCM::CByteBuffer& data) override;
  void RequestEditFileEnd() override;
  void RequestAddFolder(std::uint32_t clientRef, const VCM::CFilePath& path,
                        std::uint8_t isReinstate) override;
  void RequestDeleteFile(std::uint32_t revision, const VCM::CFilePath& path,
                         const CArray<VCM::TIntegration>& integrations) override;
  void RequestDeleteFolder(const VCM::CFilePath& path) override;

 private:
  // Hands a built request to OnMessage as if the client sent it; the reply is dropped.
  void Deliver(std::uint16_t code, VCM::CBuffer& request);
  bool InStoredChangeMode() const;

  std::unique_ptr<CSubmitSequence> m_sequence;
  std::string m_failureText;
};

}  // namespace KORVAN::VSO
