#include "serverobjects/merge/CMergePathFilters.h"

#include <wx/filefn.h>

namespace KORVAN::VSO {

namespace {

// Splits at ";" and ","; the piece after the last separator counts only when not empty.
CArray<wxString> SplitPatterns(const wxString& text) {
  CArray<wxString> tokens;
  wxString token;
  for (const wxUniChar c : text) {
    if (c == ';' || c == ',') {
      tokens.Add(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.Add(token);
  for (std::int32_t i = 0; i < tokens.GetCount(); ++i) {
    tokens[i].Replace("\\", "/");
    tokens[i].MakeUpper();
  }
  return tokens;
}

void AddPattern(CArray<wxString>& list, const wxString& pattern) {
  list.Add(pattern);
  if (pattern.length() >= 3 && pattern.EndsWith("/*")) list.Add(pattern.Left(pattern.length() - 2));
}

bool MatchesAny(const CArray<wxString>& patterns, const wxString& text) {
  for (std::int32_t i = 0; i < patterns.GetCount(); ++i)
    if (!patterns[i].empty() && wxMatchWild(patterns[i], text, false)) return true;
  return false;
}

}  // namespace

void CMergePathFilters::Set(const wxString& includeText, const wxString& excludeText) {
  m_include.RemoveAll();
  m_exclude.RemoveAll();
  const CArray<wxString> include = SplitPatterns(includeText);
  for (std::int32_t i = 0; i < include.GetCount(); ++i) AddPattern(m_include, include[i]);
  const CArray<wxString> exclude = SplitPatterns(excludeText);
  for (std::int32_t i = 0; i < exclude.GetCount(); ++i)
    if (exclude[i] != "*" && exclude[i] != "/*") AddPattern(m_exclude, exclude[i]);
}

bool CMergePathFilters::Passes(const VCM::CFilePath& path) const {
  if (m_include.IsEmpty() && m_exclude.IsEmpty()) return true;
  const wxString text = wxString::FromUTF8(path.GetPath(true)).Upper();
  if (!m_include.IsEmpty() && !MatchesAny(m_include, text)) return false;
  return !MatchesAny(m_exclude, text);
}

}  // namespace KORVAN::VSO
