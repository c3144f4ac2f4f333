#pragma once
// TMergePathFilter: one merge path leaving the submitted stream, with the path patterns that
// restrict it and a count of the change's items that lie on it.
//
// The patterns come from the merge path's property list: property 1 the paths it covers,
// property 2 the paths excluded from it, each a list separated by ';' or ','. Patterns and
// paths are compared in one form: '/' separators, upper case, wildcards '*' and '?'. A pattern
// ending in "/*" is kept also without those two characters, so it covers the folder itself.

#include <cstdint>
#include <string>

#include "vcm/CArray.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VCM {
class CFilePath;
}

namespace KORVAN::VSO {

struct TMergePathFilter {
  VDB::TMergePathRecord Record;
  std::uint32_t MatchCount = 0;
  CArray<std::string> IncludePatterns;
  CArray<std::string> ExcludePatterns;

  // Fills both pattern lists from the record's properties and sets MatchCount to 0.
  void ParsePatterns();
  // A path matches when an include pattern matches it (or there is none) and no exclude
  // pattern does.
  bool Matches(const VCM::CFilePath& path) const;
};

// Removes one shared-folder record, moving the later ones down. Answers the new count, or 0
// (and changes nothing) when the index lies outside the array.
std::int32_t RemoveAt(CArray<VDB::TStreamComponentRecord>& records, std::int32_t index);

}  // namespace KORVAN::VSO
