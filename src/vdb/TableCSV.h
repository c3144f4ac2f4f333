#pragma once
// Table CSV files: the line format of the comma-separated files that carry one table each in
// exported issue-type templates, and the two operations that write and read one record as one
// line by walking the table's field list.
//
// A record is one line: the fields in field-list order separated by ",", ended by "\r\n"; text
// is UTF-8 (see the end for lines written otherwise). Per field type:
//
//   TYPE          WRITTEN AS                                       EXAMPLE
//   0             0 or 1                                           1
//   1, 2, 3       unsigned decimal                                 65535
//   4, 5, 6       the text in double quotes; a double quote        "say \"hi\" in C:\\tmp"
//                 inside becomes \" and a backslash \\ as well
//   7             "[", unsigned decimals separated by ",", "]"     [1,4294967295]
//   13            "[", per property in list order its id in        [1:00ff,300:686900]
//                 decimal, ":" and its value bytes as lower-case
//                 hex pairs, separated by ",", "]"; empty: "[]"
//   8-12, 14-16   nothing: an empty column
//   17, 18        not carried at all: no column and no separator
//
// The last field means the last one of type 16 or below.
//
// Reading one record (false at the end of the data, or for a malformed line; the members read
// before the failure keep their new values):
//   - a "\r", then a "\n", left over from the previous line are skipped;
//   - a number runs up to one of "," ":" "]" "\r" or the end, and that delimiter is taken;
//     bounds: 255 for types 0 and 1 (a bool is true when not 0), 65535 for type 2, 2^32-1 for
//     type 3 and for the values of type 7, 65535 for property ids;
//   - text opens with a double quote; a backslash takes the next character as it is; the
//     closing quote is followed by ",", "\r" or the end, and that character is taken;
//   - a list opens with "[" and ends with "]"; a "," after it is taken;
//   - a property is an id, ":", and hex digit pairs up to "," or "\n" (taken) or "]" (left);
//     only "0"-"9" and "a"-"f" count, any other character counts as 0; an odd number of
//     digits, or a value longer than 65535 bytes, fails the line. An id with "]" right after
//     its ":" is dropped (the list ends there);
//   - an empty column (types 8-16) must be followed by "," unless it is the last field.
// A field that is read replaces the member's value (lists and property lists start empty; a
// property id that repeats keeps the last value). Members of types without an encoding keep
// their values.
//
// Text is UTF-8 both ways. A line that is not valid UTF-8 as a whole was written in a
// single-byte code page by another system: each byte of its texts is read as the character of
// that value (U+0000 to U+00FF), so such files stay readable.
//
// Older files hold backslashes in text unescaped, and read them as escapes: "C:\tmp" reads as
// "C:tmp". Files written here escape them, so text reads back as it was written.

#include <string>
#include <string_view>

#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

class CIterator;
class TRecordBase;

// Appends the record as one line, "\r\n" included, to `out`.
void WriteCSVRecord(const TFieldEntry* fields, const TRecordBase& record, std::string& out);
// Reads one record from the front of `input` and moves `input` past what was read. True when a
// whole record was read.
bool ReadCSVRecord(const TFieldEntry* fields, TRecordBase& record, std::string_view& input);

// The same on the field list of the iterator's table. The iterator must have a table (open or
// not).
void WriteCSVRecord(const CIterator& iterator, const TRecordBase& record, std::string& out);
bool ReadCSVRecord(const CIterator& iterator, TRecordBase& record, std::string_view& input);

}  // namespace KORVAN::VDB
