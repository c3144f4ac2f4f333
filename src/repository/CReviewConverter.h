#pragma once
// CReviewConverter: brings the reviews and workspace change items of a database written by an
// older server into the current layout, inside the repository transaction.
//
//   old layout                                      current layout
//   "prechange"  a review                           "workspace_change"  a workspace change
//                                                   named "ReviewConvert/<n>"
//   "precitems"  its items, key (ChangeID, Item)    "workspace_changeitem2", key (WSChange, Item)
//   "precdata"   item data at (ChangeID, Item, 1)   "shelvefiledata"  item data at (item ID, 0, 0)
//   "workspace_changeitem"  items of workspace      "workspace_changeitem2"
//                changes, data in "shelvefiledata" at (old item ID, 0, 0)
//
// Item data moves unchanged, in blocks of 512 bytes: "precdata" holds it compressed and is
// read inflated (mode 66); "shelvefiledata" is read and written raw (mode 192). A moved source
// entry is deleted.
//
// "workspace_changeitem2" numbers its IDs from 1 like the old item table, so an old item's new
// ID is usually its old one. Source and destination are then one entry, and the data stays
// where it is: copying an entry onto itself and deleting the source would lose it. Otherwise
// no item data may be lost or overwritten:
//   - a missing source entry: nothing to move, the item converts;
//   - a destination entry that already holds data, or that cannot be written: the conversion
//     fails;
//   - an error part-way through a copy: the exception passes to the caller.
// A failed conversion drops nothing; the caller rolls the whole transaction back, so the old
// tables and data stay as they were and the next start tries again. When every review
// converted, "workspace_changeitem", "prechange" and "precitems" are dropped ("precdata" stays,
// emptied of what moved).

#include <cstdint>
#include <memory>

namespace KORVAN::VDB {

class CBinaryTable;
class CDatabase;
class CTransaction;
struct TPreChangeItemRecord;
struct TPreChangeRecord;
struct TWSChangeItemRecordOld;
struct TWSChangeRecord;

class CReviewConverter {
 public:
  // The repository transaction and database. Opens nothing.
  CReviewConverter(CTransaction& transaction, CDatabase& database);
  CReviewConverter(const CReviewConverter&) = delete;
  CReviewConverter& operator=(const CReviewConverter&) = delete;
  ~CReviewConverter();

  // Converts every old item and every review; true when all converted (the old tables are then
  // dropped), false at the first that could not (nothing dropped). Exceptions pass through.
  bool Run();

 private:
  struct CTables;

  // The old item as item `running` (counted over all old items from 1).
  bool ConvertOldItem(const TWSChangeItemRecordOld& old, std::uint32_t running);
  // The review as workspace change "ReviewConvert/<running>", with its items.
  bool ConvertPreChange(const TPreChangeRecord& review, std::uint32_t running);
  bool ConvertPreChangeItems(const TPreChangeRecord& review, const TWSChangeRecord& change);
  bool ConvertPreChangeItem(const TPreChangeRecord& review, const TWSChangeRecord& change,
                            const TPreChangeItemRecord& item, std::uint32_t running);
  // Moves the data of a source entry to the "shelvefiledata" entry (destination, 0, 0) by the
  // rules above; false when it could not be moved.
  bool MoveItemData(CBinaryTable& source, std::uint32_t sourceId, std::uint32_t sourceStream,
                    std::uint32_t sourceRevision, std::uint16_t sourceMode,
                    std::uint32_t destination);

  CTransaction& m_transaction;
  CDatabase& m_database;
  std::unique_ptr<CTables> m_tables;  // while Run runs
};

}  // namespace KORVAN::VDB
