/*
 * Turns a stored shared-folder record into the two-sided form that clients receive, the flags
 * deciding which side comes first.
 */
#include "serverobjects/components/TComponent.h"

#include "vdb/tables/StreamTables.h"

namespace KORVAN::VRO {

// The result of Assign is dropped here, so whoever constructs a component this way has to ask
// IsValid.
TComponent::TComponent(const VDB::TStreamComponentRecord& record, std::uint32_t flags) {
  Assign(record, flags);
}

bool TComponent::Assign(const VDB::TStreamComponentRecord& record, std::uint32_t flags) {
  ID = record.ID;
  // With source stream 3 and destination stream 8, the flag gives 3 then 8; without it, 8 then 3.
  const bool sourceFirst = (flags & kComponentSourceFirst) != 0;
  FirstStreamID = sourceFirst ? record.SrcStreamID : record.DstStreamID;
  FirstPath = sourceFirst ? record.SrcStreamPath : record.DstStreamPath;
  SecondStreamID = sourceFirst ? record.DstStreamID : record.SrcStreamID;
  SecondPath = sourceFirst ? record.DstStreamPath : record.SrcStreamPath;
  CopyRefNo = 0;
  if (!record.Props.GetUInt32(kComponentPropCopyRefNo, CopyRefNo)) CopyRefNo = 0;
  Flags = flags;
  return IsValid();
}

std::string TComponent::GetFirstPath() const { return PathTextOrRoot(FirstPath); }

std::string TComponent::GetSecondPath() const { return PathTextOrRoot(SecondPath); }

std::string PathTextOrRoot(const VCM::CFilePath& path) {
  if (path.GetCount() == 0) return "/";
  return path.GetPath(true);
}

}  // namespace KORVAN::VRO
