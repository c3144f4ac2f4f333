#include "vdb/ConnectionString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vcm/CTrace.h"

namespace KORVAN::VDB {
namespace {

using Pairs = std::map<std::string, std::string>;

Pairs ToPairs(const CConnectionSettings& settings) {
  Pairs pairs;
  for (std::int32_t i = 0; i < settings.GetCount(); ++i)
    pairs[settings.GetKeyAt(i)] = settings.GetValueAt(i);
  return pairs;
}

struct ParseCase {
  const char* text;
  ConnectionStringResult result;
  Pairs pairs;
};
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ParseConnectionStringTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseConnectionStringTest, YieldsThePairs) {
  const ParseCase& c = GetParam();
  CConnectionSettings settings;
  settings.SetAt("stale", "left from before");
  EXPECT_EQ(ParseConnectionString(c.text, settings), c.result);
  EXPECT_EQ(ToPairs(settings), c.pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConnectionStringTest,
    ::testing::Values(
        // Keys are lower-cased, values keep their case, enclosing apostrophes go.
        ParseCase{"TYPE=SQLite,path='/x/Y'",
                  ConnectionStringResult::Parsed,
                  {{"type", "SQLite"}, {"path", "/x/Y"}}},
        ParseCase{"'Key'='Val'", ConnectionStringResult::Parsed, {{"key", "Val"}}},
        // Comma and semicolon separate alike; empty pieces are skipped.
        ParseCase{";;a=1,b=2;,c=3;",
                  ConnectionStringResult::Parsed,
                  {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        // The last occurrence of a key wins, also across key case.
        ParseCase{"a=1;A=2,a=3", ConnectionStringResult::Parsed, {{"a", "3"}}},
        // A quoted value keeps every separator and "=".
        ParseCase{"path='/d/a,b';create=1",
                  ConnectionStringResult::Parsed,
                  {{"path", "/d/a,b"}, {"create", "1"}}},
        ParseCase{"path='/d/a;b=c'", ConnectionStringResult::Parsed, {{"path", "/d/a;b=c"}}},
        // Apostrophes inside a value protect separators but stay in the text.
        ParseCase{"p=/x/'a;b'/c", ConnectionStringResult::Parsed, {{"p", "/x/'a;b'/c"}}},
        // Inside a quoted value a doubled apostrophe stands for one.
        ParseCase{"p='a''b'", ConnectionStringResult::Parsed, {{"p", "a'b"}}},
        ParseCase{"type=sqlite;path='/srv/o''neil/x';create=1",
                  ConnectionStringResult::Parsed,
                  {{"type", "sqlite"}, {"path", "/srv/o'neil/x"}, {"create", "1"}}},
        ParseCase{"pwd='it''s;a=b';x=1",
                  ConnectionStringResult::Parsed,
                  {{"pwd", "it's;a=b"}, {"x", "1"}}},
        ParseCase{"p='''';q=''''''", ConnectionStringResult::Parsed, {{"p", "'"}, {"q", "''"}}},
        // Pieces without exactly one unquoted "=" and a value are skipped whole.
        ParseCase{"path=/d/a=b;type=x", ConnectionStringResult::Parsed, {{"type", "x"}}},
        ParseCase{"a=b=;k=v", ConnectionStringResult::Parsed, {{"k", "v"}}},
        ParseCase{"a=;b;c==d", ConnectionStringResult::Parsed, {}},
        ParseCase{"'a=b'", ConnectionStringResult::Parsed, {}},
        // Blanks are not trimmed; empty keys and quoted empty values stay empty.
        ParseCase{" key=v ", ConnectionStringResult::Parsed, {{" key", "v "}}},
        ParseCase{"x='';=v", ConnectionStringResult::Parsed, {{"x", ""}, {"", "v"}}},
        ParseCase{"", ConnectionStringResult::Parsed, {}},
        // An apostrophe left open makes the whole string malformed: nothing is kept.
        ParseCase{"type=sqlite;path='/d/a", ConnectionStringResult::Malformed, {}},
        ParseCase{"x=';type=sqlite", ConnectionStringResult::Malformed, {}},
        ParseCase{"type=sqlite;pwd=O'Brien", ConnectionStringResult::Malformed, {}},
        // A lone apostrophe in an unquoted value stays malformed, so a path holding one is
        // never read unquoted.
        ParseCase{"type=sqlite;path=/srv/o'neil/x;create=1", ConnectionStringResult::Malformed, {}},
        ParseCase{"a='b''", ConnectionStringResult::Malformed, {}}));

struct StripCase {
  const char* text;
  const char* expected;
};

TEST(StripConnectionQuotesTest, RemovesOneEnclosingPair) {
  const StripCase cases[] = {
      {"'abc'", "abc"},
      {"''x''", "'x'"},
      {"''", ""},
      {"'", ""},
      {"abc", "abc"},
      {"'abc", "'abc"},
      {"abc'", "abc'"},
      {"", ""},
      {"a'b'c", "a'b'c"},
      // inside the pair a doubled apostrophe is one; a lone one stays
      {"'a''b'", "a'b"},
      {"''''", "'"},
      {"'a'''", "a'"},
      {"'a'b'", "a'b"},
      {"a''b", "a''b"},
  };
  for (const StripCase& c : cases)
    EXPECT_EQ(StripConnectionQuotes(c.text), c.expected) << "text: " << c.text;
}

// What code that builds connection strings relies on: a value written through
// QuoteConnectionValue reads back unchanged, whatever it holds, and a password in it is masked
// whole in traces.
TEST(QuoteConnectionValueTest, EveryValueReadsBackUnchanged) {
  std::vector<std::string> values = {
      "",           "/srv/o'neil/x",     "'", "''", "'''", "'start", "end'", "a;b,c=d", "x''y",
      "it's;pwd=x", "O'Brien,Password=1"};
  for (int b = 1; b < 256; ++b) values.push_back("a" + std::string(1, static_cast<char>(b)) + "b");

  for (const std::string& value : values) {
    const std::string text = "type=sqlite;path=" + QuoteConnectionValue(value) +
                             ";password=" + QuoteConnectionValue(value) + ";create=1";
    CConnectionSettings settings;
    ASSERT_EQ(ParseConnectionString(text, settings), ConnectionStringResult::Parsed) << text;
    EXPECT_EQ(ToPairs(settings),
              (Pairs{{"type", "sqlite"}, {"path", value}, {"password", value}, {"create", "1"}}))
        << text;
    EXPECT_EQ(VCM::MaskPasswords("path='/srv/db';password=" + QuoteConnectionValue(value) + ";x=1"),
              "path='/srv/db';password=********;x=1")
        << text;
  }
}

TEST(QuoteConnectionValueTest, DoublesApostrophesInsideOnePair) {
  EXPECT_EQ(QuoteConnectionValue("/srv/o'neil/x"), "'/srv/o''neil/x'");
  EXPECT_EQ(QuoteConnectionValue("'"), "''''");
  EXPECT_EQ(QuoteConnectionValue(""), "''");
  EXPECT_EQ(QuoteConnectionValue("a;b"), "'a;b'");
}

}  // namespace
}  // namespace KORVAN::VDB
