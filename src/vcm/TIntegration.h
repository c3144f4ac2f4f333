#pragma once
// Integration lists: which revisions of which source files in which source streams have been
// integrated (merged) into a file revision. An entry names one (Stream, File) pair, a base
// revision (revisions 1 to it are integrated; 0 = none) and further single revisions. A list is
// a CArray<TIntegration> holding at most one entry per pair when built with the functions below;
// entries are compared by Stream and File only.
//
// Value is a number the merge code attaches in memory (the largest one seen is kept); it is not
// part of any stored or transmitted form.

#include <cstdint>

#include "vcm/CArray.h"

namespace KORVAN::VCM {

struct TIntegration {
  std::uint32_t Stream = 0;
  std::uint32_t File = 0;
  std::uint32_t BaseRevision = 0;
  // After a merge: ascending, and none below BaseRevision.
  CArray<std::uint32_t> Revisions;
  std::uint32_t Value = 0;

  // Merges an entry of the same pair into this one: the larger base, the union of the
  // revisions (sorted), and the largest of both Values and the minimum. Then revisions below
  // the base are dropped and a revision directly above the base is absorbed into it, from the
  // front, until another revision comes (one equal to the base stays, and ends the walk).
  void Merge(const TIntegration& other, std::uint32_t minimum);

  // BaseRevision when set, else the first listed revision, else 0.
  std::uint32_t GetBaseRevision() const;

  // Entries are the same entry when they name the same source file in the same stream.
  friend bool operator==(const TIntegration& a, const TIntegration& b) {
    return a.Stream == b.Stream && a.File == b.File;
  }
};

// Merges the entry into the list's entry of the same pair (with the larger of the entry's Value
// and the minimum as minimum), or appends a copy whose Value is that larger number.
void AddIntegration(CArray<TIntegration>& list, const TIntegration& entry, std::uint32_t minimum);

// Merges every entry of the other list, in order, into the list's entry of the same pair
// (minimum = its Value), or appends a copy of it.
void MergeIntegrationLists(CArray<TIntegration>& list, const CArray<TIntegration>& other);

// Whether everything the entry names is already integrated in the list's entry of its pair.
bool ContainsIntegration(const CArray<TIntegration>& list, const TIntegration& entry);

// The Value of the list's entry for the file revision's (stream, file) pair when it is not 0;
// otherwise, with another list, the largest Value among its entries whose pair also occurs in
// the list; else 0.
std::uint32_t FindIntegrationValue(const CArray<TIntegration>& list, std::uint32_t stream,
                                   std::uint32_t file, const CArray<TIntegration>* other);

}  // namespace KORVAN::VCM
