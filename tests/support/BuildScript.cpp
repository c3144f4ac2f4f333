/*
 * Turns the text of a build script into a TBuildScript. ReadBuildScript loads the file and hands
 * it to ParseBuildScript, which goes line by line: Tokenize cuts a line into words, and the first
 * word picks a user, stream or change command or, between "change" and "end", an item that
 * ParseItem reads. Paths and contents are turned into components and bytes during that pass, so
 * content files are read while the script is parsed. The first bad line throws EBuildScriptError
 * with its line number, and the caller then gets no script at all.
 */
#include "support/BuildScript.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "vcm/DateTime.h"

namespace KORVAN::Test {

namespace {

// One token of a line: its text (quoted strings decoded) and whether it was quoted. `Raw` keeps
// the token as written, for contents whose form depends on it.
struct TToken {
  std::string Text;
  std::string Raw;
  // Lets the parser refuse a quoted command word and tell the keyword base from the text "base" in
  // quotes.
  bool Quoted = false;
};

// A carriage return counts as blank because lines are cut at the line feed alone: in a script with
// CR LF line ends it would otherwise stick to the last word.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Answers -1 for a character that is no hexadecimal digit, which is how DecodeQuoted finds the end
// of an \x escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the quoted string that starts at text[pos] (a '"'); on return pos is past the closing
// quote.
std::string DecodeQuoted(std::string_view text, std::size_t& pos, int line) {
  std::string out;
  ++pos;
  while (true) {
    if (pos >= text.size()) throw EBuildScriptError(line, "unterminated quoted string");
    const char c = text[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= text.size()) throw EBuildScriptError(line, "unterminated quoted string");
    const char e = text[pos++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      // Takes one or two digits and leaves a third in the text: \x41B gives the byte 0x41 ('A')
      // and then a plain B.
      case 'x': {
        int value = 0;
        int digits = 0;
        while (digits < 2 && pos < text.size() && HexValue(text[pos]) >= 0) {
          value = value * 16 + HexValue(text[pos++]);
          ++digits;
        }
        if (digits == 0) throw EBuildScriptError(line, "\\x without hexadecimal digits");
        out.push_back(static_cast<char>(value));
        break;
      }
      default:
        // Up to three octal digits, the first already in e, so the count starts at 1. \101 gives
        // 64 + 0 + 1 = 65, 'A'; \400 would be 256, which no byte holds, and is refused.
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int digits = 1;
               digits < 3 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++digits)
            value = value * 8 + (text[pos++] - '0');
          if (value > 0xFF) throw EBuildScriptError(line, "octal escape above \\377");
          out.push_back(static_cast<char>(value));
          break;
        }
        throw EBuildScriptError(line, std::string("unknown escape \\") + e);
    }
  }
}

// Splits a line into tokens up to a comment. When `restFrom` is given, the tokens from that
// index on are not split: the rest of the line (up to a comment) becomes one token, unless it
// is a single quoted string.
std::vector<TToken> Tokenize(std::string_view text, int line, std::size_t restFrom = SIZE_MAX) {
  std::vector<TToken> tokens;
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    // A # starts a comment only where a token would start; inside a word, as in a#b, it is kept as
    // part of that word.
    if (pos >= text.size() || text[pos] == '#') break;
    const std::size_t start = pos;
    TToken token;
    if (text[pos] == '"') {
      token.Text = DecodeQuoted(text, pos, line);
      token.Quoted = true;
      // Without this check "a"b would quietly become two tokens, though no blank parts them.
      if (pos < text.size() && !IsBlank(text[pos]))
        throw EBuildScriptError(line, "text directly after a closing quote");
    } else if (tokens.size() >= restFrom) {
      // The unquoted rest of the line, up to a comment that starts a word.
      std::size_t end = pos;
      while (end < text.size() && !(text[end] == '#' && IsBlank(text[end - 1]))) ++end;
      // The trim also drops the carriage return of a CR LF line end. Blanks between the words stay
      // as written.
      std::size_t last = end;
      while (last > pos && IsBlank(text[last - 1])) --last;
      token.Text = std::string(text.substr(pos, last - pos));
      pos = end;
    } else {
      while (pos < text.size() && !IsBlank(text[pos])) ++pos;
      token.Text = std::string(text.substr(start, pos - start));
    }
    // For an unquoted rest of the line Raw still has the trailing blanks that were trimmed from
    // Text; for a quoted token it includes both quotes.
    token.Raw = std::string(text.substr(start, pos - start));
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// True only when the whole text is one decimal number that fits 64 bits. A sign, a blank, trailing
// characters, an empty text or an overflow answers false.
bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The last year a stored time can hold.
constexpr int kLastYear = 2200;

// YYYY-MM-DDTHH:MM:SS[Z], every field with its full number of digits.
std::int64_t ParseTime(std::string_view text, int line) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The length is compared first, so the loop can index kShape by positions in text, and it stops
  // at the first mismatch. 2024-3-09T10:00:00 is refused here for being one character short.
  bool ok = text.size() == kShape.size();
  for (std::size_t i = 0; ok && i < text.size(); ++i)
    ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  if (ok) {
    // Needs no digit check of its own, since the shape test has passed. For 2024-03-09T10:00:00,
    // field(5, 2) reads "03" and gives 3.
    auto field = [&](std::size_t at, std::size_t count) {
      int value = 0;
      for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
      return value;
    };
    const wxDateTime date = VCM::MakeDateTimeUTC(field(0, 4), field(5, 2), field(8, 2),
                                                 field(11, 2), field(14, 2), field(17, 2), 0);
    // The stores keep no later year: it would read back as an unset time.
    if (date.IsValid() && field(0, 4) >= 1970 && field(0, 4) <= kLastYear)
      return date.GetValue().GetValue() / 1000;
  }
  throw EBuildScriptError(line, "bad time '" + std::string(text) +
                                    "' (want YYYY-MM-DDTHH:MM:SSZ, UTC, from 1970 to 2200)");
}

// Opens in binary mode so that line ends and NUL bytes arrive unchanged. The flag ok tells a
// failed read from an empty file, as the text alone cannot.
std::string ReadWholeFile(const std::filesystem::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = !in.bad();
  return data;
}

void RequireCount(const std::vector<TToken>& tokens, std::size_t least, std::size_t most,
                  const char* usage, int line) {
  if (tokens.size() < least || tokens.size() > most)
    throw EBuildScriptError(line, std::string("usage: ") + usage);
}

// Expects at least one token, which ParseBuildScript ensures by skipping empty lines. Paths are
// taken from Text, so they may be quoted to hold blanks, but contents go on as Raw: in decoded
// text, "@x" in quotes would look the same as the file reference @x.
TScriptItem ParseItem(const std::vector<TToken>& tokens, const std::filesystem::path& folder,
                      int line) {
  TScriptItem item;
  item.Line = line;
  const std::string& verb = tokens[0].Text;
  if (verb == "add" || verb == "edit") {
    RequireCount(tokens, 3, 3, verb == "add" ? "add PATH CONTENT" : "edit PATH CONTENT", line);
    item.Kind = verb == "add" ? ScriptItemKind::Add : ScriptItemKind::Edit;
    item.Path = SplitScriptPath(tokens[1].Text, line);
    item.Content = DecodeScriptContent(tokens[2].Raw, folder, line);
  } else if (verb == "rename") {
    RequireCount(tokens, 3, 4, "rename OLD NEW [CONTENT]", line);
    item.Kind = ScriptItemKind::Rename;
    item.Path = SplitScriptPath(tokens[1].Text, line);
    item.NewPath = SplitScriptPath(tokens[2].Text, line);
    // Without a fourth token Content is left untouched, so a plain rename differs from one that
    // also gives new content.
    if (tokens.size() == 4) item.Content = DecodeScriptContent(tokens[3].Raw, folder, line);
  } else if (verb == "delete" || verb == "folder" || verb == "rmfolder") {
    RequireCount(tokens, 2, 2,
                 verb == "delete"   ? "delete PATH"
                 : verb == "folder" ? "folder PATH"
                                    : "rmfolder PATH",
                 line);
    item.Kind = verb == "delete"   ? ScriptItemKind::Delete
                : verb == "folder" ? ScriptItemKind::Folder
                                   : ScriptItemKind::RemoveFolder;
    item.Path = SplitScriptPath(tokens[1].Text, line);
  } else {
    throw EBuildScriptError(line, "unknown change item '" + verb + "'");
  }
  return item;
}

}  // namespace

// One leading slash is optional: /a/b and a/b both give the components a and b. A doubled or
// trailing slash leaves an empty component and is refused, as in a//b or a/.
std::vector<std::string> SplitScriptPath(std::string_view text, int line) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  std::vector<std::string> path;
  if (text.empty()) throw EBuildScriptError(line, "empty path");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // SQLite stores a path's components joined by "\\": a name holding one would read back as
    // two names there and as one on the native engine.
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos)
      throw EBuildScriptError(line, "bad path '" + std::string(text) + "'");
    path.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

// Gives back the form without a leading slash: a and b become a/b, and an empty list becomes an
// empty text.
std::string JoinScriptPath(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& part : path) {
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

std::string MakeRandomContent(std::uint64_t size, std::uint64_t seed) {
  // SplitMix64: a fixed, portable sequence for every seed.
  std::uint64_t state = seed;
  auto next = [&state]() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  // Each 64-bit word supplies eight bytes, lowest first, by shifting, so the result does not
  // depend on the machine's byte order. With the same seed, a shorter content is the beginning of
  // a longer one.
  std::string out(size, '\0');
  std::uint64_t word = 0;
  for (std::uint64_t i = 0; i < size; ++i) {
    if (i % 8 == 0) word = next();
    out[i] = static_cast<char>(word & 0xFF);
    word >>= 8;
    // Every 97 bytes a CR LF NUL run, so that line-end and NUL handling is always exercised.
    switch (i % 97) {
      // The runs land on offsets 40 to 42, 137 to 139 and so on. They overwrite bytes already
      // drawn from the word, so the bytes around them stay the same; content of 40 bytes or fewer
      // has no run.
      case 40: out[i] = '\r'; break;
      case 41: out[i] = '\n'; break;
      case 42: out[i] = '\0'; break;
      default: break;
    }
  }
  return out;
}

std::string DecodeScriptContent(std::string_view token, const std::filesystem::path& folder,
                                int line) {
  if (!token.empty() && token.front() == '"') {
    std::size_t pos = 0;
    std::string text = DecodeQuoted(token, pos, line);
    // Tokens cut by Tokenize end at their closing quote; the check matters for callers that pass a
    // text of their own.
    if (pos != token.size()) throw EBuildScriptError(line, "text directly after a closing quote");
    return text;
  }
  if (!token.empty() && token.front() == '@') {
    const std::string name(token.substr(1));
    if (name.empty()) throw EBuildScriptError(line, "@ without a file name");
    bool ok = false;
    std::string data = ReadWholeFile(folder / name, ok);
    if (!ok) throw EBuildScriptError(line, "cannot read content file '" + name + "'");
    return data;
  }
  constexpr std::string_view kRandom = "random:";
  if (token.substr(0, kRandom.size()) == kRandom) {
    const std::string_view rest = token.substr(kRandom.size());
    const std::size_t colon = rest.find(':');
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
    constexpr std::uint64_t kMaxRandomSize = 256ULL << 20;
    // random:10:5 means 10 bytes from seed 5. The text after the first colon must be one number,
    // so a third field, as in random:10:5:1, is refused. The limit below is inclusive.
    if (colon == std::string_view::npos || !ParseUnsigned(rest.substr(0, colon), size) ||
        !ParseUnsigned(rest.substr(colon + 1), seed))
      throw EBuildScriptError(line, "usage: random:SIZE:SEED");
    if (size > kMaxRandomSize) throw EBuildScriptError(line, "random content above 256 MiB");
    return MakeRandomContent(size, seed);
  }
  throw EBuildScriptError(
      line, "bad content '" + std::string(token) + "' (want \"text\", @FILE or random:SIZE:SEED)");
}

TBuildScript ParseBuildScript(std::string_view text, const std::filesystem::path& folder) {
  TBuildScript script;
  // Points into script.Commands, whose growth could move the change. That is safe because, while
  // it is set, lines go to the change's Items and no command is appended.
  TScriptChange* open = nullptr;  // the change whose items are being read
  int line = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view lineText = text.substr(pos, end - pos);
    // Steps past the line feed. A last line without one sets pos beyond the end of the text, which
    // ends the loop.
    pos = end + 1;

    std::vector<TToken> tokens = Tokenize(lineText, line);
    if (tokens.empty()) continue;
    if (tokens[0].Quoted) throw EBuildScriptError(line, "a line starts with a command word");
    // Refers into tokens, which the change branch replaces, so verb must not be read after that
    // point.
    const std::string& verb = tokens[0].Text;

    if (open != nullptr) {
      if (verb == "end") {
        RequireCount(tokens, 1, 1, "end", line);
        open = nullptr;
      } else {
        // Command words have no meaning inside a change: a user, stream or second change line
        // before "end" is refused as an unknown item.
        open->Items.push_back(ParseItem(tokens, folder, line));
      }
      continue;
    }
    if (verb == "user") {
      RequireCount(tokens, 2, 3, "user NAME [EMAIL]", line);
      TScriptUser user{line, tokens[1].Text, tokens.size() == 3 ? tokens[2].Text : ""};
      if (user.Name.empty()) throw EBuildScriptError(line, "empty user name");
      script.Commands.emplace_back(std::move(user));
    } else if (verb == "stream") {
      if (tokens.size() != 2 &&
          !(tokens.size() == 4 && tokens[2].Text == "base" && !tokens[2].Quoted))
        throw EBuildScriptError(line, "usage: stream PATH [base PATH]");
      TScriptStream stream;
      stream.Line = line;
      stream.Path = SplitScriptPath(tokens[1].Text, line);
      if (tokens.size() == 4) stream.Base = SplitScriptPath(tokens[3].Text, line);
      script.Commands.emplace_back(std::move(stream));
    } else if (verb == "change") {
      // The message is the rest of the line: re-read it as one token.
      tokens = Tokenize(lineText, line, 4);
      // A missing message leaves four tokens, and words after a quoted message make more than
      // five; both are refused. An unquoted message such as Fix the bug # note becomes Fix the
      // bug.
      RequireCount(tokens, 5, 5, "change STREAM USER TIME MESSAGE...", line);
      TScriptChange change;
      change.Line = line;
      change.Stream = SplitScriptPath(tokens[1].Text, line);
      change.User = tokens[2].Text;
      change.Time = ParseTime(tokens[3].Text, line);
      change.Message = tokens[4].Text;
      script.Commands.emplace_back(std::move(change));
      open = &std::get<TScriptChange>(script.Commands.back());
    } else if (verb == "end") {
      throw EBuildScriptError(line, "'end' without a change");
    } else {
      throw EBuildScriptError(line, "unknown command '" + verb + "'");
    }
  }
  // Reports the line where the change began, as the end of the text would not show which one was
  // left open.
  if (open != nullptr) throw EBuildScriptError(open->Line, "change without 'end'");
  return script;
}

TBuildScript ReadBuildScript(const std::filesystem::path& file) {
  bool ok = false;
  const std::string text = ReadWholeFile(file, ok);
  if (!ok) throw EBuildScriptError(0, "cannot read script '" + file.string() + "'");
  // Names after @ are looked up from the script's own folder, so a script and its content files
  // can be moved together.
  return ParseBuildScript(text, file.parent_path());
}

}  // namespace KORVAN::Test
