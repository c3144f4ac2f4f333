#include "serverobjects/TMergePathFilter.h"

#include <wx/filefn.h>
#include <wx/string.h>
#include <wx/tokenzr.h>

#include "vcm/CFilePath.h"

namespace KORVAN::VSO {

namespace {

// The compared form of a pattern or path: '/' separators, upper case.
wxString ComparedForm(const std::string& text) {
  wxString form = wxString::FromUTF8(text);
  form.Replace("\\", "/");
  return form.Upper();
}

// Splits at ';' and ','. Empty tokens between two separators are kept (they match only an
// empty text); a trailing empty token is not.
void ParseList(const std::string& list, CArray<std::string>& patterns) {
  patterns.RemoveAll();
  wxStringTokenizer tokens(wxString::FromUTF8(list), ";,", wxTOKEN_RET_EMPTY);
  while (tokens.HasMoreTokens()) {
    const wxString pattern = ComparedForm(tokens.GetNextToken().utf8_string());
    patterns.Add(pattern.utf8_string());
    if (pattern.length() >= 3 && pattern.EndsWith("/*")) {
      patterns.Add(pattern.Left(pattern.length() - 2).utf8_string());
    }
  }
}

bool MatchesAny(const CArray<std::string>& patterns, const wxString& text) {
  for (const std::string& pattern : patterns) {
    if (wxMatchWild(wxString::FromUTF8(pattern), text, false)) return true;
  }
  return false;
}

}  // namespace

void TMergePathFilter::ParsePatterns() {
  MatchCount = 0;
  ParseList(Record.GetPathList1(), IncludePatterns);
  ParseList(Record.GetPathList2(), ExcludePatterns);
}

bool TMergePathFilter::Matches(const VCM::CFilePath& path) const {
  const wxString text = ComparedForm(path.ToWindowsString());
  if (!IncludePatterns.IsEmpty() && !MatchesAny(IncludePatterns, text)) return false;
  return !MatchesAny(ExcludePatterns, text);
}

std::int32_t RemoveAt(CArray<VDB::TStreamComponentRecord>& records, std::int32_t index) {
  if (!records.HasStorage() || index < 0 || index >= records.GetCount()) return 0;
  records.RemoveAt(index);
  return records.GetCount();
}

}  // namespace KORVAN::VSO
