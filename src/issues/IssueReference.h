#pragma once
// Issue references: the reference text of a new issue, made from its type's IssueRefFormat.
//
// Format: text with directives opened by an escape character ("$", "@" or "^"), an optional
// width digit and a letter:
//   n  the repository's counter of the type (NextIssueNo), then advanced     zero-filled
//   N  the issue's number within the day (LastChangeNo / LastChange date)
//   U  the acting user's own counter (anNextIssueUser / anNextIssueNo)
//   G  the type's server-wide next issue number (property 7)                 zero-filled
//   g  the repository's next issue number                                    zero-filled
//   u  client user name   c  client host name
//   d  day "%02d"   m  month "%02d"   y  year   M  abbreviated month name
//   f|Name|  the issue's value of the type's field called Name
// An escape character repeated right after itself is output as it is. Zero fill with width w
// pads a number of at most w digits to w + 1 digits ("$4n" with 12 gives 00012).

#include <cstdint>
#include <string>
#include <string_view>

#include <wx/datetime.h>

#include "vdb/tables/IssueTables.h"

namespace KORVAN::VDB {

class CIterator;

// Returns the reference text and advances, in memory only, the counters it used. `fields`
// iterates issue_field on index 1 (Type) or is none or closed, in which case a field directive
// gives the field's name followed by "Value". `now` is the current local time.
std::string FormatIssueReference(TIssueTypeReposRecord& counters, const TIssueTypeRecord& type,
                                 std::string_view userName, std::string_view hostName,
                                 std::uint32_t userId, std::uint32_t repositoryNextIssueNo,
                                 VCM::CPropertyList fieldValues, CIterator* fields,
                                 const wxDateTime& now);

}  // namespace KORVAN::VDB
