/*
 * Converts stored reviews and old-format shelved items into the current change tables, inside one
 * transaction supplied by the caller. Run opens the tables, walks the old items and then the
 * reviews, and drops the three source tables once both walks succeed. Each review becomes a change
 * record whose new ID is then written to its issues and its items. Binary data follows its item
 * into the "shelvefiledata" store under the new item's ID. A false from any step ends the walk and
 * becomes Run's result, while a required table that cannot be opened raises an exception.
 */
#include "repository/CReviewConverter.h"

#include <cstdio>
#include <memory>
#include <string>

#include "repository/PropertyValues.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/StreamFlags.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {

namespace {

namespace Flag = VFH::StreamFlag;
constexpr VFH::StreamFlags kModeItemData = Flag::kRawAccess | Flag::kDeltaMode;     // 192
constexpr VFH::StreamFlags kModeCompressedItem = Flag::kRawAccess | Flag::kCompressed;  // 66
// Pins the numeric values, so a change to the flag constants stops the build instead of silently
// altering how stored data is read and written.
static_assert(kModeItemData == 192 && kModeCompressedItem == 66);

constexpr std::uint32_t kCopyBlock = 512;

constexpr const char* kTableNotOpened = "the table cannot be opened";

// Item types whose items carry data: file add (old items only), file edit, file delete.
constexpr std::uint16_t kTypeFileAdd = 0;
constexpr std::uint16_t kTypeFileEdit = 1;
constexpr std::uint16_t kTypeFileDelete = 3;

// Properties of a pre-change item.
constexpr std::uint16_t kPropItemReinstate = 0;      // one byte
constexpr std::uint16_t kPropItemIntegratedRev = 1;  // u32
constexpr std::uint16_t kPropItemFwdDelta = 6;       // one byte; absent: a forward delta

// Lock flags of a converted review item: keep the lock (0x08), part of the shelveset (0x10).
constexpr std::uint32_t kReviewItemLockFlags = 0x18;
// Flag word of a converted review: a shelveset.
constexpr std::uint32_t kShelvesetFlags = 1;
// The precdata entry of a pre-change item is revision 1 of (change, item).
constexpr std::uint32_t kPreChangeDataRevision = 1;

using VSM::GetUInt32Or0;
using VSM::HasByteFlag;

// The clientidentity record of "user@host", when there is one with exactly those names.
bool FindClientIdentity(CIterator& identities, const std::string& client,
                        VCM::TIdentity& identity) {
  // The split is at the first '@': "ann@host" gives "ann" and "host", while "a@b@c" gives "a" and
  // "b@c". Without an '@' the function fails and leaves identity untouched.
  const std::string::size_type at = client.find('@');
  if (at == std::string::npos) return false;
  TClientIdentityRecord record;
  record.UserName = client.substr(0, at);
  record.HostName = client.substr(at + 1);
  // The lookup fills the same record it takes its key from, so the requested names are kept aside
  // for the exact comparison.
  const std::string userName = record.UserName;
  const std::string hostName = record.HostName;
  // The index may compare without regard to case; the names must match exactly.
  if (!identities.GetEqual(record) || record.UserName != userName || record.HostName != hostName)
    return false;
  identity = record.Identity;
  return true;
}

// Converts the records of the table in primary order, each with its running number from 1;
// false at the first that does not convert.
template <typename Record, typename Convert>
bool ConvertEach(CTable& table, CTransaction& transaction, const Convert& convert) {
  CIterator iterator(&table, 0, &transaction);
  Record record;
  std::uint32_t running = 0;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
    if (!convert(record, ++running)) return false;
  return true;
}

}  // namespace

// The tables of one Run, which creates them at its start and releases them at its end. The Convert
// methods and MoveItemData reach them through m_tables, so they work only while Run is active.
struct CReviewConverter::CTables {
  explicit CTables(CDatabase& database)
      : Changes(database),
        Items(database),
        OldItems(database),
        Reviews(database),
        ReviewItems(database),
        Identities(database),
        Issues(database),
        ReviewData(database),
        ItemData(database) {}

  CWSChangeTable Changes;
  CWSChangeItemTable Items;
  CWSChangeItemTableOld OldItems;
  CPreChangeTable Reviews;
  CPreChangeItemTable ReviewItems;
  CClientIdentityTable Identities;
  CIssueTable Issues;
  CBinaryTable ReviewData;  // "precdata"
  CBinaryTable ItemData;    // "shelvefiledata"
};

CReviewConverter::CReviewConverter(CTransaction& transaction, CDatabase& database)
    : m_transaction(transaction), m_database(database) {}

// Defaulted here, where CTables is a complete type, because the owning pointer must be able to
// delete it.
CReviewConverter::~CReviewConverter() = default;

bool CReviewConverter::Run() {
  m_tables = std::make_unique<CTables>(m_database);
  CTables& t = *m_tables;
  // These seven are required: the first that does not open ends the conversion with an exception
  // naming it, before any record is touched.
  CTable* const tables[] = {&t.Changes,     &t.OldItems,   &t.Items, &t.Reviews,
                            &t.ReviewItems, &t.Identities, &t.Issues};
  for (CTable* table : tables)
    if (!table->Open({}, &m_transaction))
      throw EDatabaseError(std::string(table->GetDescriptor().Name), kTableNotOpened);
  // A store that cannot be opened stays closed: it holds no data to move.
  const std::pair<CBinaryTable*, const char*> stores[] = {{&t.ReviewData, "precdata"},
                                                          {&t.ItemData, "shelvefiledata"}};
  // The two data stores are optional at this point. MoveItemData checks IsOpen later: a closed
  // source counts as nothing to move, but a closed target fails once there is data to store.
  for (const auto& [store, name] : stores) {
    try {
      store->Open(name, &m_transaction);
    } catch (const EDatabaseError&) {
      // A failed open leaves no peer behind.
    }
  }

  // Old items go first. Their data lies in the same store that review items are written to, so the
  // old entries are moved to their new IDs before review data claims entries there. The && skips
  // the reviews if an old item fails.
  const bool converted =
      ConvertEach<TWSChangeItemRecordOld>(
          t.OldItems, m_transaction,
          [this](const TWSChangeItemRecordOld& old, std::uint32_t running) {
            return ConvertOldItem(old, running);
          }) &&
      ConvertEach<TPreChangeRecord>(t.Reviews, m_transaction,
                                    [this](const TPreChangeRecord& review, std::uint32_t running) {
                                      return ConvertPreChange(review, running);
                                    });
  // The sources are dropped only after everything converted. On failure they stay, and records
  // added so far remain in the transaction; Run neither commits nor rolls back.
  if (converted) {
    CTable* const dropped[] = {&t.OldItems, &t.Reviews, &t.ReviewItems};
    for (CTable* table : dropped) {
      // The drop goes through the table's peer, so it has to come before Close.
      table->GetPeer()->Drop(&m_transaction);
      table->Close();
    }
  }
  m_tables.reset();
  return converted;
}

// The item number is the running count over the whole old table and does not restart per change:
// two changes with 2 and 3 items get numbers 1 to 5.
bool CReviewConverter::ConvertOldItem(const TWSChangeItemRecordOld& old, std::uint32_t running) {
  TWSChangeItemRecord item;
  item.WSChange = old.WSChange;
  item.Item = running;
  item.Type = old.Type;
  item.LockFlags = old.LockFlags;
  item.Stream = old.Stream;
  item.File = old.File;
  item.Folder = old.Folder;
  item.Path = old.Path;
  item.RenamePath = old.RenamePath;
  item.MIME = old.MIME;
  // Three values that were entries in the old property list become fields of their own; a missing
  // number is stored as 0.
  item.IsFwdDelta = HasByteFlag(old.Props, WSChangeItemOldProperty::kIsFwdDelta) ? 1 : 0;
  item.IntegratedRev = GetUInt32Or0(old.Props, WSChangeItemOldProperty::kIntegratedRev);
  item.LatestIntegratedRev = GetUInt32Or0(old.Props, WSChangeItemOldProperty::kLatestIntegratedRev);
  CIterator items(&m_tables->Items, 0, &m_transaction);
  items.Add(item);
  if (old.Type != kTypeFileAdd && old.Type != kTypeFileEdit && old.Type != kTypeFileDelete)
    return true;
  // Source and target are the same store here, and just the key changes: with old.ID 7 and a new
  // ID of 12, entry (7, 0, 0) becomes (12, 0, 0). The new ID is read after Add.
  return MoveItemData(m_tables->ItemData, old.ID, 0, 0, kModeItemData, item.ID);
}

// Builds and adds the change first, because both the issues and the items need its ID.
bool CReviewConverter::ConvertPreChange(const TPreChangeRecord& review, std::uint32_t running) {
  TWSChangeRecord change;
  change.StreamID = review.StreamID;
  change.Timestamp = review.Timestamp;
  change.Description = review.Description;
  char name[32];
  // The third review is named "ReviewConvert/3". The longest result is 14 characters plus 10
  // digits and the terminator, 25 bytes, which fits the buffer.
  std::snprintf(name, sizeof name, "ReviewConvert/%u", running);
  change.Change = name;
  change.Workspace = review.GetIdentityProp5();
  {
    CIterator identities(&m_tables->Identities, CClientIdentityTable::kIndexHostUser,
                         &m_transaction);
    // The result is ignored on purpose of the flow: a review whose client matches no identity is
    // still converted, with change.Client left at its initial value.
    FindClientIdentity(identities, review.Client, change.Client);
  }

  VCM::CPropertyList& props = change.Props;
  props.SetUInt32(WSChangeProperty::kConvertedFromChange, review.ID);
  props.SetString(WSChangeProperty::kDescription, review.Description);
  change.SetFlags(kShelvesetFlags);
  change.SetReviewState(kReviewAwaiting);
  change.SetClientID(review.ClientID);
  change.SetMappingID(review.MappingID);
  props.SetPathProperty(review.RootPath.ToWindowsString());
  props.SetString(WSChangeProperty::kActionDescription, review.GetStringProp2());
  props.SetString(WSChangeProperty::kReviewIssueRef, review.GetStringProp3());
  // Property ids end at 0xFFFF.
  for (std::int32_t i = 0;
       i < review.AssocIssues.GetCount() && WSChangeProperty::kFirstIssue + i <= 0xFFFF; ++i)
    props.SetUInt32(static_cast<std::uint16_t>(WSChangeProperty::kFirstIssue + i),
                    review.AssocIssues[i]);
  // Copies consecutive ids and stops at the first one absent, so values beyond a gap are not
  // carried over. The counter is 32 bits wide because a 16-bit one would wrap after 0xFFFF and
  // never end the loop.
  for (std::uint32_t id = WSChangeProperty::kFirstConvertedValue; id <= 0xFFFF; ++id) {
    std::uint32_t value = 0;
    if (!review.Props.GetUInt32(static_cast<std::uint16_t>(id), value)) break;
    props.SetUInt32(static_cast<std::uint16_t>(id), value);
  }
  {
    CIterator changes(&m_tables->Changes, 0, &m_transaction);
    changes.Add(change);
  }

  // Each associated issue points back at its review.
  {
    CIterator issues(&m_tables->Issues, CIssueTable::kIndexID, &m_transaction);
    for (std::int32_t i = 0; i < review.AssocIssues.GetCount(); ++i) {
      TIssueRecord issue;
      issue.ID = review.AssocIssues[i];
      // An issue that no longer exists is skipped and does not fail the conversion.
      if (!issues.GetEqual(issue, true)) continue;
      issue.SetReviewChange(change.ID);
      issues.Update(issue);
    }
  }
  return ConvertPreChangeItems(review, change);
}

bool CReviewConverter::ConvertPreChangeItems(const TPreChangeRecord& review,
                                             const TWSChangeRecord& change) {
  CIterator items(&m_tables->ReviewItems, CPreChangeItemTable::kIndexChangeItem, &m_transaction);
  TPreChangeItemRecord item;
  item.ChangeID = review.ID;
  // The filter restricts the walk to keys starting with this review's ID; the check inside the
  // loop ends it at a record of any other review.
  items.SetKeyFilter(item, 1, KeyFilterMode::Prefix);
  // Numbering restarts at 1 for each review and closes gaps: items 2, 5 and 9 become 1, 2 and 3.
  std::uint32_t running = 0;
  for (bool found = items.GetFirst(item); found; found = items.GetNext(item)) {
    if (item.ChangeID != review.ID) break;
    if (!ConvertPreChangeItem(review, change, item, ++running)) return false;
  }
  return true;
}

bool CReviewConverter::ConvertPreChangeItem(const TPreChangeRecord& review,
                                            const TWSChangeRecord& change,
                                            const TPreChangeItemRecord& item,
                                            std::uint32_t running) {
  // A file add moves no data here, unlike in ConvertOldItem.
  const bool carriesData = item.Type == kTypeFileEdit || item.Type == kTypeFileDelete;
  TWSChangeItemRecord converted;
  converted.WSChange = change.ID;
  converted.Item = running;
  converted.Type = item.Type;
  converted.LockFlags = kReviewItemLockFlags;
  converted.Stream = review.StreamID;
  converted.File = item.FileID;
  converted.Folder = item.FolderID;
  converted.Path = item.Path;
  converted.RenamePath = item.RenamePath;
  converted.MIME = item.MIMEType;
  if (carriesData) {
    std::uint8_t fwdDelta = 1;
    // The default is set again on failure, so the result does not depend on what a failed read
    // leaves in the variable. Any nonzero byte is stored as 1.
    if (!item.Props.GetProperty(kPropItemFwdDelta, &fwdDelta, 1)) fwdDelta = 1;
    converted.IsFwdDelta = fwdDelta != 0 ? 1 : 0;
  }
  converted.IntegratedRev = GetUInt32Or0(item.Props, kPropItemIntegratedRev);
  // The source holds a single integrated revision, so it fills both fields.
  converted.LatestIntegratedRev = converted.IntegratedRev;
  converted.IsReinstate = HasByteFlag(item.Props, kPropItemReinstate) ? 1 : 0;
  converted.Options = item.Options;
  converted.Integrations = item.PartialIntegs;
  converted.Timestamp = item.Timestamp;
  converted.RevHash = item.RevHash;
  converted.IsCompressed = 1;
  {
    CIterator items(&m_tables->Items, 0, &m_transaction);
    items.Add(converted);
  }
  if (!carriesData) return true;
  // The source key uses the item's original number, not the running one: item 5 of review 40 is
  // read from (40, 5, 1) and stored under (converted.ID, 0, 0).
  return MoveItemData(m_tables->ReviewData, item.ChangeID, item.Item, kPreChangeDataRevision,
                      kModeCompressedItem, converted.ID);
}

// Copies one entry to (destination, 0, 0) of the item store, then deletes the source revision.
// True also covers the cases with nothing to move; false stops the whole conversion.
bool CReviewConverter::MoveItemData(CBinaryTable& source, std::uint32_t sourceId,
                                    std::uint32_t sourceStream, std::uint32_t sourceRevision,
                                    std::uint16_t sourceMode, std::uint32_t destination) {
  CBinaryTable& target = m_tables->ItemData;
  // The same entry: the data is where it belongs already.
  if (&source == &target && sourceId == destination && sourceStream == 0 && sourceRevision == 0)
    return true;
  if (!source.IsOpen()) return true;
  CBinReadPeer* readPeer =
      source.GetPeer()->CreateBinReadPeer(&m_transaction, sourceId, sourceStream, sourceRevision);
  if (readPeer == nullptr) return true;  // no data to move
  VFH::CDBReadStream read;
  read.Open(std::unique_ptr<CBinReadPeer>(readPeer), sourceMode);

  // Checked only now that data is known to exist, so a closed target does no harm to items without
  // any.
  if (!target.IsOpen()) return false;
  std::unique_ptr<CBinWritePeer> writePeer(
      target.GetPeer()->CreateBinWritePeer(&m_transaction, destination, 0, 0));
  // Data under the destination belongs to another item: it is never overwritten.
  if (writePeer == nullptr || writePeer->Exists()) return false;
  VFH::CDBWriteStream write;
  write.Open(std::move(writePeer), kModeItemData);
  std::uint8_t block[kCopyBlock];
  // Copies until a read returns 0: with full reads, 1300 bytes go over as 512, 512 and 276.
  for (std::uint32_t n; (n = read.Read(block, kCopyBlock)) > 0;) write.Write(block, n);
  // Both streams are closed before the source revision is deleted below.
  write.Close();
  read.Close();

  std::unique_ptr<CBinWritePeer> abandoned(
      source.GetPeer()->CreateBinWritePeer(&m_transaction, sourceId, sourceStream, sourceRevision));
  if (abandoned == nullptr) return false;
  // Removing the source completes the move and frees its key, which matters within the item store,
  // where a leftover entry would make the Exists check fail for a later item given that ID.
  abandoned->DeleteRevision();
  return true;
}

}  // namespace KORVAN::VDB
