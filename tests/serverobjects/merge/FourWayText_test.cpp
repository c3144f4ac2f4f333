// The text merge of skipped revisions (CFourWayText through the merge processor) on texts that
// are not plain UTF-8: ISO-8859-1 and CP1252 texts, UTF-8 with a stray byte, short texts with
// four-byte characters or NUL bytes, byte-order marks, UTF-16. Each file of the history is a
// triple: revision 2 is mine, 3 the base, 4 theirs; the processor brings revisions 2 and 4, so
// 4's change against 3 is merged onto 2. What the driver receives must be what `git merge-file`
// makes of the same three files (SQLite and native).

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/merge/TMergeAction.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"

namespace KORVAN::VSO::Test {
namespace {

struct TTriple {
  const char* name;  // the file's name
  std::string mine, base, theirs;
  // Stored as UTF-16LE with a byte-order mark (the texts are ASCII); git, which refuses NUL
  // bytes, merges their UTF-8 forms.
  bool utf16 = false;
};

// A text of ASCII as UTF-16LE with its byte-order mark.
std::string Utf16(const std::string& ascii) {
  std::string units = "\xFF\xFE";
  for (const char c : ascii) {
    units.push_back(c);
    units.push_back('\0');
  }
  return units;
}
// The same as UTF-16BE: a form the merge cannot read.
std::string Utf16BigEndian(const std::string& ascii) {
  std::string units = "\xFE\xFF";
  for (const char c : ascii) {
    units.push_back('\0');
    units.push_back(c);
  }
  return units;
}
// The text stored for one side.
std::string Stored(const TTriple& t, const std::string& text) {
  return t.utf16 ? Utf16(text) : text;
}

using namespace std::string_literals;

// Lines long enough that each side's change stands apart from the other's.
const std::string kLines = "line two of the text\nline three of the text\nline four of the text\n";
// One line of enough weight to part two changes of a short text.
const std::string kMiddle = "a middle line long enough\n";
// The UTF-8 byte-order mark.
const std::string kBom = "\xEF\xBB\xBF";

const std::vector<TTriple>& Triples() {
  static const std::vector<TTriple> triples = {
      {"latin1", "caf\xE9 au lait, ch\xE8re amie\n" + kLines + "fin\n",
       "caf\xE9 au lait\n" + kLines + "fin\n",
       "caf\xE9 au lait\n" + kLines + "fin du texte \xE0 la ligne\n"},
      {"cp1252", "\x93quoted\x94 by mine \x96 a dash\n" + kLines + "last line\n",
       "\x93quoted\x94\n" + kLines + "last line\n",
       "\x93quoted\x94\n" + kLines + "last line \x85 changed\n"},
      // Short texts: the share of bytes above 127 (or a NUL) made them look binary.
      {"short-cp1252", "\x93m\x94\n" + kMiddle + "end\n", "\x93q\x94\n" + kMiddle + "end\n",
       "\x93q\x94\n" + kMiddle + "end\x92\n"},
      {"four-byte", "\xF0\x9F\x98\x80 m\n" + kMiddle + "end\n",
       "\xF0\x9F\x98\x80\n" + kMiddle + "end\n",
       "\xF0\x9F\x98\x80\n" + kMiddle + "end \xF0\x9F\x8E\x89\n"},
      {"nul", "m\0x\n"s + kMiddle + "e\n", "b\0x\n"s + kMiddle + "e\n",
       "b\0x\n"s + kMiddle + "e\0t\n"s},
      {"stray-byte", "first line, caf\xC3\xA9\n" + kLines + "last line\n",
       "first line\n" + kLines + "last line\n",
       "first line\n" + kLines + "last line with a stray \xFF byte\n"},
      {"bom", kBom + "first line by mine\n" + kLines + "last line\n",
       kBom + "first line\n" + kLines + "last line\n",
       kBom + "first line\n" + kLines + "last line by theirs\n"},
      {"bom-added", "first line\n" + kLines + "last line by mine\n",
       "first line\n" + kLines + "last line\n", kBom + "first line\n" + kLines + "last line\n"},
      {"latin1-crlf", "caf\xE9 by mine\r\ntwo\r\nthree\r\nfour\r\nfive\r\n",
       "caf\xE9\r\ntwo\r\nthree\r\nfour\r\nfive\r\n",
       "caf\xE9\r\ntwo\r\nthree\r\nfour\r\nf\xEEve\r\n"},
      {"utf16", "first line by mine\n" + kLines + "last line\n",
       "first line\n" + kLines + "last line\n", "first line\n" + kLines + "last line by theirs\n",
       true},
  };
  return triples;
}

// A file whose texts the merge cannot read: its merge is refused (notice 15), not thrown.
const TTriple kBigEndian = {"utf16be", Utf16BigEndian("mine\n" + kLines),
                            Utf16BigEndian("base\n" + kLines),
                            Utf16BigEndian("base\n" + kLines + "theirs\n")};

// A script token holding the bytes exactly.
std::string Quoted(const std::string& bytes) {
  std::string token = "\"";
  for (const unsigned char c : bytes) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", c);
    token += escape;
  }
  return token + "\"";
}

// Every file is added in t1 (Dev branches after it), and takes mine, the base and theirs in t2,
// t3 and t4.
std::string History() {
  std::string script =
      "user alice\n"
      "stream Trunk\n"
      "change Trunk alice 2024-01-01T00:00:00Z t1\n";
  std::vector<TTriple> files = Triples();
  files.push_back(kBigEndian);
  for (const TTriple& t : files) script += "  add " + std::string(t.name) + " \"start\\n\"\n";
  script += "end\nstream Dev base Trunk\n";
  const char* const changes[] = {"t2", "t3", "t4"};
  for (int i = 0; i < 3; ++i) {
    script +=
        "change Trunk alice 2024-01-0" + std::to_string(i + 2) + "T00:00:00Z " + changes[i] + "\n";
    for (const TTriple& t : files)
      script += "  edit " + std::string(t.name) + " " +
                Quoted(Stored(t, i == 0   ? t.mine
                                 : i == 1 ? t.base
                                          : t.theirs)) +
                "\n";
    script += "end\n";
  }
  return script;
}

// A byte that none of the texts holds, for a NUL while git merges: git refuses texts with NUL
// bytes, and a byte that is no line break merges as any other.
constexpr char kNulStandIn = '\x01';

std::string Replace(std::string text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

class FourWayTextTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override { Build(History()); }

  // What `git merge-file -p mine base theirs` writes.
  static std::string GitMerge(const TTriple& t) {
    KORVAN::Test::TempDir dir;
    KORVAN::Test::WriteFileBytes(dir / "mine", Replace(t.mine, '\0', kNulStandIn));
    KORVAN::Test::WriteFileBytes(dir / "base", Replace(t.base, '\0', kNulStandIn));
    KORVAN::Test::WriteFileBytes(dir / "theirs", Replace(t.theirs, '\0', kNulStandIn));
    const KORVAN::Test::TProgramRun git =
        KORVAN::Test::RunIn(dir.Path(), "git merge-file -p mine base theirs");
    EXPECT_EQ(git.Status, 0) << t.name << ": " << git.Err;
    return Stored(t, Replace(git.Out, kNulStandIn, '\0'));
  }
};

TEST_P(FourWayTextTest, SkippedRevisionsMergeAsGitMergeFileMergesTheirBytes) {
  auto processor =
      std::make_unique<CMergeProcessor>(*m_view, m_connection.get(), Stream("Dev").ID, nullptr);
  processor->CurrentStreamID = Stream("Trunk").ID;
  processor->Mode = CMergeProcessor::kListedChanges;
  processor->Options = CMergeProcessor::kTextMergeGaps;
  for (const char* change : {"t2", "t4"}) processor->ChangeRefs.Add(Change(change).ChangeID);
  processor->AddFolderPair(Path(""), Path(""), 0, false);
  ASSERT_TRUE(processor->Init());

  std::map<std::string, std::string> merged;
  std::vector<std::string> refused;
  while (TMergeAction* action = processor->NextAction()) {
    if (action->Type == TMergeAction::kTextMergeFailed) {
      refused.push_back(action->SourcePath.GetName());
    } else {
      EXPECT_EQ(action->Type, TMergeAction::kEditFile) << action->SourcePath.GetPath(true);
    }
    if (action->Type == TMergeAction::kEditFile) {
      std::string content;
      VCM::CByteBuffer chunk;
      while (action->ReadContentChunk(chunk) != 0)
        content.append(reinterpret_cast<const char*>(chunk.GetData()), chunk.GetLength());
      merged[action->SourcePath.GetName()] = content;
    }
    delete action;
  }
  processor->Close();
  EXPECT_EQ(refused, std::vector<std::string>{kBigEndian.name});
  for (const TTriple& t : Triples()) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(merged.count(t.name), 1u);
    EXPECT_EQ(merged[t.name], GitMerge(t));
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(FourWayTextTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
