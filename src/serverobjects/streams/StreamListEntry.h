#pragma once
// TStreamListEntry: one stream as the stream list target sends it (message 1 of the list), and
// its encoder. The fields that follow the four access lists grow with the client's protocol
// version; a gate "from v" means the client's version is at least v.
//
// Message 1 body (integers big-endian; text = u16 byte count + UTF-8; array = u32 count + u32
// values; access list = u32 n + n pairs, see AccessList.h; path = u16 byte count + the
// serialised components, see vcm/CFilePath.h):
//
//   FIELD                SIZE  DESCRIPTION
//   ID                     4   stream id
//   ParentID               4   the stream folder holding it, 0 at the top level
//   Name                 2+n   text
//   Description          2+n   text
//   RootFolderID           4   0 for a stream folder
//   IsFolder               1   1 for a stream folder
//   root-folder list     4+8n  the stream's own entry (ID, RootFolderID) as stored
//   parent root list     4+8n  the effective root-folder list of the parent
//   stream-level list    4+8n  the stream's own entry (ID, 0xFFFFFFFF) as stored
//   parent stream list   4+8n  the effective stream-level list of the parent
//   -- from 2004.4
//   BaseStreams          4+4n  array
//   ChildStreams         4+4n  array
//   -- from 2006.1
//   parent change          4   LastParentRefNo, or BaseChangeRefNo when that is 0
//   (reserved)             4   0
//   lock user              4   stream property 4, 0 when absent
//   -- from 2008.4
//   merge-path options     4   stream property 6, 1 when absent
//   -- from 2011.1
//   merge pending          1   1 when a merge-path change into the stream is pending
//   project path         2+n   path of the stream's project item, top item first
//   StreamDataID           4   the stream's project item, 0 when none
//   LastChangeRefNo        4

#include <cstdint>

#include "serverobjects/view/AccessList.h"
#include "vcm/CFilePath.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VCM {
class CBuffer;
}
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

// Stream property 6: the stream's merge-path options (u32, 1 when absent).
inline constexpr std::uint16_t kStreamPropMergePathOptions = 6;

struct TStreamListEntry {
  VDB::TStreamRecord Stream;
  TAccessList RootFolder;
  TAccessList ParentRootFolder;
  TAccessList StreamLevel;
  TAccessList ParentStreamLevel;
  std::uint32_t StreamDataID = 0;
  std::uint32_t MergePathChangeID = 0;
  VCM::CFilePath ProjectPath;
};

// Appends the entry's fields for the connection's client version.
void WriteStreamListEntry(VCM::CBuffer& message, const TStreamListEntry& entry,
                          const VSM::CConnection& connection);

}  // namespace KORVAN::VSO
