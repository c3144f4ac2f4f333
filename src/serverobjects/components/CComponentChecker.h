#pragma once
// CComponentChecker: the tests that guard the creation of a shared folder (and its re-basing):
// one shared folder per destination folder, no chain of shared folders that leads from the
// source folder back to the destination folder, and the stream rights of both sides.
//
// CheckCreate answers 0 allowed, 1 failed (an event names the cause), 4 refused for a missing
// right. Nothing is written. The rights are judged first: whether a shared folder is there, or
// would close a chain, is told only to a user who may create one there.
//
// A shared folder names two places, and every request on one needs them in sight: the stream
// (Access::kSeeStream) and the read right at the folder (its list, or the one it would inherit
// where it is not there yet), on both sides. A request that makes the server write into the
// destination (a creation, a re-basing) needs the right to add a file there as well; removing
// one needs the sight of both and the stream right on the side it is removed from. A refusal
// for a place the user may not see names the shared folder by its id alone.

#include <cstdint>
#include <string>

#include "server/EventRow.h"
#include "serverobjects/components/TComponent.h"

namespace KORVAN::VDB {
class CTransaction;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

class CReposView;

// Chains of shared folders followed by IsLinkedTo before they count as linked.
inline constexpr std::uint32_t kMaxLinkVisits = 250;

class CComponentChecker {
 public:
  explicit CComponentChecker(CReposView& view) : m_view(view) {}

  // 0 allowed, 1 failed, 4 refused; every failure reports its event. An exception is reported
  // (E0273) and answers 1.
  std::uint8_t CheckCreate(std::uint32_t dstStreamId, const VCM::CFilePath& dstPath,
                           std::uint32_t srcStreamId, const VCM::CFilePath& srcPath);

  // Whether a shared folder of the stream has its destination at the path (components compared
  // without regard to case).
  bool ExistsAtDestination(std::uint32_t streamId, const VCM::CFilePath& path,
                           VDB::CTransaction* transaction = nullptr);

  // Whether the destination folder (streamId, path) is reached from the component's second
  // side through shared folders at or below the folders on the way. `visits` is shared by the
  // whole walk and never goes down: past kMaxLinkVisits visits the answer is "linked", so that
  // a cycle among other shared folders ends.
  bool IsLinkedTo(const VRO::TComponent& component, std::uint32_t streamId,
                  const VCM::CFilePath& path, std::uint32_t& visits,
                  VDB::CTransaction* transaction = nullptr);

  // Reports the event with the folder's path in Windows form and the stream's name (read in
  // the transaction when one is given) as its two texts.
  void ReportFolder(VSM::TEventRow row, const VCM::CFilePath& path, std::uint32_t streamId,
                    VDB::CTransaction* transaction = nullptr);

  // The stream's Name; "Unknown" when there is no such stream.
  std::string StreamName(std::uint32_t streamId, VDB::CTransaction* transaction = nullptr);

  // Whether the user sees the stream and may read at the folder of the path (with `write`, also
  // add a file there).
  bool MaySeePlace(std::uint32_t streamId, const VCM::CFilePath& path, bool write = false);

  // The access rights of the session's user on the stream's effective stream-level list, read
  // in the transaction when one is given.
  std::uint32_t StreamRights(const VDB::TStreamRecord& stream,
                             VDB::CTransaction* transaction = nullptr);

 private:
  CReposView& m_view;
};

}  // namespace KORVAN::VSO
