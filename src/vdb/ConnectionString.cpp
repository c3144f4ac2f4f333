/*
 * Reads connection strings into settings and quotes values for writing them. ParseConnectionString
 * splits the text twice with the same quote-aware splitter, first into pieces and then into key
 * and value. It strips the quotes only after both splits, which need them to tell text from
 * separators.
 */
#include "vdb/ConnectionString.h"

#include <cstdlib>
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
      // A doubled apostrophe flips the state twice, so 'o''neil' needs no special case: its four
      // apostrophes leave the state unquoted at the end.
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
  if (text.empty() || text.front() != kQuote || text.back() != kQuote) return std::string(text);
  if (text.size() == 1) return std::string();
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skips the second apostrophe of a pair, so three in a row give two.
    if (inner[i] == kQuote && i + 1 < inner.size() && inner[i + 1] == kQuote) ++i;
  }
  return out;
}

std::string QuoteConnectionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back(kQuote);
  for (const char c : value) {
    out.push_back(c);
    if (c == kQuote) out.push_back(kQuote);
  }
  out.push_back(kQuote);
  return out;
}

ConnectionStringResult ParseConnectionString(std::string_view text, CConnectionSettings& settings) {
  settings.RemoveAll();
  std::vector<std::string_view> pieces;
  if (!SplitUnquoted(text, IsPairSeparator, pieces)) return ConnectionStringResult::Malformed;

  // Every piece lies between unquoted separators, so its own apostrophes pair up.
  std::vector<std::string_view> parts;
  for (const std::string_view piece : pieces) {
    SplitUnquoted(piece, IsKeyValueSeparator, parts);
    // The value still has its quotes here: key='' is stored with an empty value, while key= is
    // skipped.
    if (parts.size() != 2 || parts[1].empty()) continue;
    settings.SetAt(VCM::FoldCaseText(StripConnectionQuotes(parts[0])),
                   StripConnectionQuotes(parts[1]));
  }
  return ConnectionStringResult::Parsed;
}

// The key is looked up as given, so it must be in lower case. Text after the leading digits is
// ignored: "1x" sets the flag.
bool GetConnectionFlag(const CConnectionSettings& settings, const char* key) {
  const std::string* value = settings.Find(key);
  return value != nullptr && std::strtol(value->c_str(), nullptr, 10) != 0;
}

}  // namespace KORVAN::VDB
