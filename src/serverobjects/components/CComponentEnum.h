#pragma once
// CComponentEnum: the shared-folder list target of a repository view (ObjectKind 44). Lists
// shared folders, creates, re-bases and deletes them, and tells whether the user may change
// the shared folders of a stream.
//
// A shared folder on the wire (WriteItem; ReadItem reads the same; a read past the end of the
// message throws EBufferCorruption):
//
//   #  SIZE  FIELD
//   1    4   ID
//   2    4   FirstStreamID
//   3  2+n   FirstPath (u16 byte count, then the serialised components)
//   4    4   SecondStreamID
//   5  2+n   SecondPath
//   6    4   CopyRefNo
//   7    4   Flags
//
// Query properties (each read only at its exact width):
//   5   u32   stream id
//   8   u32   shared-folder id     8 and 9 together: the shared folders that overlap one side
//   9   u8    side (non-zero: the source side)
//   10  text  folder path          with a stream: every place the folder is mirrored to
// With only a stream, its shared folders; with nothing, all shared folders. Only shared folders
// whose two places the user sees are listed (CComponentChecker.h). The first query
// that fails on an exception or a missing shared folder also sends message 200 holding the
// text kQueryFailedText; later failures send nothing more.
//
// Requests besides those of CEnumBase (reply: the request's code | 0x8000, u8 result):
//   5  u32 dst stream, path dst path, u32 src stream, path src path   create   0 / 1 / 4
//   6  u32 shared-folder id, bool source side, bool delete content     delete   0 / 1 / 4
//   7  u32 shared-folder id, bool swap, u32 src stream, path src path  update   0 / 1 / 4
//   8  u32 stream id                              may modify: 0 yes, 4 no, 1 no such stream

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "serverobjects/CEnumBase.h"
#include "serverobjects/components/CComponentChecker.h"
#include "serverobjects/components/TComponent.h"
#include "vcm/CArray.h"

namespace KORVAN::VDB {
class CTransaction;
struct TStreamComponentRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;
struct TMergePathChangeEntry;

namespace ComponentRequest {
inline constexpr std::uint16_t kCreate = 5;
inline constexpr std::uint16_t kDelete = 6;
inline constexpr std::uint16_t kUpdate = 7;
inline constexpr std::uint16_t kCanModify = 8;
}  // namespace ComponentRequest

namespace ComponentQuery {
inline constexpr std::uint16_t kStream = 5;
inline constexpr std::uint16_t kComponent = 8;
inline constexpr std::uint16_t kSide = 9;
inline constexpr std::uint16_t kPath = 10;
}  // namespace ComponentQuery

// The message that carries the query failure text.
inline constexpr std::uint16_t kComponentQueryFailedMessage = 200;
inline constexpr const char kQueryFailedText[] =
    "Failed to get all shared folders. Please consult the event log.";

class CComponentEnum : public CEnumBase<VRO::TComponent> {
 public:
  // Registers the target with the connection and announces it.
  CComponentEnum(VSM::CConnection* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Requests 5 to 8. Each change runs in a transaction of its own, committed only on success;
  // every failure is reported as an event, and no exception leaves them.
  std::uint8_t CreateSharedFolder(std::uint32_t dstStreamId, const VCM::CFilePath& dstPath,
                                  std::uint32_t srcStreamId, const VCM::CFilePath& srcPath);
  std::uint8_t DeleteSharedFolder(std::uint32_t id, bool sourceSide, bool deleteContent);
  std::uint8_t UpdateSharedFolder(std::uint32_t id, bool swap, std::uint32_t srcStreamId,
                                  const VCM::CFilePath& srcPath);
  std::uint8_t CanModifySharedFolders(std::uint32_t streamId);

  // The lists; each sends one message 0 per component and answers the query status.
  std::uint8_t ListAll();
  std::uint8_t ListForStream(std::uint32_t streamId);
  std::uint8_t ListForComponent(std::uint32_t id, bool sourceSide);
  std::uint8_t ListLinkedLocations(const VCM::CFilePath& path, std::uint32_t streamId);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  void ReadItem(VCM::CBuffer& request, VRO::TComponent& component) override;
  void WriteItem(VCM::CBuffer& message, const VRO::TComponent& component) override;

 private:
  // Places mirrored from one folder, by key "<stream>-<path text>" in ordinal order.
  using TLocations = std::map<std::string, std::pair<std::uint32_t, VCM::CFilePath>>;
  // Adds the location and, through the shared folders that contain it, every place it is
  // mirrored to. At most kMaxLinkVisits + 1 locations are visited in one walk.
  void CollectLinkedLocations(const VCM::CFilePath& path, std::uint32_t streamId,
                              TLocations& locations, std::uint32_t& visits);
  // Whether the user sees both places of the shared folder; the lists send no other.
  bool MaySee(const VRO::TComponent& component);
  // Copies the record's source folder into its destination in one changeset (the proxy is gone
  // on return); on success the record's CopyRefNo item names that change.
  bool CopySourceIn(VDB::TStreamComponentRecord& record, VDB::CTransaction& transaction,
                    CArray<TMergePathChangeEntry>& mergePathChanges);
  // After the commit: the merge-path changes recorded and the event naming the destination.
  void ReportDone(VSM::TEventRow row, const VDB::TStreamComponentRecord& record,
                  const CArray<TMergePathChangeEntry>& mergePathChanges);
  // Sends the failure text the first time only.
  void SendFailureText();

  CReposView& m_view;
  CComponentChecker m_checker;
  bool m_failureSent = false;
  VCM::CBuffer m_item;
};

}  // namespace KORVAN::VSO
