#pragma once
// Repository build scripts: a line-based text that describes a history by hand, read into
// commands that the repository builder (CRepositoryBuilder.h) carries out through the server.
//
//   user NAME [EMAIL]
//   stream PATH [base PATH]
//   change STREAM USER TIME MESSAGE...
//     add PATH CONTENT
//     edit PATH CONTENT
//     rename OLD NEW [CONTENT]
//     delete PATH
//     folder PATH
//     rmfolder PATH
//   end
//
// Tokens are separated by blanks or tabs. A token that starts with a double quote is a C-style
// quoted string (escapes \n \r \t \0 \a \b \f \v \\ \" \' \xHH and up to three octal digits); any
// token can be quoted, so names with blanks are written "my file.txt". A "#" that starts a token
// outside quotes starts a comment that runs to the end of the line. MESSAGE is the rest of the
// line, or one quoted string. TIME is ISO 8601 UTC: YYYY-MM-DDTHH:MM:SS with an optional "Z".
// Paths use "/" between components, without a leading "/" (one is tolerated); stream paths name
// folder streams before the last component.
//
// CONTENT is one of:
//   "..."               a quoted string
//   @FILE               the bytes of FILE, relative to the script's folder
//   random:SIZE:SEED    SIZE deterministic pseudo-random bytes, NUL and CR LF included
//
// Any malformed line throws EBuildScriptError with its line number; nothing is built from a
// script that does not parse.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vcm/EBaseException.h"

namespace KORVAN::Test {

// A script line that cannot be read or carried out. The message names the line:
// "line 7: unknown command 'ad'".
class EBuildScriptError : public EBaseException {
 public:
  EBuildScriptError(int line, std::string message) : m_line(line), m_message(std::move(message)) {}
  int GetLine() const { return m_line; }
  const std::string& GetMessage() const { return m_message; }
  std::string GetMessageText() const override {
    return "line " + std::to_string(m_line) + ": " + m_message;
  }

 private:
  int m_line;
  std::string m_message;
};

enum class ScriptItemKind { Add, Edit, Rename, Delete, Folder, RemoveFolder };

struct TScriptItem {
  int Line = 0;
  ScriptItemKind Kind = ScriptItemKind::Add;
  std::vector<std::string> Path;     // components
  std::vector<std::string> NewPath;  // rename only
  std::optional<std::string> Content;
};

struct TScriptUser {
  int Line = 0;
  std::string Name;
  std::string EMail;
};

struct TScriptStream {
  int Line = 0;
  std::vector<std::string> Path;
  std::vector<std::string> Base;  // empty: a new line of development
};

struct TScriptChange {
  int Line = 0;
  std::vector<std::string> Stream;
  std::string User;
  std::int64_t Time = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::string Message;
  std::vector<TScriptItem> Items;
};

using TScriptCommand = std::variant<TScriptUser, TScriptStream, TScriptChange>;

struct TBuildScript {
  std::vector<TScriptCommand> Commands;  // in script order
};

// Reads a script. `folder` is where @FILE contents are looked up.
TBuildScript ParseBuildScript(std::string_view text, const std::filesystem::path& folder);
// Reads the script file; its folder resolves @FILE. A file that cannot be read throws
// EBuildScriptError for line 0.
TBuildScript ReadBuildScript(const std::filesystem::path& file);

// One CONTENT token, as written in a script (the quotes of a quoted string included).
std::string DecodeScriptContent(std::string_view token, const std::filesystem::path& folder,
                                int line);
// The bytes of random:SIZE:SEED. Equal arguments give equal bytes on every machine.
std::string MakeRandomContent(std::uint64_t size, std::uint64_t seed);
// "a/b/c" as components; empty components (a leading, trailing or doubled "/") and the
// components "." and ".." are refused with EBuildScriptError.
std::vector<std::string> SplitScriptPath(std::string_view text, int line);
std::string JoinScriptPath(const std::vector<std::string>& path);

}  // namespace KORVAN::Test
