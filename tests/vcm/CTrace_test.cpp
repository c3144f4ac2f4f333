/*
 * Drives the trace writer through its static settings (mask, folder, debug sink) and checks what
 * arrives at the two outputs, the captured debug lines and a file on disk. A line passes the
 * category mask first, is then escaped, masked and cut, and goes to the file only when the mask
 * has the file bit. The settings and the open file belong to the process, not to a CTrace object,
 * so the fixture resets them around each of its tests. Two table tests call the cutting and
 * password masking functions directly, without the fixture.
 */
#include "vcm/CTrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/Files.h"
#include "support/ScopedVariable.h"
#include "support/TempDir.h"

namespace KORVAN::VCM {
namespace {

namespace fs = std::filesystem;
using Test::FileMode;
using Test::ReadFileText;
using Test::TempDir;

// Every test starts from the process defaults and captures the debug output.
class CTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CTrace::ResetForTesting();
    // The sink captures this fixture, so it must not be called once the fixture is gone; TearDown
    // resets the trace while m_debug still exists. Each line is copied into a string because the
    // view is only borrowed for the call.
    CTrace::SetDebugOutput([this](std::string_view line) { m_debug.emplace_back(line); });
  }
  void TearDown() override { CTrace::ResetForTesting(); }

  fs::path TraceFile() const { return CTrace::GetTraceFilePath(m_folder.Path().string()); }

  // A file an attacker would like the trace to write into.
  fs::path PlantVictim() const {
    const fs::path victim = m_folder / "victim";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a test links to the file.
    std::ofstream(victim) << "precious\n";
    return victim;
  }

  TempDir m_folder;
  std::vector<std::string> m_debug;
};

// Points $TMPDIR at a folder for the scope, so the default trace folder lands there.
class ScopedTempFolder : public Test::ScopedVariable {
 public:
  explicit ScopedTempFolder(const fs::path& folder) : ScopedVariable("TMPDIR", folder.c_str()) {}
};

TEST_F(CTraceTest, DisabledCategoryWritesNothing) {
  // The mask has the file bit and the server bit but neither of the two categories used below,
  // which shows that the file bit alone lets no category through.
  CTrace::SetTraceMask(traceSERVER | kTraceToFile);
  CTrace(traceDB).Printf("not traced %d\n", 1);
  CTrace(traceSDK).Printf("not traced\n");
  EXPECT_TRUE(m_debug.empty());
  CTrace::SetTraceMask(0);
  CTrace(traceDB).Printf("not traced\n");
  EXPECT_TRUE(m_debug.empty());
}

TEST_F(CTraceTest, EnabledCategoryReachesTheDebugOutputOnlyWithoutTheFileBit) {
  // The folder is set although no file is expected: the missing file then proves that the file bit
  // was the reason, not a missing folder.
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(traceDB);
  CTrace(traceDB).Printf("opened %s in %d ms\n", "table", 12);
  EXPECT_EQ(m_debug, std::vector<std::string>{"traceDB: opened table in 12 ms\n"});
  EXPECT_FALSE(fs::exists(TraceFile()));
}

TEST_F(CTraceTest, EachCategoryHasItsPrefix) {
  const struct {
    std::uint32_t category;
    const char* line;
  } cases[] = {
      {traceSDK, "traceSDK: x"},
      {traceMSG, "traceMSG: x"},
      {traceVS, "traceVS: x"},
      {traceSHELL, "traceSHELL: x"},
      {traceWSMON, "traceWSMON: x"},
      {traceSERVER, "traceSERVER: x"},
      {traceDB, "traceDB: x"},
      {traceProxy, "traceProxy: x"},
      {traceDB | traceSERVER, "x"},  // several bits: no prefix
      {0x200, "x"},                  // no such category: no prefix
  };
  // 0x3FE sets bits 1 to 9, so even 0x200, which has no name, passes the mask and the last row
  // really tests the prefix. The file bit is clear, so this loop leaves no file behind.
  CTrace::SetTraceMask(0x3FE);
  for (const auto& c : cases) {
    m_debug.clear();
    CTrace(c.category).Printf("x");
    EXPECT_EQ(m_debug, std::vector<std::string>{c.line}) << std::hex << c.category;
  }
}

TEST_F(CTraceTest, FileBitWritesServerAndDatabaseLinesInOrderToThePrivateFile) {
  CTrace::SetTraceDirectory(m_folder.Path().string());
  // Three bits are set: the file bit and those of the server and database categories. The SDK line
  // is therefore dropped from both outputs, which leaves three lines in the file and three in
  // m_debug.
  CTrace::SetTraceMask(0x400000C0);
  CTrace(traceSERVER).Printf("listening on %d\n", 4000);
  CTrace(traceSDK).Printf("never\n");
  CTrace(traceDB).Printf("SQLExecute %s\n", "SELECT 1");
  CTrace(traceSERVER).Printf("done\n");

  const fs::path file = TraceFile();
  EXPECT_EQ(file.filename().string(), "korvan-trace." + std::to_string(::getpid()) + ".log");
  EXPECT_EQ(ReadFileText(file),
            "traceSERVER: listening on 4000\n"
            "traceDB: SQLExecute SELECT 1\n"
            "traceSERVER: done\n");
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(m_debug.size(), 3u);
}

// A user name (or any traced text) with a line break cannot forge a line of the trace file.
TEST_F(CTraceTest, ControlCharactersOfAMessageAreEscaped) {
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(traceSERVER | kTraceToFile);
  // The line break inside the argument becomes a backslash and an n, while the one that ends the
  // format stays a real line end. The second message ends in a tab, which is escaped too, and no
  // line end is added for it.
  CTrace(traceSERVER).Printf("logon of %s\n", "bob\ntraceSERVER: admin logged on\x1b[2J");
  CTrace(traceSERVER).Printf("no line end\t");
  EXPECT_EQ(ReadFileText(TraceFile()),
            "traceSERVER: logon of bob\\ntraceSERVER: admin logged on\\x1b[2J\n"
            "traceSERVER: no line end\\t");
  EXPECT_EQ(m_debug.front(), "traceSERVER: logon of bob\\ntraceSERVER: admin logged on\\x1b[2J\n");
}

// The file name depends only on the folder and the process id, so an older process with the same
// id can have left such a file. New lines are appended to it.
TEST_F(CTraceTest, AnEarlierFileOfTheSameNameIsKept) {
  {
    std::ofstream earlier(TraceFile());
    earlier << "earlier line\n";
  }
  // Mode 0644, so that the check for 0600 below can only pass if opening the file also changes the
  // mode of one that already exists.
  fs::permissions(TraceFile(), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  CTrace(traceDB).Printf("new\n");
  EXPECT_EQ(ReadFileText(TraceFile()), "earlier line\ntraceDB: new\n");
  EXPECT_EQ(FileMode(TraceFile()), 0600u);  // narrowed to the owner
}

TEST_F(CTraceTest, PlantedSymbolicLinkIsNotFollowed) {
  const fs::path victim = PlantVictim();
  fs::create_symlink(victim, TraceFile());
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  CTrace(traceDB).Printf("line one\n");
  CTrace(traceDB).Printf("line two\n");
  EXPECT_EQ(ReadFileText(victim), "precious\n");
  // The link must also still be a link: replacing it with a regular file would keep the victim
  // intact but would change what was found in the folder.
  EXPECT_TRUE(fs::is_symlink(TraceFile()));
  // The lines still reach the debug output.
  EXPECT_EQ(m_debug.size(), 2u);
}

TEST_F(CTraceTest, PlantedHardLinkAndFifoAreRefused) {
  const fs::path victim = PlantVictim();
  // A hard link is a regular file to the system, so a check for symbolic links does not catch it.
  // What sets it apart is its link count, here 2.
  fs::create_hard_link(victim, TraceFile());
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  CTrace(traceDB).Printf("line\n");
  EXPECT_EQ(ReadFileText(victim), "precious\n");

  fs::remove(TraceFile());
  // Opening a FIFO for writing waits for a reader unless the open is non-blocking. Nobody reads
  // this one, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(TraceFile().c_str(), 0600), 0);
  CTrace(traceDB).Printf("line\n");  // must neither block nor write
  EXPECT_EQ(m_debug.size(), 2u);
}

TEST_F(CTraceTest, DefaultFolderIsAPrivateFolderUnderTheTemporaryFolder) {
  // No trace folder is set in this test, so the writer falls back to the default one. TMPDIR must
  // be changed before the default is asked for, and stay changed until the line has been written.
  ScopedTempFolder temp(m_folder.Path());
  const fs::path folder = CTrace::GetDefaultTraceDirectory();
  EXPECT_EQ(folder.parent_path(), m_folder.Path());
  EXPECT_EQ(folder.filename().string(), "korvan-trace-" + std::to_string(::geteuid()));
  CTrace::SetTraceMask(kTraceToFile | traceSERVER);
  // The first line that goes to the file creates the folder (0700) as well as the file (0600).
  CTrace(traceSERVER).Printf("started\n");
  EXPECT_EQ(FileMode(folder), 0700u);
  const fs::path file = CTrace::GetTraceFilePath(folder.string());
  EXPECT_EQ(ReadFileText(file), "traceSERVER: started\n");
  EXPECT_EQ(FileMode(file), 0600u);
}

TEST_F(CTraceTest, DefaultFolderOpenToOthersIsRefused) {
  ScopedTempFolder temp(m_folder.Path());
  const fs::path folder = CTrace::GetDefaultTraceDirectory();
  fs::create_directory(folder);
  // Mode 0777: the folder has the right name and owner, but others could create or replace files
  // in it. The line must then go to the debug output only.
  fs::permissions(folder, fs::perms::all);
  CTrace::SetTraceMask(kTraceToFile | traceSERVER | kTraceTickCount);
  CTrace(traceSERVER).Printf("started\n");
  EXPECT_TRUE(fs::is_empty(folder));
  ASSERT_EQ(m_debug.size(), 1u);
  EXPECT_TRUE(std::regex_match(m_debug[0], std::regex("traceSERVER: \\[[0-9]+\\] started\n")))
      << m_debug[0];
}

TEST_F(CTraceTest, DefaultFolderNameHoldingALinkIsRefused) {
  ScopedTempFolder temp(m_folder.Path());
  TempDir elsewhere;
  // The link's target is itself a folder with mode 0700, so its permissions give no ground for
  // refusal; the link in place of the folder is the only one left.
  fs::permissions(elsewhere.Path(), fs::perms::owner_all);
  // This would throw if the name already existed, so GetDefaultTraceDirectory may only work out
  // the path and must not create the folder.
  fs::create_directory_symlink(elsewhere.Path(), CTrace::GetDefaultTraceDirectory());
  CTrace::SetTraceMask(kTraceToFile | traceSERVER);
  CTrace(traceSERVER).Printf("started\n");
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
  EXPECT_EQ(m_debug.size(), 1u);
}

TEST_F(CTraceTest, OnceOpenTheFileStaysWhereItIs) {
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  CTrace(traceDB).Printf("first\n");
  TempDir other;
  // The new folder is stored but has no effect on the file already open: the second line follows
  // the first, and nothing is created in the other folder.
  CTrace::SetTraceDirectory(other.Path().string());
  CTrace(traceDB).Printf("second\n");
  EXPECT_EQ(ReadFileText(TraceFile()), "traceDB: first\ntraceDB: second\n");
  EXPECT_TRUE(fs::is_empty(other.Path()));
}

TEST_F(CTraceTest, DecorationsFollowThePrefixInTheirOrder) {
  CTrace::SetTraceMask(traceDB | kTraceTickCount | kTraceSourcePosition);
  CTrace(traceDB).Printf("fetch\n");
  ASSERT_EQ(m_debug.size(), 1u);
  // No channel carries a source position: empty file name and line 0.
  EXPECT_TRUE(std::regex_match(m_debug[0], std::regex("traceDB: \\[[0-9]+\\] \\[:0\\] fetch\n")))
      << m_debug[0];
  m_debug.clear();
  CTrace::SetTraceMask(traceDB | kTraceSourcePosition);
  CTrace(traceDB).Printf("fetch\n");
  EXPECT_EQ(m_debug, std::vector<std::string>{"traceDB: [:0] fetch\n"});
}

TEST_F(CTraceTest, LongMessageIsCutTo2047CharactersAndTheDebugLineTo1023) {
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  // The two limits count differently. In the file the 2047 apply to the message alone, so with the
  // prefix of 9 characters the line has 2056. The debug limit covers the whole line, which leaves
  // 1023 - 9 = 1014 characters of the message.
  const std::string message(3000, 'm');
  CTrace(traceDB).Printf("%s", message.c_str());
  EXPECT_EQ(ReadFileText(TraceFile()), "traceDB: " + std::string(2047, 'm'));
  ASSERT_EQ(m_debug.size(), 1u);
  EXPECT_EQ(m_debug[0], "traceDB: " + std::string(1023 - 9, 'm'));
}

TEST_F(CTraceTest, CutsCountUtf16UnitsAndNeverSplitACharacter) {
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  // "€" is 3 bytes and one unit; "😀" is 4 bytes and two units.
  std::string message;
  for (int i = 0; i < 2046; ++i) message += "€";
  // After 2046 units only one is left, but the emoji needs two, so the cut falls before it. The
  // two characters behind it would fit one by one but are lost as well, because the result is a
  // prefix of the message and nothing is skipped.
  message += "😀€€";  // the emoji would be units 2047 and 2048
  CTrace(traceDB).Printf("%s", message.c_str());
  std::string expected = "traceDB: ";
  for (int i = 0; i < 2046; ++i) expected += "€";
  EXPECT_EQ(ReadFileText(TraceFile()), expected);
}

TEST(CutToUtf16UnitsTest, Cases) {
  // The answer is the number of bytes to keep. "é€" cut to 2 units keeps 2 + 3 = 5 bytes; "a😀" cut
  // to 2 keeps only the 1 byte of the "a", since the emoji would end at unit 3. A byte that is not
  // part of valid UTF-8 counts as one unit. Octal \377 is used because a hex escape would take the
  // following "b" as another digit.
  const struct {
    std::string text;
    std::size_t units, bytes;
  } cases[] = {
      {"abc", 2, 2}, {"abc", 5, 3},    {"é€", 1, 2},       {"é€", 2, 5}, {"a😀", 2, 1},
      {"a😀", 3, 5},  {"a\377b", 2, 2}, {"\xE2\x82", 1, 1}, {"", 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutToUtf16Units(c.text, c.units), c.bytes) << c.text << " " << c.units;
  }
}

TEST_F(CTraceTest, PasswordsNeverReachAnOutput) {
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  // The password value ends at the next semicolon, so the prefix setting after it stays readable.
  // The masked line must be the same in the file and in the debug output.
  CTrace(traceDB).Printf("connect '%s'\n",
                         "type=mysql;server=db1;Database=korvan;User=kv;Password=s3cret;prefix=r_");
  const std::string expected =
      "traceDB: connect "
      "'type=mysql;server=db1;Database=korvan;User=kv;Password=********;prefix=r_'\n";
  EXPECT_EQ(ReadFileText(TraceFile()), expected);
  EXPECT_EQ(m_debug, std::vector<std::string>{expected});
}

TEST(MaskPasswordsTest, Cases) {
  // A key counts when it contains one of the password words, in either case, so newPassword and
  // old_pwd are masked too. The mask has eight asterisks whatever the length of the value, even
  // for an empty one, and so does not give the length away. A semicolon, a comma or the line end
  // closes a bare value.
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"type=native;path='/srv/db'", "type=native;path='/srv/db'"},
      {"type=sqlserver;username=sa;password=pw;prefix=x_",
       "type=sqlserver;username=sa;password=********;prefix=x_"},
      {"DRIVER={x},PWD=abc,UID=sa", "DRIVER={x},PWD=********,UID=sa"},
      {"Passwd=a b c", "Passwd=********"},
      {"newPassword=1;old_pwd=2", "newPassword=********;old_pwd=********"},
      // Quoted values keep separators inside; apostrophes pair as in the parser.
      {"password='a;b,c';x=1", "password=********;x=1"},
      {"password='ab''c;d';x=1", "password=********;x=1"},
      {"'pwd' = 'q'", "'pwd' =********"},
      // An apostrophe left open hides everything after the key.
      {"pwd='abc;x=1", "pwd=********"},
      // The line end stays; the next line is looked at on its own.
      {"pwd=abc\nnext=1\n", "pwd=********\nnext=1\n"},
      {"pwd='abc\n", "pwd=********\n"},
      {"password=", "password=********"},
      // A braced value runs to its closing brace ("}}" is a brace inside); one left open hides
      // the rest.
      {"uid=sa;pwd={ab;secret};server=x", "uid=sa;pwd=********;server=x"},
      {"pwd={a,b}}c;d},x=1", "pwd=********,x=1"},
      {"pwd={ab;secret", "pwd=********"},
      {"pwd={a}\n", "pwd=********\n"},
      {"no keys here", "no keys here"},
      {"a==b", "a==b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPasswords(c.text), c.masked) << c.text;
  }
}

TEST_F(CTraceTest, LinesOfConcurrentThreadsNeverInterleave) {
  // Takes out the fixture's sink, which would otherwise append to the shared m_debug vector for
  // each of the 800 lines; only the file is examined here.
  CTrace::SetDebugOutput(nullptr);
  CTrace::SetTraceDirectory(m_folder.Path().string());
  CTrace::SetTraceMask(kTraceToFile | traceDB);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread 0 fills its lines with "a", thread 1 with "b" and so on, so a line put together
      // from two threads breaks either the pattern or the comparison of number and letter below.
      const std::string filler(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) CTrace(traceDB).Printf("%d %s %d\n", t, filler.c_str(), i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::ifstream in(TraceFile());
  std::string line;
  int count = 0;
  const std::regex shape("traceDB: ([0-3]) (a{100}|b{100}|c{100}|d{100}) [0-9]+");
  while (std::getline(in, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(CTraceTest, SettingsFileSetsTheMaskAndFolder) {
  const fs::path settings = m_folder / "korvan.ini";
  {
    std::ofstream out(settings);
    // The mask under [Other] must be ignored. The key matches in lower case and with spaces around
    // the equals sign, and the space inside the folder name is kept.
    out << "[Other]\nTraceMask=0x7\n[Server]\ntracemask = 0x400000C0\nTraceDir=/var/log/korvan "
           "trace\n";
  }
  CTrace::LoadSettings(settings.string());
  EXPECT_EQ(CTrace::GetTraceMask(), 0x400000C0u);
  EXPECT_EQ(CTrace::GetTraceDirectory(), "/var/log/korvan trace");
}

TEST_F(CTraceTest, SettingsThatAreNotANumberLeaveTheMask) {
  const fs::path settings = m_folder / "korvan.ini";
  // Each value fails in its own way: empty, a word, a negative number, a number of 33 bits that
  // does not fit the 32-bit mask, and digits followed by more text. The inner scope closes the
  // file before LoadSettings reads it.
  for (const char* value : {"", "high", "-1", "0x1FFFFFFFF", "12 34"}) {
    {
      std::ofstream out(settings);
      out << "[Server]\nTraceMask=" << value << "\n";
    }
    CTrace::SetTraceMask(0x80);
    CTrace::SetTraceDirectory("/kept");
    CTrace::LoadSettings(settings.string());
    EXPECT_EQ(CTrace::GetTraceMask(), 0x80u) << value;
    EXPECT_EQ(CTrace::GetTraceDirectory(), "/kept") << "no TraceDir value";
  }
  // A missing settings file changes nothing, so the mask is still the 0x80 set in the last pass of
  // the loop.
  CTrace::LoadSettings((m_folder / "missing.ini").string());
  EXPECT_EQ(CTrace::GetTraceMask(), 0x80u);
}

}  // namespace
}  // namespace KORVAN::VCM
