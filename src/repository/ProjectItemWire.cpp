// The wire forms of the project item values at each client format level. The byte tables are
// in ProjectItemValues.h.

#include "repository/ProjectItemValues.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VRO {

namespace {

// Levels at which fields appear or go.
constexpr std::uint32_t kLevelWithPadding = 2;  // below it a zero byte precedes State
constexpr std::uint32_t kLevelWithDetails = 1;  // UserName, Date, Number, the folder ids
constexpr std::uint32_t kLevelWithExtraText = 4;
constexpr std::uint32_t kLevelWithLinks = 3;  // history: LinkedItemID, StreamItemID

// Bytes of the history's level-1 filler before ChangeFlags.
constexpr std::int32_t kHistoryFillerSize = 3;

// A read position equal to the length means the message is used up. The answer marks the end of an
// item only if nothing else follows the item in the buffer.
bool BytesRemain(const VCM::CBuffer& buffer) {
  return buffer.GetReadPosition() < buffer.GetLength();
}

}  // namespace

// The order and widths here must match ReadFields exactly, since nothing in the message names or
// delimits a field. Type and State are 32-bit members cut to their low byte.
void TStreamData::Write(VCM::CBuffer& buffer, std::uint32_t level) const {
  buffer.WriteUInt32(ID);
  buffer.WriteUInt32(StreamID);
  buffer.WriteUInt32(CreateFromID);
  buffer.WriteBool(CreateNewStream);
  buffer.WriteUInt32(ParentID);
  buffer.WriteString(Name);
  buffer.WriteString(Description);
  buffer.WriteUInt8(static_cast<std::uint8_t>(Type));
  buffer.WriteUInt32(ProjectID);
  buffer.WriteUInt32(VersionID);
  buffer.WriteBool(IsActive);
  buffer.WriteUInt32(OwnerID);
  buffer.WriteUInt8(Units);
  buffer.WriteUInt8(Priority);
  // Levels 0 and 1 carry this byte. Leaving it out would make their readers take State for the
  // filler and shift every later field by one byte.
  if (level < kLevelWithPadding) buffer.WriteUInt8(0);
  buffer.WriteUInt8(static_cast<std::uint8_t>(State));
  buffer.WriteUInt32(ChangeRef);
  if (level < kLevelWithDetails) return;
  buffer.WriteString(UserName);
  VCM::WriteDateTimeToBuffer(Date, buffer);
  buffer.WriteUInt32(Number);
  buffer.WriteUInt32(VersionFolderStreamID);
  buffer.WriteUInt32(ReleaseFolderStreamID);
  buffer.WriteUInt32(FeatureFolderStreamID);
  buffer.WriteUInt32(TaskFolderStreamID);
  // Written even when empty, as a zero byte count, because a history reader at level 4 expects the
  // field unconditionally.
  if (level >= kLevelWithExtraText) buffer.WriteString(ExtraText);
}

// Passing false lets the item end early, so the item has to be the last thing in the buffer:
// following bytes would be read as folder ids.
void TStreamData::Read(VCM::CBuffer& buffer, std::uint32_t level) {
  ReadFields(buffer, level, false);
}

// Fields go straight into the members, so those the level lacks keep their earlier values. At
// level 0, for example, UserName, Date and Number stay as they were.
void TStreamData::ReadFields(VCM::CBuffer& buffer, std::uint32_t level, bool complete) {
  ID = buffer.ReadUInt32();
  StreamID = buffer.ReadUInt32();
  CreateFromID = buffer.ReadUInt32();
  CreateNewStream = buffer.ReadBool();
  ParentID = buffer.ReadUInt32();
  buffer.ReadString(Name);
  buffer.ReadString(Description);
  // Any byte is accepted; GetStreamDataType later maps values outside the table to the "NONE" row.
  Type = buffer.ReadUInt8();
  ProjectID = buffer.ReadUInt32();
  VersionID = buffer.ReadUInt32();
  IsActive = buffer.ReadBool();
  OwnerID = buffer.ReadUInt32();
  Units = buffer.ReadUInt8();
  Priority = buffer.ReadUInt8();
  if (level < kLevelWithPadding) buffer.ReadUInt8();
  State = buffer.ReadUInt8();
  ChangeRef = buffer.ReadUInt32();
  if (level < kLevelWithDetails) return;
  buffer.ReadString(UserName);
  Date = VCM::ReadDateTimeFromBuffer(buffer);
  Number = buffer.ReadUInt32();
  // Older clients end an item after its number.
  if (!complete && !BytesRemain(buffer)) return;
  // One check covers all four ids: after Number a message has either none of them or all 16 bytes.
  // A partial set runs past the end and throws.
  VersionFolderStreamID = buffer.ReadUInt32();
  ReleaseFolderStreamID = buffer.ReadUInt32();
  FeatureFolderStreamID = buffer.ReadUInt32();
  TaskFolderStreamID = buffer.ReadUInt32();
  if (level >= kLevelWithExtraText && (complete || BytesRemain(buffer)))
    buffer.ReadString(ExtraText);
}

// After the item part come 22 bytes at level 0 (4+4+14), 15 at level 1 (4+4+3+4), 12 at level 2
// and 20 from level 3 on.
void TStreamDataHistory::Write(VCM::CBuffer& buffer, std::uint32_t level) const {
  TStreamData::Write(buffer, level);
  buffer.WriteUInt32(HistoryID);
  buffer.WriteUInt32(UserID);
  if (level < kLevelWithDetails) {
    VCM::WriteDateTimeToBuffer(Date, buffer);
    return;
  }
  // Only level 1 gets here, as level 0 has already returned.
  if (level < kLevelWithPadding)
    for (std::int32_t i = 0; i < kHistoryFillerSize; ++i) buffer.WriteUInt8(0);
  buffer.WriteUInt32(ChangeFlags);
  if (level < kLevelWithLinks) return;
  buffer.WriteUInt32(LinkedItemID);
  buffer.WriteUInt32(StreamItemID);
}

void TStreamDataHistory::Read(VCM::CBuffer& buffer, std::uint32_t level) {
  // HistoryID follows the item part, so leftover bytes say nothing about where the item ends; true
  // makes every field of the level mandatory.
  ReadFields(buffer, level, true);
  HistoryID = buffer.ReadUInt32();
  UserID = buffer.ReadUInt32();
  // Level 0 leaves ChangeFlags and both linked ids untouched.
  if (level < kLevelWithDetails) {
    Date = VCM::ReadDateTimeFromBuffer(buffer);
    return;
  }
  if (level < kLevelWithPadding)
    for (std::int32_t i = 0; i < kHistoryFillerSize; ++i) buffer.ReadUInt8();
  ChangeFlags = buffer.ReadUInt32();
  if (level < kLevelWithLinks) return;
  LinkedItemID = buffer.ReadUInt32();
  StreamItemID = buffer.ReadUInt32();
}

// The lookup changes this entry, not just the message. With StreamID 0 or no matching row,
// StreamItemID goes out with the value it already had.
void TStreamDataHistory::WriteWithStreamItem(VCM::CBuffer& buffer, VDB::CIterator& links,
                                             std::uint32_t level) {
  if (StreamID != 0) {
    VDB::TStreamXRefRecord link;
    link.StreamID = StreamID;
    links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    // The first row in index order wins if the stream has several; comparing StreamID again
    // rejects a row of another stream.
    if (links.GetFirst(link) && link.StreamID == StreamID) StreamItemID = link.StreamDataID;
  }
  // Write is virtual, so a derived entry's own form is sent, with StreamItemID already set.
  Write(buffer, level);
}

// The row takes no level: its layout is the same for every client.
void TStreamDataStats::Write(VCM::CBuffer& buffer) const {
  buffer.WriteUInt32(ID);
  buffer.WriteUInt8(Type);
  buffer.WriteString(Name);
  VCM::WriteDateTimeToBuffer(Date, buffer);
  VCM::WriteDateTimeToBuffer(ItemDate, buffer);
  for (std::uint32_t counter : Counters) buffer.WriteUInt32(counter);
  buffer.WritePropertyList(Props);
}

void TStreamDataStats::Read(VCM::CBuffer& buffer) {
  ID = buffer.ReadUInt32();
  Type = buffer.ReadUInt8();
  buffer.ReadString(Name);
  Date = VCM::ReadDateTimeFromBuffer(buffer);
  ItemDate = VCM::ReadDateTimeFromBuffer(buffer);
  // The number of counters is not sent, so both ends must agree on kCounterCount; a different
  // count would misplace the start of Props.
  for (std::uint32_t& counter : Counters) counter = buffer.ReadUInt32();
  buffer.ReadPropertyList(Props);
}

}  // namespace KORVAN::VRO
