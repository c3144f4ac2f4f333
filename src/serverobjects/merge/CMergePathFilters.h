#pragma once
// CMergePathFilters: which source paths a merge looks at, as include and exclude patterns.
//
// A list text holds patterns separated by ";" or ","; an empty pattern between two separators
// is kept (it matches nothing), a separator at the end adds nothing. Patterns use "/" (a "\" is
// turned into "/") and are compared upper-cased against the path's "/"-joined text with a
// leading "/", with "*" and "?" as wildcards. A pattern of three or more characters ending in
// "/*" also names its folder itself ("/SRC/*" adds "/SRC"). In the exclude list "*" and "/*"
// are ignored, so that excluding everything cannot be asked for by accident.

#include "vcm/CArray.h"
#include "vcm/CFilePath.h"

#include <wx/string.h>

namespace KORVAN::VSO {

class CMergePathFilters {
 public:
  // Replaces both lists by the patterns of the two texts.
  void Set(const wxString& includeText, const wxString& excludeText);
  // With patterns to include, the path must match one of them; it then must match no pattern to
  // exclude. With both lists empty every path passes.
  bool Passes(const VCM::CFilePath& path) const;

  const CArray<wxString>& GetIncludePatterns() const { return m_include; }
  const CArray<wxString>& GetExcludePatterns() const { return m_exclude; }

 private:
  CArray<wxString> m_include;
  CArray<wxString> m_exclude;
};

}  // namespace KORVAN::VSO
