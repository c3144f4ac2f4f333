/*
 * Feeds script text to the parser and checks the commands or the error that come back. Malformed
 * scripts have to end in an EBuildScriptError with the right line and message, and one long valid
 * script is taken apart command by command. Content decoding and the seeded random bytes are also
 * tested directly, without a script around them. Temporary folders hold the files that @FILE
 * content refers to, and these are written and closed before the parser runs.
 */
#include "support/BuildScript.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

namespace KORVAN::Test {
namespace {

// One malformed script, the line the error must name, counted from 1 with comment and blank lines
// included, and the message without its "line N: " prefix.
struct TBadScript {
  const char* Text;
  int Line;
  const char* Message;
};

// Every malformed line stops the reading with its line number.
TEST(BuildScriptTest, MalformedLinesAreReportedWithTheirLineNumber) {
  const TBadScript cases[] = {
      {"frobnicate x\n", 1, "unknown command 'frobnicate'"},
      {"user\n", 1, "usage: user NAME [EMAIL]"},
      {"user a b c\n", 1, "usage: user NAME [EMAIL]"},
      {"# comment\n\nstream\n", 3, "usage: stream PATH [base PATH]"},
      {"stream a from b\n", 1, "usage: stream PATH [base PATH]"},
      {"stream a//b\n", 1, "bad path 'a//b'"},
      {"stream a/../b\n", 1, "bad path 'a/../b'"},
      // A backslash joins stored path components on SQLite.
      {"stream \"a\\\\b\"\n", 1, "bad path 'a\\b'"},
      {"change s u 2024-01-01T00:00:00Z m\n  add \"d\\\\f\" \"x\"\nend\n", 2, "bad path 'd\\f'"},
      {"change s u 2024-01-01T00:00:00Z\n", 1, "usage: change STREAM USER TIME MESSAGE..."},
      {"change s u 2024-13-01T00:00:00Z m\nend\n", 1,
       "bad time '2024-13-01T00:00:00' (want YYYY-MM-DDTHH:MM:SSZ, UTC, from 1970 to 2200)"},
      {"change s u 2024-1-01T00:00:00Z m\nend\n", 1,
       "bad time '2024-1-01T00:00:00' (want YYYY-MM-DDTHH:MM:SSZ, UTC, from 1970 to 2200)"},
      {"change s u 2201-01-01T00:00:00Z m\nend\n", 1,
       "bad time '2201-01-01T00:00:00' (want YYYY-MM-DDTHH:MM:SSZ, UTC, from 1970 to 2200)"},
      {"change s u 1969-12-31T23:59:59Z m\nend\n", 1,
       "bad time '1969-12-31T23:59:59' (want YYYY-MM-DDTHH:MM:SSZ, UTC, from 1970 to 2200)"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a\nend\n", 2, "usage: add PATH CONTENT"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a \"x\nend\n", 2, "unterminated quoted string"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a \"\\q\"\nend\n", 2, "unknown escape \\q"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a \"\\x\"\nend\n", 2,
       "\\x without hexadecimal digits"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a \"x\"y\nend\n", 2,
       "text directly after a closing quote"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a text\nend\n", 2,
       "bad content 'text' (want \"text\", @FILE or random:SIZE:SEED)"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a random:10\nend\n", 2, "usage: random:SIZE:SEED"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a random:x:1\nend\n", 2,
       "usage: random:SIZE:SEED"},
      {"change s u 2024-01-01T00:00:00Z m\n  add a @missing.bin\nend\n", 2,
       "cannot read content file 'missing.bin'"},
      {"change s u 2024-01-01T00:00:00Z m\n  rename a\nend\n", 2,
       "usage: rename OLD NEW [CONTENT]"},
      {"change s u 2024-01-01T00:00:00Z m\n  delete a b\nend\n", 2, "usage: delete PATH"},
      {"change s u 2024-01-01T00:00:00Z m\n  rmfolder\nend\n", 2, "usage: rmfolder PATH"},
      {"change s u 2024-01-01T00:00:00Z m\n  move a b\nend\n", 2, "unknown change item 'move'"},
      {"change s u 2024-01-01T00:00:00Z m\n  end now\n", 2, "usage: end"},
      {"user a\nend\n", 2, "'end' without a change"},
      {"user a\nchange s u 2024-01-01T00:00:00Z m\n  add a \"x\"\n", 2, "change without 'end'"},
  };
  // Stays empty, so that @missing.bin has nothing to resolve to.
  TempDir folder;
  for (const TBadScript& bad : cases) {
    SCOPED_TRACE(bad.Text);
    try {
      ParseBuildScript(bad.Text, folder.Path());
      // Reached when the parser accepts the text. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const EBuildScriptError& error) {
      EXPECT_EQ(error.GetLine(), bad.Line);
      EXPECT_EQ(error.GetMessage(), bad.Message);
      EXPECT_EQ(error.GetMessageText(),
                "line " + std::to_string(bad.Line) + ": " + std::string(bad.Message));
    }
  }
}

TEST(BuildScriptTest, ReadsCommandsItemsAndComments) {
  TempDir folder;
  {
    // The inner block closes the file, and so flushes it, before the parser reads it. Binary mode
    // keeps the CR LF pair as written on platforms that translate line ends.
    std::ofstream out(folder / "blob.bin", std::ios::binary);
    // The length is given because the second byte is a NUL, which would end a C string after "A".
    out.write("A\0B\r\n", 5);
  }
  // The last "end" has no newline after it, and the second change gives its time without a Z; both
  // must be accepted.
  const char* text =
      "# a history\n"
      "user alice alice@example.com   # trailing comment\n"
      "user bob\n"
      "stream Dev/Main\n"
      "stream Dev/Fix base Dev/Main\n"
      "change Dev/Main alice 2024-02-03T04:05:06Z First change, with words  \n"
      "  add src/a.txt \"alpha\\nbeta\\n\"\n"
      "  add \"docs/read me.md\" @blob.bin\n"
      "  edit src/a.txt random:5:7\n"
      "  rename src/a.txt src/b.txt\n"
      "  rename src/b.txt src/c.txt \"\\x41\\102\\0\"\n"
      "  folder empty\n"
      "  delete src/c.txt\n"
      "  rmfolder empty\n"
      "end\n"
      "change Dev/Fix bob 2024-02-03T04:05:07 \"quoted # message\\n\"\n"
      "  edit src/a.txt \"\"\n"
      "end";
  const TBuildScript script = ParseBuildScript(text, folder.Path());
  // Two users, two streams and two changes; the comment line gives no command. The assertion is
  // fatal because the lines below index into the list.
  ASSERT_EQ(script.Commands.size(), 6u);
  const auto& alice = std::get<TScriptUser>(script.Commands[0]);
  EXPECT_EQ(alice.Name, "alice");
  EXPECT_EQ(alice.EMail, "alice@example.com");
  EXPECT_EQ(std::get<TScriptUser>(script.Commands[1]).EMail, "");
  const auto& fix = std::get<TScriptStream>(script.Commands[3]);
  EXPECT_EQ(fix.Path, (std::vector<std::string>{"Dev", "Fix"}));
  EXPECT_EQ(fix.Base, (std::vector<std::string>{"Dev", "Main"}));
  EXPECT_EQ(fix.Line, 5);

  const auto& first = std::get<TScriptChange>(script.Commands[4]);
  EXPECT_EQ(first.Line, 6);
  EXPECT_EQ(first.User, "alice");
  EXPECT_EQ(first.Time, 1706933106);  // 2024-02-03 04:05:06 UTC
  // An unquoted message runs to the end of its line: the comma and the inner spaces stay, the two
  // trailing spaces go.
  EXPECT_EQ(first.Message, "First change, with words");
  ASSERT_EQ(first.Items.size(), 8u);
  EXPECT_EQ(first.Items[0].Kind, ScriptItemKind::Add);
  EXPECT_EQ(first.Items[0].Path, (std::vector<std::string>{"src", "a.txt"}));
  EXPECT_EQ(*first.Items[0].Content, "alpha\nbeta\n");
  EXPECT_EQ(first.Items[1].Path, (std::vector<std::string>{"docs", "read me.md"}));
  EXPECT_EQ(*first.Items[1].Content, std::string("A\0B\r\n", 5));
  EXPECT_EQ(*first.Items[2].Content, MakeRandomContent(5, 7));
  EXPECT_EQ(first.Items[3].Kind, ScriptItemKind::Rename);
  // A rename without content leaves the optional empty, which differs from the present but empty
  // text that "" gives in the second change.
  EXPECT_FALSE(first.Items[3].Content.has_value());
  EXPECT_EQ(first.Items[3].NewPath, (std::vector<std::string>{"src", "b.txt"}));
  // Hexadecimal 41 is A, octal 102 is B and \0 is a NUL, so the expected string needs its length
  // of 3.
  EXPECT_EQ(*first.Items[4].Content, std::string("AB\0", 3));
  EXPECT_EQ(first.Items[5].Kind, ScriptItemKind::Folder);
  EXPECT_EQ(first.Items[6].Kind, ScriptItemKind::Delete);
  EXPECT_EQ(first.Items[7].Kind, ScriptItemKind::RemoveFolder);
  EXPECT_EQ(first.Items[7].Line, 14);

  const auto& second = std::get<TScriptChange>(script.Commands[5]);
  // Inside quotes a # does not start a comment, and escapes are decoded in messages as they are in
  // content.
  EXPECT_EQ(second.Message, "quoted # message\n");
  // One second after the first change: a time without Z is still read as UTC.
  EXPECT_EQ(second.Time, 1706933107);
  EXPECT_EQ(*second.Items[0].Content, "");
}

TEST(BuildScriptTest, QuotedContentEscapes) {
  // Token is what stands in the script, quotes included; the raw literals keep C++ from decoding
  // the escapes itself. An octal escape takes at most three digits, so \0101 is byte 8 followed by
  // the character 1. A hexadecimal escape may have a single digit: \x4 is byte 4.
  const struct {
    const char* Token;
    std::string Bytes;
  } cases[] = {
      {R"("a\tb\\c\"d")", "a\tb\\c\"d"},
      {R"("\r\n\0\a\b\f\v\'")", std::string("\r\n\0\a\b\f\v'", 8)},
      {R"("\x7f\xFF\x4")", "\x7f\xff\x04"},
      {R"("\101\0101\377")",
       "A\x08"
       "1\xff"},
      {R"("")", ""},
      {R"("h\303\251")", "h\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Token);
    EXPECT_EQ(DecodeScriptContent(c.Token, ".", 1), c.Bytes);
  }
  // Octal 400 is 256, one more than a byte can hold, so it is refused rather than cut to 0.
  EXPECT_THROW(DecodeScriptContent(R"("\400")", ".", 1), EBuildScriptError);
}

TEST(BuildScriptTest, RandomContentIsDeterministicAndHoldsNulAndCrLf) {
  const std::string a = MakeRandomContent(1000, 42);
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(a, MakeRandomContent(1000, 42));
  EXPECT_NE(a, MakeRandomContent(1000, 43));
  // The size does not influence the bytes: a shorter content is a prefix of a longer one with the
  // same seed.
  EXPECT_EQ(MakeRandomContent(10, 42), a.substr(0, 10));
  EXPECT_NE(a.find('\0'), std::string::npos);
  EXPECT_NE(a.find("\r\n"), std::string::npos);
  // Not a short repeating pattern: many distinct byte values.
  bool seen[256] = {};
  int distinct = 0;
  for (char c : a)
    if (!seen[static_cast<unsigned char>(c)]) {
      // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
      // index.
      seen[static_cast<unsigned char>(c)] = true;
      ++distinct;
    }
  // A thousand evenly spread bytes would hit about 251 of the 256 values, so 200 leaves ample
  // room.
  EXPECT_GT(distinct, 200);
  EXPECT_EQ(MakeRandomContent(0, 1), "");
}

TEST(BuildScriptTest, ScriptFileResolvesContentFilesBesideIt) {
  TempDir folder;
  std::filesystem::create_directories(folder / "sub");
  {
    // Each temporary stream is destroyed at the end of its statement, so both files are complete
    // before the script is read.
    std::ofstream(folder / "sub" / "data.txt") << "from a file";
    std::ofstream(folder / "sub" / "history.kvs")
        << "user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  add f @data.txt\nend\n";
  }
  const TBuildScript script = ReadBuildScript(folder / "sub" / "history.kvs");
  // The script says @data.txt and the file exists only in "sub", so the name was resolved against
  // the script's own folder and not against its parent.
  EXPECT_EQ(*std::get<TScriptChange>(script.Commands[2]).Items[0].Content, "from a file");
  EXPECT_THROW(ReadBuildScript(folder / "absent.kvs"), EBuildScriptError);
}

}  // namespace
}  // namespace KORVAN::Test
