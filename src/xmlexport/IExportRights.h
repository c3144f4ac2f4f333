#pragma once
// IExportRights: what the user an export is made for may see. The export leaves out the rest:
// the streams he may not see (and with them their changes, which no exported stream then
// refers to), the change items he may not read (and the references of revisions to them), the
// description of a change that has items and none he may read, the project items he may not
// see (with what the export writes inside them) and the entries of item history he may not
// see. An export made without one
// (the exporter's, a test's) writes everything. The export target of the server objects gives
// the session user's rights; this layer only asks.

#include <cstdint>

namespace KORVAN::VDB {
struct TChangeItemRecord;
struct TChangeRecord;
struct TStreamDataHistoryRecord;
struct TStreamDataRecord;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSX {

class IExportRights {
 public:
  virtual ~IExportRights() = default;
  virtual bool MaySeeStream(const VDB::TStreamRecord& stream) = 0;
  // An item of a change of the stream: its path, and its new path after a rename.
  virtual bool MayReadChangeItem(std::uint32_t streamId, const VDB::TChangeItemRecord& item) = 0;
  // Whether the change's description may be written: it has no items, or one he may read.
  virtual bool MayReadChangeText(const VDB::TChangeRecord& change) = 0;
  // A project item as stored, and an entry of an item's history.
  virtual bool MaySeeItem(const VDB::TStreamDataRecord& item) = 0;
  virtual bool MaySeeItemEntry(const VDB::TStreamDataHistoryRecord& entry) = 0;
};

}  // namespace KORVAN::VSX
