/*
 * Decides by wildcard patterns whether a source path takes part in a merge: Set splits the texts
 * into two lists, and Passes tests a path against them.
 */
#include "serverobjects/merge/CMergePathFilters.h"

#include <wx/filefn.h>

#include "serverobjects/submit/MergePathPatterns.h"

namespace KORVAN::VSO {

namespace {

bool MatchesAny(const CArray<wxString>& patterns, const wxString& text) {
  // Empty patterns stay in the lists and are skipped here.
  for (std::int32_t i = 0; i < patterns.GetCount(); ++i)
    if (!patterns[i].empty() && wxMatchWild(patterns[i], text, false)) return true;
  return false;
}

}  // namespace

void CMergePathFilters::Set(const wxString& includeText, const wxString& excludeText) {
  m_include.RemoveAll();
  m_exclude.RemoveAll();
  const CArray<wxString> include = SplitMergePathPatterns(includeText);
  for (std::int32_t i = 0; i < include.GetCount(); ++i) AddMergePathPattern(m_include, include[i]);
  const CArray<wxString> exclude = SplitMergePathPatterns(excludeText);
  for (std::int32_t i = 0; i < exclude.GetCount(); ++i)
    if (exclude[i] != "*" && exclude[i] != "/*") AddMergePathPattern(m_exclude, exclude[i]);
}

bool CMergePathFilters::Passes(const VCM::CFilePath& path) const {
  if (m_include.IsEmpty() && m_exclude.IsEmpty()) return true;
  const wxString text = wxString::FromUTF8(path.GetPath(true)).Upper();
  if (!m_include.IsEmpty() && !MatchesAny(m_include, text)) return false;
  return !MatchesAny(m_exclude, text);
}

}  // namespace KORVAN::VSO
