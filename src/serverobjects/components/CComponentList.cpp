/*
 * Scans the stream component table for one stream, first through the destination index and then
 * through the source index, and keeps the records whose path on that side passes the match rules.
 * Find drives the scan, Matches decides on a record and sets its relation bits, and accepted
 * records become components that GetNext and IsSharedName read afterwards. The list and the inside
 * flag both carry over from one Find to the next, so unrelated searches need separate objects.
 */
#include "serverobjects/components/CComponentList.h"

#include "repository/CRepository.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// Whether `lower` lies at or below `upper` (components compared without regard to case).
bool IsAtOrBelow(const VCM::CFilePath& lower, const VCM::CFilePath& upper) {
  return lower.StartsWith(upper);
}

}  // namespace

CComponentList::CComponentList(VSM::CRepository& repository) : m_repository(repository) {}

bool CComponentList::Matches(const VCM::CFilePath& folder, const VCM::CFilePath& path,
                             std::uint32_t matchFlags, std::uint32_t& relation) {
  relation = 0;
  if ((matchFlags & kMatchAll) != 0) return true;
  if ((matchFlags & kMatchExact) != 0) return folder.IsEqual(path);
  if ((matchFlags & (kMatchOverlap | kMatchInside)) != 0 && IsAtOrBelow(folder, path)) {
    // Equal component counts mean the same folder and leave the relation 0. Folder a/b/c against
    // path a/b has 3 components to 2, so it lies below the path.
    if (folder.GetCount() != path.GetCount()) relation = VRO::kComponentBelowPath;
    return true;
  }
  if ((matchFlags & (kMatchOverlap | kMatchContaining)) != 0) {
    if (!IsAtOrBelow(path, folder)) return false;
    relation = VRO::kComponentContainsPath;
    return true;
  }
  if ((matchFlags & kMatchChild) != 0 && IsAtOrBelow(folder, path)) {
    if (folder.GetCount() == path.GetCount()) {
      m_inside = true;
      return true;
    }
    if (folder.GetCount() == path.GetCount() + 1) {
      relation = VRO::kComponentBelowPath;
      return true;
    }
  }
  // Only the inside flag changes here; the folder still counts as no match, so Find does not add
  // it.
  if ((matchFlags & kMatchNoteContaining) != 0 && !m_inside && IsAtOrBelow(path, folder))
    m_inside = true;
  return false;
}

bool CComponentList::Find(std::uint32_t streamId, const VCM::CFilePath& path,
                          std::uint32_t matchFlags, bool otherStreamFirst, std::uint32_t excludedId,
                          VDB::CTransaction* transaction) {
  // The destination side first, then the source side; the stream is the first side of a
  // component unless the other stream is asked for first.
  struct TSide {
    std::int32_t Index;
    bool StreamIsSource;
  };
  constexpr TSide kSides[] = {{VDB::CStreamComponentTable::kIndexDstStreamID, false},
                              {VDB::CStreamComponentTable::kIndexSrcStreamID, true}};
  for (const TSide& side : kSides) {
    VDB::CIterator records(m_repository.GetStreamComponentTable(), side.Index, transaction);
    VDB::TStreamComponentRecord record;
    (side.StreamIsSource ? record.SrcStreamID : record.DstStreamID) = streamId;
    records.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
    // On the destination side with otherStreamFirst false this is false, so the destination comes
    // first; on the source side it is true. Either way the searched stream leads, and
    // otherStreamFirst true inverts both.
    const bool sourceFirst = side.StreamIsSource != otherStreamFirst;
    for (bool found = records.GetFirst(record); found; found = records.GetNext(record)) {
      if (record.ID == excludedId) continue;
      std::uint32_t relation = 0;
      if (!Matches(side.StreamIsSource ? record.SrcStreamPath : record.DstStreamPath, path,
                   matchFlags, relation))
        continue;
      VRO::TComponent component;
      // A record that Assign refuses is left out without ending the search, even under
      // kMatchFirstOnly.
      if (!component.Assign(record, (sourceFirst ? VRO::kComponentSourceFirst : 0) | relation))
        continue;
      m_components.Add(component);
      if ((matchFlags & kMatchFirstOnly) != 0) return true;
    }
  }
  return !m_components.IsEmpty();
}

bool CComponentList::GetNext(VRO::TComponent& component, std::int32_t& position) const {
  // Callers start with position 0 and pass the same variable back until the answer is false.
  if (position < 0 || position >= m_components.GetCount()) return false;
  component = m_components[position];
  ++position;
  return true;
}

bool CComponentList::IsSharedName(const std::string& name) const {
  if (m_inside) return true;
  for (const VRO::TComponent& component : m_components)
    if (component.FirstPath.GetName() == name) return true;
  return false;
}

// With FirstPath lib and SecondPath ext/lib, the path lib/a.c leaves the rest a.c and maps to
// ext/lib/a.c.
VCM::CFilePath MapPathThroughComponent(const VRO::TComponent& component,
                                       const VCM::CFilePath& path) {
  VCM::CFilePath rest;
  if (!path.StartsWith(component.FirstPath, &rest)) return VCM::CFilePath();
  VCM::CFilePath mapped = component.SecondPath;
  mapped.AppendPath(rest);
  return mapped;
}

}  // namespace KORVAN::VSO
