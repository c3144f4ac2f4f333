#pragma once
// TMergeAction: one unit of work of a merge between two streams (walk a folder pair, merge a
// change, bring one file edit, ask the client to create a folder, ...). The merge processor
// keeps actions in its queues (CMergeQueues), expands the server-side types itself and hands
// the client-side types to its driver, which turns them into client messages or submit calls.
//
// Ownership: an action is made with new. While queued it belongs to its queue; the queue's
// user unlinks it (both links null again) before handling or returning it, and whoever takes
// it last deletes it. Deleting an action deletes both of its streams.
//
// Types (server: expanded by the processor and deleted; client: returned to the driver):
//    0 folder pair to walk (server, then returned and dropped by the driver)
//    1 add of a file missing in the destination (server, then client)
//    2 list of changes in range       3 one change         4 file added by a change item
//    5 file edited by a change item   6 file deleted by a change item        (all server)
//    7 edit to bring (server, then client)     8 delete to bring (server, then client)
//    9 delete a folder (client; deferred queue, after all main-queue work)
//   10 list of issues                 11 one issue                           (both server)
//   12 create a folder (client)
//   13..21, 23 notices about SourcePath (client)       22 end of the merge (client)
//   24 notice: a listed change reference does not exist (text in TargetMIMEType; client)

#include <cstdint>
#include <memory>
#include <string>

#include "streams/CReadStream.h"
#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/TIntegration.h"

namespace KORVAN::VSO {

struct TMergeAction {
  enum Type : std::int32_t {
    kFolderPair = 0,
    kAddFile = 1,
    kChangeList = 2,
    kChange = 3,
    kItemAdd = 4,
    kItemEdit = 5,
    kItemDelete = 6,
    kEditFile = 7,
    kDeleteFile = 8,
    kDeleteFolder = 9,
    kIssueList = 10,
    kIssue = 11,
    kCreateFolder = 12,
    kSourceMissing = 13,
    kNoPermission = 14,
    kTextMergeFailed = 15,
    kNoBase = 16,
    kNoContent = 17,
    kAddEditNotMerged = 18,
    kEditOfDeleted = 19,
    kDeleteNotMerged = 20,
    kAlreadyDeleted = 21,
    kEnd = 22,
    kBinaryBase = 23,
    kChangeNotFound = 24,
  };

  // Most bytes one chunk read hands out. The chunk buffer is reused from read to read; its
  // own shrink rules give a grown block back (2 MB or more before a read of one chunk, 256 KB
  // or more once a read found nothing).
  static constexpr std::uint32_t kChunkSize = 1024;

  TMergeAction() = default;
  explicit TMergeAction(std::int32_t type) : Type(type) {}
  TMergeAction(std::int32_t type, std::uint32_t streamID, const VCM::CFilePath& sourcePath,
               const VCM::CFilePath& targetPath)
      : Type(type), StreamID(streamID), SourcePath(sourcePath), TargetPath(targetPath) {}
  TMergeAction(const TMergeAction&) = delete;
  TMergeAction& operator=(const TMergeAction&) = delete;
  ~TMergeAction() = default;

  // Whether the type is a notice about SourcePath (13 to 21, 23).
  static bool IsPathNotice(std::int32_t type);

  // The next at most kChunkSize bytes of ContentStream / BaseStream, read the way the stream's
  // mode says (converted in text-conversion mode, else raw), into `buffer`, whose length becomes
  // the count returned. 0 at the end of the stream; without the stream 0 and the buffer is not
  // touched.
  std::uint32_t ReadContentChunk(VCM::CByteBuffer& buffer) const;
  std::uint32_t ReadBaseChunk(VCM::CByteBuffer& buffer) const;
  // Reads ContentStream once through `buffer` with hashing on, takes the SHA-1 of what it
  // delivered as ContentHash and rewinds it for the real pass; nothing without the stream.
  void HashContentStream(VCM::CByteBuffer& buffer);

  // Queue links; both null outside a queue.
  TMergeAction* Next = nullptr;
  TMergeAction* Prev = nullptr;
  std::int32_t Type = kFolderPair;
  // Stream in which the source side is read; 0 keeps the processor's current source stream.
  std::uint32_t StreamID = 0;
  VCM::CFilePath SourcePath;
  VCM::CFilePath TargetPath;
  // Change number (3), issue id (11), or the destination change limit of a folder pair (0).
  std::uint32_t Number = 0;
  // Item actions (4-6): the change item's file revision; 7 and 8: the destination revision.
  std::uint32_t Revision = 0;
  // Source revisions to bring, ascending (1, 7, 8).
  CArray<std::uint32_t> Revisions;
  CArray<VCM::TIntegration> Integrations;
  std::uint8_t HasBase = 0;
  std::uint32_t TargetRevision = 0;
  VCM::CFilePath RenamePath;
  std::unique_ptr<VFH::CReadStream> BaseStream;
  std::unique_ptr<VFH::CReadStream> ContentStream;
  // Source folder of a folder to create (12).
  std::uint32_t FolderID = 0;
  std::string SourceMIMEType;
  // The destination's file type; the missing change reference for type 24.
  std::string TargetMIMEType;
  std::uint8_t MIMETypeChanged = 0;
  VCM::CSHA1Hash::Digest BaseHash{};
  VCM::CSHA1Hash::Digest ContentHash{};
  // Set until the driver has sent the action's first message.
  std::uint8_t FirstPass = 1;
  // Delete (8): the destination file the lookup found.
  std::uint32_t TargetFileID = 0;
  // ContentHash is computed while ContentStream is sent.
  std::uint8_t HashContent = 0;
  std::uint8_t TargetFoundBySecondLookup = 0;
};

}  // namespace KORVAN::VSO
