// The encoder of one stream of the stream list.

#include "serverobjects/streams/StreamListEntry.h"

#include "server/CConnection.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO {

namespace {

// The client versions (major, minor) from which each group of fields is sent.
struct TVersionGate {
  std::uint16_t Major;
  std::uint8_t Minor;
};
// The gates rise in version order, and the encoder relies on it: it stops at the first gate the
// client misses, so a group with a lower gate placed after a higher one would never reach clients
// between the two.
constexpr TVersionGate kStreamTreeArrays{2004, 4};
constexpr TVersionGate kChangeAndLock{2006, 1};
constexpr TVersionGate kMergePathOptions{2008, 4};
constexpr TVersionGate kProjectItem{2011, 1};

bool From(const VSM::CConnection& connection, TVersionGate gate) {
  return connection.ClientVersionAtLeast(gate.Major, gate.Minor, 0);
}

}  // namespace

// Fields are written strictly in wire order, with no tags or skip markers. A 2007.2 client, for
// example, passes the 2004.4 and 2006.1 gates and misses 2008.4, so its entry ends after the lock
// user.
void WriteStreamListEntry(VCM::CBuffer& message, const TStreamListEntry& entry,
                          const VSM::CConnection& connection) {
  const VDB::TStreamRecord& stream = entry.Stream;
  message.WriteUInt32(stream.ID);
  message.WriteUInt32(stream.ParentID);
  message.WriteString(stream.Name);
  message.WriteString(stream.Description);
  message.WriteUInt32(stream.RootFolderID);
  message.WriteUInt8(stream.IsFolder);
  WriteAccessList(message, entry.RootFolder);
  WriteAccessList(message, entry.ParentRootFolder);
  WriteAccessList(message, entry.StreamLevel);
  WriteAccessList(message, entry.ParentStreamLevel);
  if (!From(connection, kStreamTreeArrays)) return;
  message.WriteUInt32Array(stream.BaseStreams);
  message.WriteUInt32Array(stream.ChildStreams);
  if (!From(connection, kChangeAndLock)) return;
  message.WriteUInt32(stream.LastParentRefNo != 0 ? stream.LastParentRefNo
                                                  : stream.BaseChangeRefNo);
  // Fills the reserved slot; without it the client would read the lock user four bytes early.
  message.WriteUInt32(0);
  message.WriteUInt32(stream.GetLockUserID());
  if (!From(connection, kMergePathOptions)) return;
  std::uint32_t options = 0;
  // The lookup's result decides, not the value: a stored 0 goes out as 0, and 1 stands in only
  // when the lookup fails.
  message.WriteUInt32(stream.Props.GetUInt32(kStreamPropMergePathOptions, options) ? options : 1);
  if (!From(connection, kProjectItem)) return;
  // Only whether an id is set is sent, not the id itself.
  message.WriteUInt8(entry.MergePathChangeID != 0 ? 1 : 0);
  message.WriteFilePath(entry.ProjectPath);
  message.WriteUInt32(entry.StreamDataID);
  message.WriteUInt32(stream.LastChangeRefNo);
}

}  // namespace KORVAN::VSO
