/*
 * Converts entries with a revision, sync level and extra value to and from record bytes. ReadHead
 * must come before ReadTrailer: its result tells whether trailer bytes follow the name, and it
 * clears Extra.
 */
#include "vcm/CDirectoryData2.h"

#include "vcm/Endian.h"

namespace KORVAN::VCM {

std::size_t TDirectoryEntry2::ReadHead(const std::uint8_t* p) {
  Id = Load32BE(p + kIdOffset);
  Revision = Load32BE(p + kRevisionOffset);
  const std::uint32_t level = Load32BE(p + kLevelWordOffset);
  // Without a trailer nothing else sets Extra, so a reused entry would keep its old value.
  Extra = 0;
  if ((level & kHasExtraBit) == 0) {
    SyncLevel = level;
    return 0;
  }
  // A level word of 0x80000005 gives level 5 and a 4-byte trailer; 0x00000005 gives level 5 and
  // none.
  SyncLevel = level & kSyncLevelMask;
  return kTrailerSize;
}

void TDirectoryEntry2::ReadTrailer(const std::uint8_t* p) { Extra = Load32BE(p); }

void TDirectoryEntry2::WriteHead(std::uint8_t* p) const {
  Store32BE(p + kIdOffset, Id);
  Store32BE(p + kRevisionOffset, Revision);
  // Bits above 22 are dropped: level 0x00800001 is written as 0x80000001 and reads back as 1.
  Store32BE(p + kLevelWordOffset, (SyncLevel & kSyncLevelMask) | kHasExtraBit);
}

void TDirectoryEntry2::WriteTrailer(std::uint8_t* p) const {
  Store32BE(p, static_cast<std::uint32_t>(Extra));
}

void CDirectoryData2::Add(std::string_view name, std::uint32_t id, std::uint32_t revision,
                          std::uint32_t syncLevel) {
  TDirectoryEntry2 entry;
  entry.Id = id;
  entry.Revision = revision;
  entry.SyncLevel = syncLevel;
  AddEntry(name, entry);
}

bool CDirectoryData2::GetNext(std::uint32_t& position, std::string& name, std::uint32_t& id,
                              std::uint32_t& revision, std::uint32_t& syncLevel,
                              std::uint64_t& extra) {
  const TDirectoryEntry2* entry = NextEntry(position);
  if (entry == nullptr) return false;
  name.assign(entry->Name.GetView());
  id = entry->Id;
  revision = entry->Revision;
  syncLevel = entry->SyncLevel;
  extra = entry->Extra;
  return true;
}

}  // namespace KORVAN::VCM
