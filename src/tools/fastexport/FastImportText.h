#pragma once
// The texts of a fast-import stream that come from repository data: paths, committer idents and
// branch or tag names. git fast-import reads them with its own rules, and a byte that breaks
// those rules ends the import (or makes `git fsck` reject the result), so every such text goes
// through one of these functions before it is written.
//
//   path    "<components joined by '/'>", C-style quoted: \" \\ \n \t and \ooo (three octal
//           digits) for every other byte below 0x20 and for 0x7F; other bytes (UTF-8) as they are
//   ident   name and address with '<', '>' and control bytes (below 0x20, 0x7F) dropped
//   ref     one component of a git ref name (git check-ref-format): no control byte, blank,
//           '~', '^', ':', '?', '*', '[', '\', '/', no "..", no "@{", not beginning or ending
//           with '.', not ending with ".lock", not empty and not "@"; each offending byte becomes
//           '_'; "HEAD" and a name beginning with '-' get a leading '_'
//   name    a path component that is empty, "." or "..", or holds a '/', has no form git takes
//           (fast-import stops, or fsck refuses the tree, or the name splits in two): the export
//           ends before such a path (the server refuses these names in new paths)
//   name    one path component that git takes for its own folder (".git" in any letter case, also
//           with trailing blanks or dots or a ":" suffix, with ignorable code points inside, or
//           its short form "git~1") gets a leading '_' in place of the '.' (or before it)

#include <cstddef>
#include <string>
#include <string_view>

namespace KORVAN::FastExport {

// The path between double quotes, quoted as fast-import unquotes it.
std::string QuotePath(std::string_view path);
// The same appended to `out` (a writer's line kept from one path to the next).
void AppendQuotedPath(std::string& out, std::string_view path);

// The text with '<', '>' and control bytes removed: usable as the name or the address of a
// fast-import ident ("name <address>").
std::string CleanIdentText(std::string_view text);

// The text made a valid one-component git ref name (see above).
std::string MakeRefName(std::string_view name);

// The path with every component that git refuses as a tree entry name made safe (see above).
std::string SafeGitPath(std::string_view path);

// Whether git refuses the path component as the name of a tree entry.
bool IsGitReservedName(std::string_view name);

// Whether the path component has no form git takes as a tree entry name (see above).
bool IsGitUnwritableName(std::string_view name);

// The first `count` characters of a UTF-8 text (a byte that is not valid UTF-8 counts as one
// character), so that a cut never splits a character.
std::string CutCharacters(std::string_view text, std::size_t count);

}  // namespace KORVAN::FastExport
