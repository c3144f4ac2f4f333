#pragma once
// Connection strings: pairs of a key, "=" and a value, separated by ";" or ",". For example
//   type=native;path='/srv/korvan/db';logpath='/srv/korvan/log';create=1
//
// Rules of the parser:
//   - Apostrophes quote: a separator or "=" between an opening and its closing apostrophe is
//     text, so a quoted path may hold ";", "," and "=". A string whose apostrophes do not pair
//     up (an odd count, so a quote is left open) is malformed as a whole, and nothing of it is
//     used: a half-read path must never reach a back end that creates files.
//   - A piece is used only when it holds exactly one unquoted "=" with something after it;
//     other pieces (empty ones, "key", "key=", "a=b=c") are skipped silently.
//   - One pair of enclosing apostrophes is removed from the key and from the value, and inside
//     them a doubled apostrophe stands for one (StripConnectionQuotes):
//     path='/srv/o''neil/x' is the path /srv/o'neil/x. Apostrophes elsewhere stay in the text;
//     a single apostrophe in an unquoted value (pwd=O'Brien) leaves a quote open, so the
//     string is malformed.
//   - Code that builds a connection string writes every value through QuoteConnectionValue,
//     so that a path or password holding an apostrophe, ";", "," or "=" reads back unchanged.
//   - Keys are lower-cased; values keep their case; blanks are not trimmed (" path" is its own
//     key); the last occurrence of a key wins; an empty key or value stays empty.
//
// Connection strings can carry passwords: nothing here logs or traces them, and callers must
// not either.

#include <string>
#include <string_view>

#include "vcm/CMap.h"

namespace KORVAN::VDB {

// Lower-case key to value, ordered by key (byte order, so case-sensitive).
using CConnectionSettings = CMap<std::string, std::string>;

enum class ConnectionStringResult {
  Parsed,     // the settings hold every well-formed pair
  Malformed,  // an apostrophe is left open; the settings are empty
};

// Replaces `settings` with the pairs of `text`.
ConnectionStringResult ParseConnectionString(std::string_view text, CConnectionSettings& settings);

// When the text begins and ends with an apostrophe, what lies between them with every doubled
// apostrophe read as one (a lone apostrophe gives the empty text); otherwise the text
// unchanged.
std::string StripConnectionQuotes(std::string_view text);

// The value in apostrophes, each of its own apostrophes doubled: the one way to put a value
// into a connection string (QuoteConnectionValue("o'neil") is 'o''neil').
// StripConnectionQuotes(QuoteConnectionValue(v)) == v for every v.
std::string QuoteConnectionValue(std::string_view value);

// Whether a flag key is set: present, and its value read as a decimal integer is not 0 ("1"
// sets it; "0", "yes" and "" do not).
bool GetConnectionFlag(const CConnectionSettings& settings, const char* key);

}  // namespace KORVAN::VDB
