#pragma once
// ISubmitProxyMsgHandler: how a submit sequence talks back to the object that drives it. The
// sequence reports progress (ids of new files and folders, the end of the commit) and every
// failed check with a SubmitFailureKind; when it replays a stored workspace change it also
// produces, through the Request operations, the requests a client would have sent.
//
// The sequence holds the handler as a plain pointer that may be null: a sequence without a
// handler reports its failures only as events. Handlers are called on the thread that drives
// the sequence and take no lock of their own.

#include <cstdint>
#include <optional>
#include <string>

#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/TIntegration.h"

class wxDateTime;

namespace KORVAN::VCM {
class CByteBuffer;
}

namespace KORVAN::VSO {

// The failures a submit reports. The values are fixed (they select client messages); 16 is not
// used, and 17 to 23 and 25 come only from the quick merge.
enum class SubmitFailureKind : std::uint32_t {
  FileExists = 0,
  AddFileDenied = 1,
  EditDenied = 2,
  RenameDenied = 3,
  DeleteFileDenied = 4,
  AddFolderDenied = 5,
  DeleteFolderDenied = 6,
  ParentFolderMissing = 7,
  FolderMissing = 8,
  FolderExists = 9,
  FileLocked = 10,
  OutOfDate = 11,
  FileMissing = 12,
  IssueActionFailed = 13,
  TaskRequired = 14,
  NoItems = 15,
  MergeBaseDiffers = 17,
  MergeFileNotFound = 18,
  MergeFailed = 19,
  MergeBaseUnreadable = 20,
  MergeFileUnreadable = 21,
  MergeNoCommonBase = 22,
  MergeDeleteNoCommonBase = 23,
  FolderNotEmpty = 24,
  MergeInvalidChange = 25,
};

// One failure as every handler sees it. A field the kind does not use keeps its default. Only
// ParentFolderMissing reads IsAdd; OutOfDate the two revisions; IssueActionFailed IssueText;
// TaskRequired TaskText; FileLocked the lock holder and detail; FileExists Value (the stream).
struct TSubmitFailure {
  SubmitFailureKind Kind = SubmitFailureKind::FileExists;
  VCM::CFilePath Path;
  std::uint32_t Value = 0;
  bool IsAdd = true;
  std::uint32_t ClientRevision = 0;
  std::uint32_t HeadRevision = 0;
  std::string IssueText;
  std::string TaskText;
  std::string LockHolder;
  std::string LockDetail;
};

// The 20-byte content hash of a file revision.
using TSha1 = VCM::CBuffer::SHA1;

// The fields a client message about a failure carries after its header (integers big-endian;
// path = u16 count + serialised path, string = u16 count + UTF-8).
enum class SubmitFailureFields {
  kPath,           // path
  kStreamAndPath,  // u32 Value, path
  kLock,           // path, string lock holder, string lock detail
  kRevisions,      // path, u32 client revision, u32 head revision
  kIssueText,      // string issue text
  kTaskText,       // string task text
  kNone,
};

inline void WriteSubmitFailureFields(VCM::CBuffer& message, const TSubmitFailure& failure,
                                     SubmitFailureFields fields) {
  switch (fields) {
    case SubmitFailureFields::kStreamAndPath:
      message.WriteUInt32(failure.Value);
      message.WriteFilePath(failure.Path);
      break;
    case SubmitFailureFields::kPath: message.WriteFilePath(failure.Path); break;
    case SubmitFailureFields::kLock:
      message.WriteFilePath(failure.Path);
      message.WriteString(failure.LockHolder);
      message.WriteString(failure.LockDetail);
      break;
    case SubmitFailureFields::kRevisions:
      message.WriteFilePath(failure.Path);
      message.WriteUInt32(failure.ClientRevision);
      message.WriteUInt32(failure.HeadRevision);
      break;
    case SubmitFailureFields::kIssueText: message.WriteString(failure.IssueText); break;
    case SubmitFailureFields::kTaskText: message.WriteString(failure.TaskText); break;
    case SubmitFailureFields::kNone: break;
  }
}

class ISubmitProxyMsgHandler {
 public:
  virtual ~ISubmitProxyMsgHandler() = default;

  // ---- progress and failures ----
  virtual void OnFileAdded(std::uint32_t clientRef, std::uint32_t fileId) = 0;
  virtual void OnFolderAdded(std::uint32_t clientRef, std::uint32_t folderId) = 0;
  // The submit has failed; the handler sets the sequence's Failed.
  virtual void OnSubmitFailed() = 0;
  // One failed check. Never sets Failed: the failing operation returns false and its driver
  // calls OnSubmitFailed.
  virtual void OnFailure(const TSubmitFailure& failure) = 0;
  // The repository's pre-submit trigger refused the change with this text.
  virtual void OnTriggerRejected(const std::string& text) = 0;
  virtual void OnCommitted(bool failed) = 0;
  virtual void OnStreamRootCreated(std::uint32_t folderId) = 0;
  // A merge driver ran out of work (the submit itself is not committed yet); `failed` when an
  // action or the set-up failed. Only merge drivers give it, so the default ignores it.
  virtual void NotifyEnd(bool /*failed*/) {}

  // ---- the requests a client would send, made while a stored workspace change is replayed
  virtual void RequestAddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path,
                                   const TSha1& hash, const wxDateTime& time,
                                   const std::string& fileType,
                                   const CArray<VCM::TIntegration>& integrations) = 0;
  virtual void RequestAddFileData(const VCM::CByteBuffer& data) = 0;
  virtual void RequestAddFileEnd(const std::optional<TSha1>& hash) = 0;
  virtual void RequestEditFileStart(std::uint32_t revision, const VCM::CFilePath& path,
                                    const VCM::CFilePath& renamePath, const TSha1& hash,
                                    const wxDateTime& time, const std::string& fileType,
                                    const CArray<VCM::TIntegration>& integrations,
                                    std::uint8_t isReinstate, std::uint8_t forwardDelta,
                                    std::uint8_t alreadyCompressed) = 0;
  virtual void RequestEditFileData(const VCM::CByteBuffer& data) = 0;
  virtual void RequestEditFileEnd() = 0;
  virtual void RequestAddFolder(std::uint32_t clientRef, const VCM::CFilePath& path,
                                std::uint8_t isReinstate) = 0;
  virtual void RequestDeleteFile(std::uint32_t revision, const VCM::CFilePath& path,
                                 const CArray<VCM::TIntegration>& integrations) = 0;
  virtual void RequestDeleteFolder(const VCM::CFilePath& path) = 0;
};

// A handler that ignores everything: the base of drivers that hear only some of what a
// sequence says (the merges never replay a stored change).
class CIgnoringSubmitHandler : public ISubmitProxyMsgHandler {
 public:
  void OnFileAdded(std::uint32_t, std::uint32_t) override {}
  void OnFolderAdded(std::uint32_t, std::uint32_t) override {}
  void OnSubmitFailed() override {}
  void OnFailure(const TSubmitFailure&) override {}
  void OnTriggerRejected(const std::string&) override {}
  void OnCommitted(bool) override {}
  void OnStreamRootCreated(std::uint32_t) override {}
  void RequestAddFileStart(std::uint32_t, const VCM::CFilePath&, const TSha1&, const wxDateTime&,
                           const std::string&, const CArray<VCM::TIntegration>&) override {}
  void RequestAddFileData(const VCM::CByteBuffer&) override {}
  void RequestAddFileEnd(const std::optional<TSha1>&) override {}
  void RequestEditFileStart(std::uint32_t, const VCM::CFilePath&, const VCM::CFilePath&,
                            const TSha1&, const wxDateTime&, const std::string&,
                            const CArray<VCM::TIntegration>&, std::uint8_t, std::uint8_t,
                            std::uint8_t) override {}
  void RequestEditFileData(const VCM::CByteBuffer&) override {}
  void RequestEditFileEnd() override {}
  void RequestAddFolder(std::uint32_t, const VCM::CFilePath&, std::uint8_t) override {}
  void RequestDeleteFile(std::uint32_t, const VCM::CFilePath&,
                         const CArray<VCM::TIntegration>&) override {}
  void RequestDeleteFolder(const VCM::CFilePath&) override {}
};

}  // namespace KORVAN::VSO
