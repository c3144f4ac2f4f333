#include "vdb/ConnectionString.h"

#include <vector>

#include "vcm/Utf8.h"

namespace KORVAN::VDB {

namespace {

constexpr char kQuote = '\'';

bool IsPairSeparator(char c) { return c == ';' || c == ','; }
bool IsKeyValueSeparator(char c) { return c == '='; }

// Cuts `text` at every separator that is not inside apostrophes; every part is kept, empty
// ones included. False when the text ends inside a quote.
template <typename IsSeparator>
bool SplitUnquoted(std::string_view text, IsSeparator isSeparator,
                   std::vector<std::string_view>& parts) {
  parts.clear();
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kQuote) {
      quoted = !quoted;
    } else if (!quoted && isSeparator(text[i])) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return !quoted;
}

}  // namespace

std::string StripConnectionQuotes(std::string_view text) {
  if (!text.empty() && text.front() == kQuote && text.back() == kQuote)
    return text.size() == 1 ? std::string() : std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

ConnectionStringResult ParseConnectionString(std::string_view text,
                                             CConnectionSettings& settings) {
  settings.RemoveAll();
  std::vector<std::string_view> pieces;
  if (!SplitUnquoted(text, IsPairSeparator, pieces)) return ConnectionStringResult::Malformed;

  // Every piece lies between unquoted separators, so its own apostrophes pair up.
  std::vector<std::string_view> parts;
  for (const std::string_view piece : pieces) {
    SplitUnquoted(piece, IsKeyValueSeparator, parts);
    if (parts.size() != 2 || parts[1].empty()) continue;
    settings.SetAt(VCM::FoldCaseText(StripConnectionQuotes(parts[0])),
                   StripConnectionQuotes(parts[1]));
  }
  return ConnectionStringResult::Parsed;
}

}  // namespace KORVAN::VDB
