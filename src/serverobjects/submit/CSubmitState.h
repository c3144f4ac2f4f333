#pragma once
// CSubmitState: the client's submit target (ObjectKind 11). It drives one CSubmitSequence and
// is the sequence's handler: progress and failures go to the client as unsolicited messages.
// When the sequence replays a stored workspace change (mode 2) the failures that have a text
// are not sent but written, one line each, into FailureText, which the repository worker
// reads after the submit; the request operations then build the requests a client would send
// and hand them to OnMessage.
//
// Requests (integers big-endian; string = u16 byte count + UTF-8; path = u16 byte count +
// serialised path; hash = 20 bytes; time = packed date; integrations = u32 count, then per
// entry u32 stream, u32 file, u32 base revision, u32 n and n u32 revisions; bytes = u16 length
// word, bit 15 marking snappy, then the bytes; u32 array = u32 count + the values):
//
//   CODE  REQUEST              FIELDS                                        REPLY
//   0     init                 string description, u32 stream, u32 mapping,  0x8000 {u8 failed}
//                              string stream name, path root, u16 n issues,
//                              per issue u32 id, u32 action, u32 action
//                              value, string text 1, text 2 (string from
//                              2007.3, else u32 shown in decimal), string
//                              Ref, u32 Type, u32 State, u32 User, property
//                              list; from 2005.1 time, string client name;
//                              from 2006.4.2 20-byte workspace identity;
//                              from 2009.2 u32 array task ids
//   1     file add start       u32 clientRef, path, hash, time, string file  -
//                              type, integrations, u8 already compressed
//   2/6   file add/edit data   bytes                                         -
//   3     file add end         from 2009.1.1, when bytes remain: hash        -
//   4     folder add           u32 clientRef, path, u8 reinstate             -
//   5     file edit start      u32 revision, path, rename path, hash, time,  -
//                              string file type, integrations, u8 reinstate;
//                              from 2005.1 u8 forward delta, u8 already
//                              compressed (before: 1 and 0)
//   7     file edit end        -                                             -
//   8     file delete          u32 revision, path, integrations              -
//   9     folder delete        path                                          -
//   10    commit               u8 proceed                                    - (a failed commit
//                                                                            ends the target)
//   11    finish               -                                             from 2009.2.3
//                                                                            0x800B {u8 0 when
//                                                                            committed, else 1};
//                                                                            the target ends
//   12    copy stream folders  string description, u32 source stream, u32   0x800C {u8 result,
//                              source folder (0: its root), path source,     u32 RefNo when 0};
//                              u32 target stream, path target, u8 force,     the target ends
//                              string change id (empty: now); from 2010.1.4
//                              u32 array task ids
//   other codes are ignored without a reply. Codes 1 to 9 take the review variants in review
//   mode. An item that fails sends message 3 (the submit fails; the target stays); a request
//   shorter than its fields reports E0136 and sends message 3 without a reply.
//
// Order: init first (or copy stream folders, alone); items and commit only after an init that
// succeeded and before the commit; finish last. A request out of that order (a second init or
// commit, an item before the init or after the commit, a copy after an init) is refused
// before its fields are read: E0136 with the request's code, message 3, and for init and copy
// their reply with failure {1}; the target stays and nothing of the submit changes (a commit
// already made stays made). The finish answers {0} only for a committed change, else {1}.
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
//   22       (empty)                                        init: the submit goes to review
//   24       (empty)                                        init, from 2007.1: the user may not
//                                                           submit (CanSubmit false)

#include <cstdint>
#include <memory>
#include <string>

#include "server/CMsgTarget.h"
#include "serverobjects/submit/CMergeInterface.h"
#include "serverobjects/submit/ISubmitProxyMsgHandler.h"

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
inline constexpr std::uint16_t kGoesToReview = 22;
inline constexpr std::uint16_t kNotAllowed = 24;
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
inline constexpr std::uint16_t kInit = 0;
inline constexpr std::uint16_t kCommit = 10;
inline constexpr std::uint16_t kFinish = 11;
inline constexpr std::uint16_t kCopyStreamFolders = 12;
}  // namespace SubmitRequest

// The results of the copy stream folders request.
namespace CopyFoldersResult {
inline constexpr std::uint8_t kCopied = 0;
inline constexpr std::uint8_t kFailed = 1;
// Without force: the target stream holds a change the source stream does not see.
inline constexpr std::uint8_t kTargetAhead = 8;
}  // namespace CopyFoldersResult

class CSubmitState : public VSM::CMsgTarget, public ISubmitProxyMsgHandler, public CMergeInterface {
 public:
  // Registers with the connection (none: the repository worker's state, which sends nothing)
  // and makes the sequence with this state as its handler.
  CSubmitState(VSM::CConnection* connection, CReposView& view, VDB::CTransaction* transaction);
  ~CSubmitState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  CSubmitSequence& GetSequence() { return *m_sequence; }
  CSubmitSequence* GetSubmitSequence() override { return m_sequence.get(); }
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
  // The request's work; an EBaseException passes to OnMessage. Codes 10 to 12 may delete the
  // target, after their last read and write.
  void Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply);
  // Codes 1 to 9: the item operation of the mode; false when it failed.
  bool HandleItem(std::uint16_t code, VCM::CBuffer& request);
  // Reads the init request and begins the sequence; true when the submit failed (reported).
  bool HandleInit(VCM::CBuffer& request);
  // A server-side change copying a folder of one stream into another; CopyFoldersResult.
  std::uint8_t CopyStreamFolders(const std::string& description, std::uint32_t sourceStreamId,
                                 std::uint32_t sourceFolderId, const VCM::CFilePath& sourcePath,
                                 std::uint32_t targetStreamId, const VCM::CFilePath& targetPath,
                                 bool force, const std::string& changeId,
                                 const CArray<std::uint32_t>& taskIds);
  std::uint8_t CopyStreamFoldersSteps(const std::string& description, std::uint32_t sourceStreamId,
                                      std::uint32_t sourceFolderId,
                                      const VCM::CFilePath& sourcePath,
                                      std::uint32_t targetStreamId,
                                      const VCM::CFilePath& targetPath, const std::string& changeId,
                                      const CArray<std::uint32_t>& taskIds);
  // Whether every change of the target stream is present in the source stream (also when the
  // target has none); false when the source stream is missing.
  bool TargetChangesVisibleInSource(std::uint32_t targetStreamId, std::uint32_t sourceStreamId);
  // The client's version is at least the given one; a state without a client takes the
  // newest forms.
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const;

  // Whether the request may come now (see Order above).
  bool InOrder(std::uint16_t code) const;
  // Refuses a request out of order: E0136 naming it, message 3, and the failure reply of a
  // request that has one.
  void RefuseOutOfOrder(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply);

  // Hands a built request to OnMessage as if the client sent it; the reply is dropped.
  void Deliver(std::uint16_t code, VCM::CBuffer& request);
  bool InStoredChangeMode() const;

  std::unique_ptr<CSubmitSequence> m_sequence;
  std::string m_failureText;
  // An init request was taken (whatever became of it).
  bool m_initTaken = false;
};

}  // namespace KORVAN::VSO
