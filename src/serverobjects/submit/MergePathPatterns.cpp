#include "serverobjects/submit/MergePathPatterns.h"

namespace KORVAN::VSO {

CArray<wxString> SplitMergePathPatterns(const wxString& text) {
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
  // For example, "a;;b;" ends up as "A", "", "B".
  if (!token.empty()) tokens.Add(token);
  for (std::int32_t i = 0; i < tokens.GetCount(); ++i) {
    tokens[i].Replace("\\", "/");
    tokens[i].MakeUpper();
  }
  return tokens;
}

void AddMergePathPattern(CArray<wxString>& list, const wxString& pattern) {
  list.Add(pattern);
  if (pattern.length() >= 3 && pattern.EndsWith("/*")) list.Add(pattern.Left(pattern.length() - 2));
}

}  // namespace KORVAN::VSO
