#pragma once
// CStreamDeleter: deletes a stream on behalf of a client, inside the caller's repository
// transaction. A deleted stream keeps its records and history; it is cut loose from the stream
// tree (ParentID 0xFFFFFFFF), renamed to "\pendingdeletion$$<id>" with its former full path as
// its Description, and loses its shared-folder links (both directions) and merge paths. The
// caller commits or rolls back, and empties the repository's stream cache after a commit: the
// deleter leaves the cache alone.

#include <cstdint>

namespace KORVAN::VDB {
class CTransaction;
}

namespace KORVAN::VSO {

class CReposView;

class CStreamDeleter {
 public:
  // The view supplies the repository, the session user whose rights apply, and the event
  // reporting.
  CStreamDeleter(VDB::CTransaction& transaction, CReposView& view);

  // True when the stream was deleted. False after a reported refusal (no such stream: W0334;
  // the user lacks Access::kDeleteStream on the stream's list: W0237) or a database failure
  // (E0192 with its text); the caller then rolls back.
  bool DeleteStream(std::uint32_t streamId);

 private:
  bool DeleteStreamRecords(std::uint32_t streamId);

  VDB::CTransaction& m_transaction;
  CReposView& m_view;
};

}  // namespace KORVAN::VSO
