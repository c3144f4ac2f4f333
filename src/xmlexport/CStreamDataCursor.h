#pragma once
// CStreamDataCursor: one open level of the project tree an export writes. It walks the children
// of one project item (versions, features, project folders) in Priority order and the history
// of one item, so that the writer can stop after each element and resume at the next step.
//
// A cursor is active from its creation; handing out the export's selected feature or project
// folder (option 106) in place of the children deactivates it, which empties every later list
// of the level.

#include <cstdint>

#include "vdb/CIterator.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSX {

class CContext;

class CStreamDataCursor {
 public:
  CStreamDataCursor(CContext& context, std::uint32_t parentId);

  std::uint32_t GetParentId() const { return m_parentId; }

  // The item has the type; a type-2 item also has (or has not) a stream of its own; its State
  // is 0 unless inactive items are exported; and the user the export is made for may see it.
  bool IsIncluded(const VDB::TStreamDataRecord& item, std::uint8_t type, bool hasStream) const;
  // The first (next) child of the parent that IsIncluded accepts.
  bool GetFirst(std::uint8_t type, bool hasStream, VDB::TStreamDataRecord& item);
  bool GetNext(std::uint8_t type, bool hasStream, VDB::TStreamDataRecord& item);
  // Features (type 2 with a stream) and project folders (type 2 without), flag 0x800000. A
  // pending selected item of the right kind is given alone, whatever its parent.
  bool GetFirstFeature(VDB::TStreamDataRecord& item);
  bool GetFirstProjectFolder(VDB::TStreamDataRecord& item);
  // The history of an item in entry order, the entries the user may see; flag 0x2000000 unless
  // forced.
  bool GetFirstHistory(std::uint32_t itemId, bool forced, VDB::TStreamDataHistoryRecord& entry);
  bool GetNextHistory(VDB::TStreamDataHistoryRecord& entry);

 private:
  bool Walk(bool found, std::uint8_t type, bool hasStream, VDB::TStreamDataRecord& item);
  // The next entry the user may see, from `found` on.
  bool NextHistory(bool found, VDB::TStreamDataHistoryRecord& entry);
  bool GetFirstOfKind(bool hasStream, VDB::TStreamDataRecord& item);

  CContext& m_context;
  std::uint32_t m_parentId;
  VDB::CIterator m_children;  // index 1 (ParentID, Priority)
  std::uint32_t m_historyItemId = 0;
  VDB::CIterator m_history;  // index 1 (StreamDataID, ID)
  bool m_active = true;
};

}  // namespace KORVAN::VSX
