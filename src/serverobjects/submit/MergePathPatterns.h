#pragma once
// The pattern lists of merge paths and merges, as both the submit (which counts the items that
// lie on a merge path) and the merge processor (which filters its source paths) read them.
//
// A list text holds patterns separated by ';' or ','. An empty pattern between two separators
// is kept; a separator at the end adds nothing. Patterns are compared in one form: '/' for
// separators (a '\' becomes '/'), upper case, '*' and '?' as wildcards.

#include <wx/string.h>

#include "vcm/CArray.h"

namespace KORVAN::VSO {

// The patterns of a list text, each in the compared form.
CArray<wxString> SplitMergePathPatterns(const wxString& text);

// Adds a pattern; one of three or more characters ending in "/*" also names its folder itself
// ("/SRC/*" adds "/SRC" after it).
void AddMergePathPattern(CArray<wxString>& list, const wxString& pattern);

}  // namespace KORVAN::VSO
