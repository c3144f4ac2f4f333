/*
 * Keeps lists of integrated revisions compact and answers questions about them. The functions that
 * take a list look an entry up by its stream and file, then merge into it, append, compare or read
 * its Value. Merge folds single revisions into the base; an appended entry is stored with its
 * revisions as given and is first folded when a later merge reaches it.
 */
#include "vcm/TIntegration.h"

#include <algorithm>

namespace KORVAN::VCM {

namespace {

// Index of the first entry of the pair, or -1.
std::int32_t FindEntry(const CArray<TIntegration>& list, std::uint32_t stream, std::uint32_t file) {
  // The scan is linear and stops at the first match, so a second entry of the same pair would
  // never be reached through here.
  for (std::int32_t i = 0; i < list.GetCount(); ++i) {
    const TIntegration& e = list.GetAt(i);
    if (e.Stream == stream && e.File == file) return i;
  }
  return -1;
}

}  // namespace

void TIntegration::Merge(const TIntegration& other, std::uint32_t minimum) {
  BaseRevision = std::max(BaseRevision, other.BaseRevision);
  Value = std::max({Value, other.Value, minimum});
  for (const std::uint32_t revision : other.Revisions)
    if (!Revisions.Contains(revision)) Revisions.Add(revision);
  if (Revisions.IsUnsorted())
    Revisions.Sort([](std::uint32_t a, std::uint32_t b) { return a < b; });
  // Only the front is examined, which is why the list must be sorted first. Base 3 with 4, 5, 7
  // becomes base 5 with 7 left, as 6 is missing.
  while (!Revisions.IsEmpty()) {
    const std::uint32_t first = Revisions[0];
    if (first < BaseRevision) {
      Revisions.RemoveAt(0);
    } else if (first == BaseRevision + 1) {
      BaseRevision = first;
      Revisions.RemoveAt(0);
    } else {
      break;
    }
  }
}

std::uint32_t TIntegration::GetBaseRevision() const {
  if (BaseRevision != 0) return BaseRevision;
  return Revisions.IsEmpty() ? 0 : Revisions[0];
}

void AddIntegration(CArray<TIntegration>& list, const TIntegration& entry, std::uint32_t minimum) {
  const std::uint32_t value = std::max(entry.Value, minimum);
  const std::int32_t at = FindEntry(list, entry.Stream, entry.File);
  if (at >= 0) {
    list.GetAt(at).Merge(entry, value);
    return;
  }
  TIntegration copy = entry;
  copy.Value = value;
  list.Add(std::move(copy));
}

void MergeIntegrationLists(CArray<TIntegration>& list, const CArray<TIntegration>& other) {
  for (std::int32_t i = 0; i < other.GetCount(); ++i) {
    const TIntegration& entry = other.GetAt(i);
    const std::int32_t at = FindEntry(list, entry.Stream, entry.File);
    if (at >= 0)
      list.GetAt(at).Merge(entry, entry.Value);
    else
      list.Add(entry);
  }
}

bool ContainsIntegration(const CArray<TIntegration>& list, const TIntegration& entry) {
  const std::int32_t at = FindEntry(list, entry.Stream, entry.File);
  if (at < 0) return false;
  const TIntegration& held = list.GetAt(at);
  const std::uint32_t base = entry.BaseRevision;
  const std::uint32_t heldBase = held.BaseRevision;
  if (base != 0) {
    if (heldBase == 0) return false;
    // Held base 5 with 6, 7, 8 covers an entry base of 7: the walk looks for 6 and 7 and finds
    // both.
    if (base > heldBase) {
      // Each of the base - heldBase revisions must be listed, which fewer entries cannot do;
      // this also bounds the walk below for a huge base.
      if (base - heldBase > static_cast<std::uint32_t>(held.Revisions.GetCount())) return false;
      // The 64-bit counter can pass a base of 0xFFFFFFFF; a 32-bit one would wrap to 0 and go on.
      for (std::uint64_t r = std::uint64_t{heldBase} + 1; r <= base; ++r)
        if (!held.Revisions.Contains(static_cast<std::uint32_t>(r))) return false;
    }
  } else if (entry.Revisions.IsEmpty()) {
    // An entry that names no revision at all counts as not contained.
    return false;
  }
  for (const std::uint32_t revision : entry.Revisions)
    if (revision > heldBase && !held.Revisions.Contains(revision)) return false;
  return true;
}

std::uint32_t FindIntegrationValue(const CArray<TIntegration>& list, std::uint32_t stream,
                                   std::uint32_t file, const CArray<TIntegration>* other) {
  const std::int32_t at = FindEntry(list, stream, file);
  // A Value of 0 is treated like a missing entry and leads on to the other list.
  if (at >= 0 && list.GetAt(at).Value != 0) return list.GetAt(at).Value;
  if (!other) return 0;
  std::uint32_t largest = 0;
  for (const TIntegration& entry : *other)
    if (FindEntry(list, entry.Stream, entry.File) >= 0) largest = std::max(largest, entry.Value);
  return largest;
}

}  // namespace KORVAN::VCM
