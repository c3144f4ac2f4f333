/*
 * Turns the two path lists of a merge path record into wildcard patterns and tests file paths
 * against them. ParsePatterns has to run before Matches, which reads only the parsed lists and
 * accepts every path while both are empty.
 */
#include "serverobjects/submit/TMergePathFilter.h"

#include <wx/filefn.h>
#include <wx/string.h>

#include "serverobjects/submit/MergePathPatterns.h"
#include "vcm/CFilePath.h"

namespace KORVAN::VSO {

namespace {

// The compared form of a pattern or path: '/' separators, upper case.
wxString ComparedForm(const std::string& text) {
  wxString form = wxString::FromUTF8(text);
  form.Replace("\\", "/");
  return form.Upper();
}

// Parses a list text into patterns in the compared form.
void ParseList(const std::string& list, CArray<std::string>& patterns) {
  patterns.RemoveAll();
  CArray<wxString> parsed;
  for (const wxString& pattern : SplitMergePathPatterns(wxString::FromUTF8(list)))
    AddMergePathPattern(parsed, pattern);
  for (const wxString& pattern : parsed) patterns.Add(pattern.utf8_string());
}

bool MatchesAny(const CArray<std::string>& patterns, const wxString& text) {
  for (const std::string& pattern : patterns) {
    // The false switches off wxMatchWild's special case for a leading dot, so '*' also matches
    // text that starts with one.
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
