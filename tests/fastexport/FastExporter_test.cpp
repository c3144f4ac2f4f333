/*
 * Builds small repositories through CExportFixture, runs the exporter over them and compares what
 * comes back with exact text. A test first adds folders, streams, users and changes, keeping the
 * returned ids to link them, and then calls Run with a trunk path and options. Run gives back
 * whether the export succeeded, the git fast-import stream or preview text, and the diagnostics.
 * Whole and Cut add the framing lines to expected streams, so a test spells out just the commands
 * between them. Because the comparisons are byte for byte, a change in command order, mark
 * numbering or diagnostic wording shows up here.
 */
#include "tools/fastexport/FastExporter.h"

#include <gtest/gtest.h>

#include <string>

#include "fastexport/CExportFixture.h"

namespace KORVAN::FastExport {
namespace {

using Test::CExportFixture;
using Test::TExportOptions;

// Seconds in a day, for change times that are easy to recognise in the expected streams: kT0 +
// kDay is printed as 1000086400.
constexpr std::int64_t kDay = 86400;
// Base time in seconds since 1970, written to the stream unchanged with the zone +0000.
constexpr std::int64_t kT0 = 1000000000;

// The stream of an export that ran to its end: its commands between the first line, which makes
// git fast-import insist on the last, and the last.
std::string Whole(const std::string& commands) { return "feature done\n" + commands + "done\n"; }
// The stream of an export that failed: the first line and what was written, never the last.
std::string Cut(const std::string& commands) { return "feature done\n" + commands; }

// Development/Main with two files in its starting tree; Development/Dev branches off after
// Main's second change and renames and edits a file; Main then deletes a file.
class GoldenRepository : public CExportFixture {
 public:
  // The order of the calls matters to the expected text, since the golden streams depend on the
  // change references, the file ids and the branch point set here.
  GoldenRepository() {
    const std::uint32_t development = Folder("Development");
    const std::uint32_t main = Stream(development, "Main");
    StartFile(main, "readme.txt", 1, "hello\n");
    StartFile(main, "src/a.c", 2, "int a;\n");
    User(7, "ann@example.com");
    // This change has no entries, so it gets no commit under its own message; its time, kT0, is
    // the one printed on the "Initial Commit" that carries the starting tree.
    Change(main, 1, "create", kT0);
    const std::uint32_t edit = Change(main, 2, "edit", kT0 + kDay, 7);
    // The two numbers after the path are file id and revision: readme.txt is file 1 from the
    // starting tree, now at revision 2. The next call adds file 3 at its first revision.
    File(edit, 1, "readme.txt", 1, 2, "hello world\n");
    File(edit, 0, "src/b.c", 3, 1, "b\n");
    // A change that touches only folders has nothing git can store. The golden stream has no
    // commit for it and it uses up no mark: "edit" is :2 and the next marked commit, "dev work",
    // is :3.
    const std::uint32_t folders = Change(main, 3, "folders only", kT0 + 2 * kDay, 7);
    FolderItem(folders, "docs");
    // The last argument is the branch point, a change reference on the parent. Dev starts at
    // Main's change 2, which is mark :2, so its branch is written with "from :2".
    const std::uint32_t dev = Stream(development, "Dev", main, 2);
    const std::uint32_t work = Change(dev, 4, "dev work", kT0 + 3 * kDay, 7);
    // The trailing path is the old name. It makes the exporter write an R command from src/a.c to
    // src/a2.c before the M command that carries the new content under the new name.
    File(work, 1, "src/a.c", 2, 2, "int a = 1;\n", "src/a2.c");
    const std::uint32_t remove = Change(main, 5, "delete", kT0 + 4 * kDay);
    Delete(remove, "src/b.c");
  }
};

// The golden repository's first two commits, on a branch.
std::string GoldenStart(const std::string& branch) {
  // The branch is a parameter because these two commits are the same in both modes: they go to
  // "Main" normally and to "master" when flattened. The "data" counts cover the content alone;
  // "int a;" with its newline is 7 bytes, and the exporter adds one more newline after it, hence
  // the doubled ones.
  return "commit refs/heads/" + branch +
         "\n"
         "mark :1\n"
         "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
         "data 14\n"
         "Initial Commit\n"
         "M 644 inline \"src/a.c\"\n"
         "data 7\n"
         "int a;\n\n"
         "M 644 inline \"readme.txt\"\n"
         "data 6\n"
         "hello\n\n"
         "commit refs/heads/" +
         branch +
         "\n"
         "mark :2\n"
         "committer ann@example.com <ann@example.com> 1000086400 +0000\n"
         "data 4\n"
         "edit\n"
         "M 644 inline \"readme.txt\"\n"
         "data 12\n"
         "hello world\n\n"
         "M 644 inline \"src/b.c\"\n"
         "data 2\n"
         "b\n\n";
}

// Pins the whole stream with default options. Dev is written at its branch point, so "dev work" of
// day 3 takes mark :3 and comes before Main's "delete" of day 4 with mark :4.
TEST(FastExporterTest, WritesTheGoldenStream) {
  GoldenRepository repository;
  const auto first = repository.Run("Development/Main");
  EXPECT_TRUE(first.Done);
  EXPECT_EQ(first.Err, "");
  // The Dev branch opens with an extra commit that repeats the committer, time and message of the
  // change it starts from and names it with "from :2". That commit has no mark, so the numbering
  // goes on with the first real change of Dev.
  EXPECT_EQ(first.Out,
            Whole(GoldenStart("Main") +
                  "commit refs/heads/Dev\n"
                  "committer ann@example.com <ann@example.com> 1000086400 +0000\n"
                  "data 4\n"
                  "edit\n"
                  "from :2\n"
                  "commit refs/heads/Dev\n"
                  "mark :3\n"
                  "committer ann@example.com <ann@example.com> 1000259200 +0000\n"
                  "data 8\n"
                  "dev work\n"
                  "R \"src/a.c\" \"src/a2.c\"\n"
                  "M 644 inline \"src/a2.c\"\n"
                  "data 11\n"
                  "int a = 1;\n\n"
                  "commit refs/heads/Main\n"
                  "mark :4\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000345600 +0000\n"
                  "data 6\n"
                  "delete\n"
                  "D \"src/b.c\"\n"));
  // A second run over the same repository must give identical bytes, so neither marks nor branch
  // names may carry over from one run to the next.
  EXPECT_EQ(repository.Run("Development/Main").Out, first.Out);
}

// With flatten, Dev's commits go straight onto "master" after mark :2, so there is no opening
// branch commit and no "from" for them.
TEST(FastExporterTest, WritesTheGoldenFlattenedStream) {
  GoldenRepository repository;
  const auto result = repository.Run("Development/Main", TExportOptions().WithFlatten());
  EXPECT_TRUE(result.Done);
  // Dev continues the mainline after Main's second change: Main is tagged there, and Main's
  // later change is not written.
  EXPECT_EQ(result.Out, Whole(GoldenStart("master") +
                              "tag Main\n"
                              "from :2\n"
                              "tagger ann@example.com <ann@example.com> 1000086400 +0000\n"
                              "data 0\n"
                              "commit refs/heads/master\n"
                              "mark :3\n"
                              "committer ann@example.com <ann@example.com> 1000259200 +0000\n"
                              "data 8\n"
                              "dev work\n"
                              "R \"src/a.c\" \"src/a2.c\"\n"
                              "M 644 inline \"src/a2.c\"\n"
                              "data 11\n"
                              "int a = 1;\n\n"));
}

// Development/Main with ten changes; A branches off after the third, B after the seventh; A
// has a child A1 after its own first change.
class TwoChildren : public CExportFixture {
 public:
  // Main gets references 10 to 100 in steps of ten, which leaves room between them for the
  // children's own changes 31 and 71. Branch point 30 therefore has three Main changes at or below
  // it, and 70 has seven.
  TwoChildren() {
    development = Folder("Development");
    main = Stream(development, "Main");
    for (std::uint32_t ref = 1; ref <= 10; ++ref)
      Delete(Change(main, ref * 10, "c", kT0 + ref), "x");
    a = Stream(development, "A", main, 30);
    Change(a, 31, "a", kT0 + 31);
    a1 = Stream(development, "A1", a, 31);
    b = Stream(development, "B", main, 70);
    Change(b, 71, "b", kT0 + 71);
  }
  std::uint32_t development = 0;
  std::uint32_t main = 0;
  std::uint32_t a = 0;
  std::uint32_t a1 = 0;
  std::uint32_t b = 0;
};

// Preview prints a "Processed" line where a child branches off. Its number counts from the start
// of the stream, not from the previous line: Main shows 3 at A and then 7 at B, not 4. Two leading
// spaces mark one level of children.
TEST(FastExporterTest, PreviewWritesTheIndentedTreeOfBranches) {
  struct TCase {
    const char* Name;
    TExportOptions Options;
    std::string Expected;
  };
  // With A and B both present, B branches off latest and is written as "master"; when A is
  // ignored, B is the one child left and keeps its own name. Forcing A makes the mainline leave
  // Main after three changes, so B and Main's later changes are not listed, and A1 then continues
  // from A. The ignore list is separated by semicolons, and an empty entry or an unknown stream in
  // it does no harm.
  const TCase cases[] = {
      {"latest child is mainline", TExportOptions(),
       "Processed 3 changes from stream 'Main'\n"
       "Branch create 'A' from 'Main'\n"
       "  Processed 1 changes from stream 'A'\n"
       "  Branch create 'A1' from 'A'\n"
       "Processed 7 changes from stream 'Main'\n"
       "Branch create 'master' from 'Main'\n"},
      {"flatten", TExportOptions().WithFlatten(),
       "Processed 3 changes from stream 'Main'\n"
       "Branch create 'A' from 'master'\n"
       "  Processed 1 changes from stream 'A'\n"
       "  Branch create 'A1' from 'A'\n"
       "Processed 7 changes from stream 'Main'\n"
       "Tag 'Main' from 'master'\n"},
      {"forced mainline", TExportOptions().WithFlatten().WithForced("Development/A"),
       "Processed 3 changes from stream 'Main'\n"
       "Tag 'Main' from 'master'\n"
       "  Processed 1 changes from stream 'A'\n"
       "  Tag 'A' from 'master'\n"},
      {"ignored stream", TExportOptions().WithIgnored("Development/Nothing;;Development/A"),
       "Processed 7 changes from stream 'Main'\n"
       "Branch create 'B' from 'Main'\n"},
  };
  for (const auto& c : cases) {
    // A fresh repository for each case keeps one run from affecting the next.
    TwoChildren repository;
    // WithPreview changes the object it is called on, and the table of cases is const, so the
    // options are copied first.
    TExportOptions options = c.Options;
    options.WithPreview();
    const auto result = repository.Run("Development/Main", options);
    EXPECT_TRUE(result.Done) << c.Name;
    EXPECT_EQ(result.Out, c.Expected) << c.Name;
  }
}

// The top folder is left out of a branch name, the folders below it are joined to the stream name
// with underscores, and spaces turn into underscores: Projects/Team One/Main becomes
// Team_One_Main.
TEST(FastExporterTest, BranchNamesComeFromFoldersAndAreMadeUnique) {
  CExportFixture repository;
  const std::uint32_t projects = repository.Folder("Projects");
  const std::uint32_t team = repository.Folder("Team One", projects);
  const std::uint32_t main = repository.Stream(team, "Main");
  repository.Change(main, 1, "c", kT0);
  repository.Change(main, 2, "c", kT0);
  const std::uint32_t other = repository.Folder("Team", projects);
  // Folder "Team" with stream "One Main" gives Team_One_Main as well, the name the trunk already
  // holds, so this stream gets the suffix _2.
  const std::uint32_t clash = repository.Stream(other, "One Main", main, 1);
  // R1 lies below a folder named "Releases" and is not exported, so neither the preview nor the
  // diagnostics mention it.
  const std::uint32_t releases = repository.Folder("Releases", team);
  repository.Stream(releases, "R1", main, 1);
  // This stream branches off latest, at change 2, and is therefore written as "master". Its own
  // name still has to be made acceptable to git, and that is reported although the name does not
  // appear in the output.
  const std::uint32_t weird = repository.Stream(team, "a..b:c", main, 2);
  (void)clash;
  (void)weird;
  const auto result = repository.Run("Projects/Team One/Main", TExportOptions().WithPreview());
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Out,
            "Processed 1 changes from stream 'Team_One_Main'\n"
            "Branch create 'Team_One_Main_2' from 'Team_One_Main'\n"
            "Processed 2 changes from stream 'Team_One_Main'\n"
            "Branch create 'master' from 'Team_One_Main'\n");
  // The refused name is reported ahead of the clash because a clash is said only when the walk
  // reaches the branch. Stream 5 is "One Main": ids count folders and streams together in the
  // order they were added, Projects being 1.
  EXPECT_EQ(result.Err,
            "** Stream 'a..b:c' is written as branch 'Team_One_a._b_c': git refuses the name\n"
            "** Branch name 'Team_One_Main' is taken; stream 5 is exported as "
            "'Team_One_Main_2'\n");
}

// The limit counts characters, not bytes. The kept name is 31 letters plus one two-byte character,
// 33 bytes in all; cutting at 32 bytes would split that character and leave invalid UTF-8.
TEST(FastExporterTest, ALongStreamNameIsCutToItsFirst32Characters) {
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  repository.Change(main, 1, "c", kT0);
  // 31 letters, a two-byte character as the 32nd, then more.
  const std::string first31 = "abcdefghijklmnopqrstuvwxyzABCDE";
  repository.Stream(d, first31 + "\xC3\xA9" + "\xC3\xBCtail", main, 1);
  const auto result = repository.Run("D/Main", TExportOptions().WithPreview());
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Out, "Processed 1 changes from stream 'Main'\n"
                        "Branch create '" + first31 + "\xC3\xA9' from 'Main'\n");
}

// Names and messages that git fsck refuses are written in a form it takes, each with a
// diagnostic naming the original.
TEST(FastExporterTest, NamesAndMessagesGitRefusesAreMadeSafeWithADiagnostic) {
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  // A user name made of nothing but blanks counts as no name, so the commit below gets the
  // placeholder committer although the change has a user.
  repository.User(3, " \t ");
  // (A message with NUL bytes is shown by the round trip through git: this back end keeps a
  // text only up to its first NUL.)
  const std::uint32_t change = repository.Change(main, 1, "twoparts", kT0, 3);
  // These paths are forms that git treats as ".git": other letter case, the short name git~1 that
  // Windows file systems may give it, and trailing dots and spaces. The offending component alone
  // gets an underscore, which replaces a leading dot (".GIT" becomes "_GIT") or goes in front of
  // other names ("git~1" becomes "_git~1").
  repository.File(change, 0, ".GIT/config", 1, 1, "c");
  repository.File(change, 0, "sub/git~1", 2, 1, "g");
  repository.File(change, 0, ".git. .", 3, 1, "d");
  // A name that merely begins with ".git" is ordinary and must pass through unchanged and without
  // a diagnostic.
  repository.File(change, 0, ".gitignore", 4, 1, "i");
  // Deletions need the same rewriting as additions. Otherwise the D command would name a path that
  // the stream never created.
  repository.Delete(change, "old/.Git");
  repository.Stream(d, "-x", main, 1);
  repository.Stream(d, "HEAD", main, 1);
  const auto result = repository.Run("D/Main");
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Err,
            "** Stream '-x' is written as branch '_-x': git refuses the name\n"
            "** Stream 'HEAD' is written as branch '_HEAD': git refuses the name\n"
            "** Path '.GIT/config' is written as '_GIT/config': git refuses the name\n"
            "** Path 'sub/git~1' is written as 'sub/_git~1': git refuses the name\n"
            "** Path '.git. .' is written as '_git. .': git refuses the name\n"
            "** Path 'old/.Git' is written as 'old/_Git': git refuses the name\n");
  const std::string placeholder = "unknown@korvan.invalid <unknown@korvan.invalid>";
  // Searching with rfind from position 0 can match only at the very start, so this checks a
  // prefix; the rest of the stream is left to the check that follows.
  EXPECT_EQ(
      result.Out.rfind("feature done\ncommit refs/heads/Main\nmark :1\ncommitter " + placeholder +
                           " 1000000000 +0000\ndata 8\ntwoparts\n"
                           "M 644 inline \"_GIT/config\"\ndata 1\nc\n"
                           "M 644 inline \"sub/_git~1\"\ndata 1\ng\n"
                           "M 644 inline \"_git. .\"\ndata 1\nd\n"
                           "M 644 inline \".gitignore\"\ndata 1\ni\n"
                           "D \"old/_Git\"\n"
                           "commit refs/heads/master\n",
                       0),
      0u)
      << result.Out;
  // The first child is the mainline; the other keeps its name made safe.
  EXPECT_NE(result.Out.find("commit refs/heads/_HEAD\n"), std::string::npos);
}

// A path holding a name that no form makes a git tree entry (stored before the server refused
// such names in new paths) ends the export before the path is written: the run fails with a
// diagnostic naming it, and what came before stays a whole stream.
TEST(FastExporterTest, APathGitCannotTakeEndsTheExportBeforeIt) {
  // Adds every name as one component, so "a/b" becomes a single component that contains a slash,
  // and not a folder with a file in it.
  const auto components = [](std::initializer_list<const char*> names) {
    VCM::CFilePath path;
    for (const char* name : names) path.AppendComponent(name);
    return path;
  };
  // The last case is a path without components; the diagnostic shows it as an empty pair of
  // quotes.
  const std::pair<VCM::CFilePath, std::string> cases[] = {
      {components({"src", ".."}), "src/.."},
      {components({".", "x"}), "./x"},
      {components({"a/b"}), "a/b"},
      {VCM::CFilePath(), ""},
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(shown);
    CExportFixture repository;
    const std::uint32_t main = repository.Stream(repository.Folder("D"), "Main");
    repository.File(repository.Change(main, 1, "before", kT0), 0, "ok.txt", 1, 1, "ok");
    const std::uint32_t bad = repository.Change(main, 2, "bad", kT0 + kDay);
    // The bad path is the first entry of its change, and good entries follow both in the same
    // change and in the next one. None of them may be written once the export has ended.
    repository.File(bad, 0, path, 2, 1, "bad");
    repository.File(bad, 0, "after.txt", 3, 1, "after");
    repository.Delete(repository.Change(main, 3, "later", kT0 + 2 * kDay), "ok.txt");
    const auto result = repository.Run("D/Main");
    EXPECT_FALSE(result.Done);
    EXPECT_EQ(result.Err, "** Path '" + shown +
                              "' holds a name git cannot take (empty, \".\", \"..\" or with "
                              "'/'); the export ends here\n");
    // The stream stops after change 1. Not even the commit header of change 2 is there, so no
    // half-written commit is left, and the missing "done" makes git fast-import report the stream
    // as incomplete.
    EXPECT_EQ(result.Out,
              Cut("commit refs/heads/Main\nmark :1\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
                  "data 6\nbefore\nM 644 inline \"ok.txt\"\ndata 2\nok\n"));
  }
  // In the tree the trunk starts with, too.
  CExportFixture repository;
  const std::uint32_t main = repository.Stream(repository.Folder("D"), "Main");
  repository.StartFile(main, "src/../x", 1, "x");
  repository.Change(main, 1, "create", kT0);
  const auto result = repository.Run("D/Main");
  EXPECT_FALSE(result.Done);
  EXPECT_EQ(result.Err, "** Path 'src/../x' holds a name git cannot take (empty, \".\", \"..\" "
                        "or with '/'); the export ends here\n");
  EXPECT_EQ(result.Out.find("src/../x"), std::string::npos);
}

// A name made unique is said only where the walk writes it: with flatten the child continues
// the mainline and its name is never written.
TEST(FastExporterTest, ARenamedBranchIsSaidOnlyWhereItsNameIsWritten) {
  // The folders are P (1) and Q (3), and each holds a stream called Main (2 and 4). Top folders do
  // not enter branch names, so the two collide and the diagnostic names stream 4.
  CExportFixture repository;
  const std::uint32_t main = repository.Stream(repository.Folder("P"), "Main");
  repository.Delete(repository.Change(main, 1, "c", kT0), "x");
  const std::uint32_t other = repository.Stream(repository.Folder("Q"), "Main", main, 1);
  repository.Delete(repository.Change(other, 2, "d", kT0), "y");
  const std::string taken = "** Branch name 'Main' is taken; stream 4 is exported as 'Main_2'\n";
  const auto branched = repository.Run("P/Main");
  EXPECT_TRUE(branched.Done);
  EXPECT_EQ(branched.Err, taken);
  EXPECT_NE(branched.Out.find("commit refs/heads/Main_2\n"), std::string::npos);
  // The same repository flattened: stream 4 is written to "master", so the suffixed name must be
  // missing from both the stream and the diagnostics.
  const auto flat = repository.Run("P/Main", TExportOptions().WithFlatten());
  EXPECT_TRUE(flat.Done);
  EXPECT_EQ(flat.Err, "");
  EXPECT_EQ(flat.Out.find("Main_2"), std::string::npos);
}

// A refused trunk gives two diagnostics, a general line with the path as given and then the cause,
// which names the part of the path that went wrong.
TEST(FastExporterTest, ATrunkThatIsNoExportableStreamIsRefused) {
  CExportFixture repository;
  const std::uint32_t development = repository.Folder("Development");
  const std::uint32_t main = repository.Stream(development, "Main");
  // Upper case on purpose: the folder names that are not exported are matched without regard to
  // case.
  const std::uint32_t archive = repository.Folder("ARCHIVE", development);
  repository.Stream(archive, "Old", main, 0);
  const std::pair<const char*, const char*> cases[] = {
      {"Development",
       "** 'Development' is a stream folder: give a stream in it (folder and stream joined by "
       "\"/\")\n"},
      {"Development/Main/Extra", "** 'Development/Main' is a stream, not a stream folder\n"},
      {"Nowhere/Main",
       "** There is no stream or stream folder 'Nowhere' in the repository's top level\n"},
      {"Development/ARCHIVE/Old",
       "** Streams below a folder named 'release', 'releases', 'archive' or 'features' are not "
       "exported\n"},
      {"", "** '' is not a stream path (folder streams and stream joined by \"/\")\n"},
  };
  for (const auto& [trunk, cause] : cases) {
    const auto result = repository.Run(trunk);
    EXPECT_FALSE(result.Done) << trunk;
    // The opening line is already out when the trunk is looked up, so a refused trunk still yields
    // "feature done" with nothing after it.
    EXPECT_EQ(result.Out, Cut("")) << trunk;
    EXPECT_EQ(result.Err, "** Unable to load stream '" + std::string(trunk) + "'\n" + cause);
  }
}

// The starting tree and the entries of the first change must not merge into one commit. Both
// commits carry the time of change 1, but the starting tree goes under mark :1 and "new.txt" under
// :2.
TEST(FastExporterTest, TheTrunksFirstChangeIsWrittenAfterTheInitialCommit) {
  CExportFixture repository;
  const std::uint32_t main = repository.Stream(repository.Folder("D"), "Main");
  repository.StartFile(main, "base.txt", 1, "base\n");
  const std::uint32_t first = repository.Change(main, 1, "first", kT0);
  repository.File(first, 0, "new.txt", 2, 1, "new\n");
  const auto result = repository.Run("D/Main");
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Out,
            Whole("commit refs/heads/Main\nmark :1\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
                  "data 14\nInitial Commit\n"
                  "M 644 inline \"base.txt\"\ndata 5\nbase\n\n"
                  "commit refs/heads/Main\nmark :2\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
                  "data 5\nfirst\n"
                  "M 644 inline \"new.txt\"\ndata 4\nnew\n\n"));
}

// Main has an empty starting tree and a change without entries, so nothing is written for it. The
// child's opening commit still takes the message and time of change 1, but has no mark to refer
// to.
TEST(FastExporterTest, ABranchOffAParentWithoutCommitsStartsAsARootCommit) {
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  repository.Change(main, 1, "create", kT0);
  const std::uint32_t child = repository.Stream(d, "Child", main, 1);
  const std::uint32_t work = repository.Change(child, 2, "work", kT0 + 1);
  repository.File(work, 0, "f", 1, 1, "f");
  const auto result = repository.Run("D/Main");
  EXPECT_TRUE(result.Done);
  // Main wrote no commit: the child's branch has no "from".
  EXPECT_EQ(result.Out,
            Whole("commit refs/heads/Child\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
                  "data 6\ncreate\n"
                  "commit refs/heads/Child\nmark :1\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000001 +0000\n"
                  "data 4\nwork\n"
                  "M 644 inline \"f\"\ndata 1\nf\n"));
  // Flattened, the child continues the mainline; Main has no commit to be tagged.
  const auto flat = repository.Run("D/Main", TExportOptions().WithFlatten());
  EXPECT_TRUE(flat.Done);
  // A tag needs a commit to point at, so none may be written for Main here, and the child's work
  // becomes the first commit of "master".
  EXPECT_EQ(flat.Out.find("tag "), std::string::npos);
  EXPECT_EQ(flat.Out.rfind("feature done\ncommit refs/heads/master\nmark :1\n", 0), 0u) << flat.Out;
}

// With branch point 0 and no change on the parent there is no message or time to copy, so the
// opening commit is written with time 0 and an empty message.
TEST(FastExporterTest, AChildOfAStreamWithoutChangesIsStillExported) {
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  const std::uint32_t child = repository.Stream(d, "Child", main, 0);
  const std::uint32_t work = repository.Change(child, 2, "work", kT0);
  repository.File(work, 0, "f", 1, 1, "f");
  const auto result = repository.Run("D/Main");
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Out,
            Whole("commit refs/heads/Child\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 0 +0000\n"
                  "data 0\n"
                  "commit refs/heads/Child\nmark :1\n"
                  "committer unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
                  "data 4\nwork\n"
                  "M 644 inline \"f\"\ndata 1\nf\n"));
  EXPECT_EQ(repository.Run("D/Main", TExportOptions().WithPreview()).Out,
            "Processed 0 changes from stream 'Main'\n"
            "Branch create 'Child' from 'Main'\n");
}

// One lost revision must not stop the export. The file is written with no content, the next file
// of the same change follows as usual, and the run as a whole still counts as failed.
TEST(FastExporterTest, AnUnreadableRevisionIsWrittenEmptyAndFailsTheRun) {
  CExportFixture repository;
  const std::uint32_t main = repository.Stream(repository.Folder("D"), "Main");
  repository.Change(main, 1, "create", kT0);
  const std::uint32_t change = repository.Change(main, 2, "edit", kT0);
  // The final false makes the content of this revision unreadable. The pair in the diagnostic,
  // (4,3), is the file id and the revision given here.
  repository.File(change, 0, "lost.bin", 4, 3, "", {}, false);
  repository.File(change, 0, "kept.txt", 5, 1, "kept");
  const auto result = repository.Run("D/Main");
  EXPECT_FALSE(result.Done);
  EXPECT_EQ(result.Err, "** Generating empty revision for (4,3)\n");
  EXPECT_NE(result.Out.find("M 644 inline \"lost.bin\"\ndata 0\nM 644 inline \"kept.txt\"\n"
                            "data 4\nkept\n"),
            std::string::npos);
}

// The failure stays within the child: its change 3 is not written after the broken change 2, while
// the walk returns to Main and writes change 4.
TEST(FastExporterTest, AMissingFileRecordEndsOnlyThatStreamsWalk) {
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  repository.StartFile(main, "a", 1, "a");
  repository.Change(main, 1, "create", kT0);
  const std::uint32_t child = repository.Stream(d, "Child", main, 1);
  const std::uint32_t broken = repository.Change(child, 2, "broken", kT0);
  repository.File(broken, 1, "a", CExportFixture::kMissingFile, 2, "x");
  const std::uint32_t after = repository.Change(child, 3, "never", kT0);
  repository.Delete(after, "a");
  const std::uint32_t later = repository.Change(main, 4, "later", kT0);
  repository.Delete(later, "a");
  const auto result = repository.Run("D/Main");
  EXPECT_FALSE(result.Done);
  EXPECT_EQ(result.Err, "** Unable to load file record 999999\n");
  EXPECT_EQ(result.Out.find("never"), std::string::npos);
  EXPECT_NE(result.Out.find("data 5\nlater\nD \"a\"\n"), std::string::npos);
}

TEST(FastExporterTest, AMissingStartingTreeFailsTheRunAndTheWalkGoesOn) {
  CExportFixture repository;
  const std::uint32_t main = repository.Stream(repository.Folder("D"), "Main");
  repository.Change(main, 1, "create", kT0);
  const std::uint32_t next = repository.Change(main, 2, "next", kT0);
  repository.Delete(next, "x");
  // Points Main at folder record 777, which cannot be loaded, so the run has no starting tree to
  // write. Change 2 is still written in full, and the failure shows in Done and in the diagnostic.
  repository.LoseRootFolder(main, 777);
  const auto result = repository.Run("D/Main");
  EXPECT_FALSE(result.Done);
  EXPECT_EQ(result.Err, "** Unable to load folder record 777\n");
  EXPECT_NE(result.Out.find("data 4\nnext\nD \"x\"\n"), std::string::npos);
}

// Characters that would break the line format are dealt with in two ways: angle brackets and line
// breaks are dropped from the committer, while quotes and line breaks in a path are kept and
// escaped inside a quoted name.
TEST(FastExporterTest, CommitterTimesAndPathsAreMadeSafeForFastImport) {
  CExportFixture repository;
  const std::uint32_t main = repository.Stream(repository.Folder("D"), "Main");
  repository.User(3, "Eve <eve@example.com>\nX");
  repository.Change(main, 1, "create", kT0);
  // The time is a day before 1970. It is written as 0 and reported with the change reference, and
  // the run still succeeds.
  const std::uint32_t old = repository.Change(main, 2, "old", -kDay, 3);
  repository.File(old, 0, "say \"hi\"\nnow.txt", 1, 1, "q");
  const auto result = repository.Run("D/Main");
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Err, "** Change 2 is dated before 1970; its time is written as 0\n");
  EXPECT_EQ(result.Out, Whole("commit refs/heads/Main\nmark :1\n"
                              "committer Eve eve@example.comX <Eve eve@example.comX> 0 +0000\n"
                              "data 3\nold\n"
                              "M 644 inline \"say \\\"hi\\\"\\nnow.txt\"\ndata 1\nq\n"));
}

// Two children branch off Main at its first change; the first (X) takes the mainline over, so
// Main's later change is left out. Y must start at Main's commit, not at whatever "master"
// holds once X has written to it.
TEST(FastExporterTest, SiblingsAtATakeoverPointStartAtTheParentsCommit) {
  // X and Y share branch point 1, so the order of these calls decides which of them becomes the
  // mainline: X, added first, continues "master" with mark :2.
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  repository.File(repository.Change(main, 1, "main", kT0), 0, "m.txt", 1, 1, "m");
  const std::uint32_t x = repository.Stream(d, "X", main, 1);
  const std::uint32_t y = repository.Stream(d, "Y", main, 1);
  repository.File(repository.Change(x, 2, "x", kT0 + 2), 0, "x.txt", 2, 1, "x");
  repository.File(repository.Change(y, 3, "y", kT0 + 3), 0, "y.txt", 3, 1, "y");
  repository.Delete(repository.Change(main, 4, "main later", kT0 + 4), "m.txt");
  const std::string placeholder = "committer unknown@korvan.invalid <unknown@korvan.invalid> ";
  const auto result = repository.Run("D/Main", TExportOptions().WithFlatten());
  EXPECT_TRUE(result.Done);
  // Y is written after X has already moved "master" on to mark :2, so its opening commit has to
  // say "from :1". Naming the branch instead would put x.txt into Y's history.
  EXPECT_EQ(result.Out,
            Whole("commit refs/heads/master\nmark :1\n" + placeholder +
                  "1000000000 +0000\ndata 4\nmain\n"
                  "M 644 inline \"m.txt\"\ndata 1\nm\n"
                  "tag Main\nfrom :1\n"
                  "tagger unknown@korvan.invalid <unknown@korvan.invalid> 1000000000 +0000\n"
                  "data 0\n"
                  "commit refs/heads/master\nmark :2\n" +
                  placeholder +
                  "1000000002 +0000\ndata 1\nx\n"
                  "M 644 inline \"x.txt\"\ndata 1\nx\n"
                  "commit refs/heads/Y\n" +
                  placeholder +
                  "1000000000 +0000\ndata 4\nmain\n"
                  "from :1\n"
                  "commit refs/heads/Y\nmark :3\n" +
                  placeholder +
                  "1000000003 +0000\ndata 1\ny\n"
                  "M 644 inline \"y.txt\"\ndata 1\ny\n"));
  // The one change counted is number 4, made on Main after the branch point where X took over.
  const std::string dropped =
      "** 1 changes of stream 'Main' are not exported: the mainline passed to 'X'\n";
  EXPECT_EQ(result.Err, dropped);
  // The preview lists the same and says the same.
  const auto preview = repository.Run("D/Main", TExportOptions().WithFlatten().WithPreview());
  // The "Processed" line appears once for each child, and both say 1 because the count runs from
  // the start of Main and the children share a branch point.
  EXPECT_EQ(preview.Out,
            "Processed 1 changes from stream 'Main'\n"
            "Tag 'Main' from 'master'\n"
            "Processed 1 changes from stream 'Main'\n"
            "Branch create 'Y' from 'master'\n");
  EXPECT_EQ(preview.Err, dropped);
}

// Z was made from the fresh trunk before its first change (branch point 0), C between Main's
// two changes: each starts from the state it was made from, before Main's next change.
TEST(FastExporterTest, AChildStartsBeforeTheParentsNextChange) {
  // The references are spread out so that branch point 15 falls between Main's changes 10 and 20
  // and matches neither. C then starts from the last change at or before it, which is change 10.
  CExportFixture repository;
  const std::uint32_t d = repository.Folder("D");
  const std::uint32_t main = repository.Stream(d, "Main");
  repository.File(repository.Change(main, 10, "ten", kT0 + 10), 0, "a.txt", 1, 1, "a");
  repository.File(repository.Change(main, 20, "twenty", kT0 + 20), 0, "b.txt", 2, 1, "b");
  // Branch point 0 puts Z ahead of everything on Main, so it opens as a root commit with time 0
  // and no message, and "zed" takes mark :1 even though its reference and time are later than
  // those of "ten".
  const std::uint32_t z = repository.Stream(d, "Z", main, 0);
  repository.File(repository.Change(z, 12, "zed", kT0 + 12), 0, "z.txt", 3, 1, "z");
  const std::uint32_t c = repository.Stream(d, "C", main, 15);
  repository.File(repository.Change(c, 16, "sea", kT0 + 16), 0, "c.txt", 4, 1, "c");
  const std::string placeholder = "committer unknown@korvan.invalid <unknown@korvan.invalid> ";
  const auto result = repository.Run("D/Main");
  EXPECT_TRUE(result.Done);
  EXPECT_EQ(result.Err, "");
  // C branches off latest: it is the trunk's mainline child and its commits go to "master".
  EXPECT_EQ(result.Out, Whole("commit refs/heads/Z\n" + placeholder +
                              "0 +0000\ndata 0\n"
                              "commit refs/heads/Z\nmark :1\n" +
                              placeholder +
                              "1000000012 +0000\ndata 3\nzed\n"
                              "M 644 inline \"z.txt\"\ndata 1\nz\n"
                              "commit refs/heads/Main\nmark :2\n" +
                              placeholder +
                              "1000000010 +0000\ndata 3\nten\n"
                              "M 644 inline \"a.txt\"\ndata 1\na\n"
                              "commit refs/heads/master\n" +
                              placeholder +
                              "1000000010 +0000\ndata 3\nten\n"
                              "from :2\n"
                              "commit refs/heads/master\nmark :3\n" +
                              placeholder +
                              "1000000016 +0000\ndata 3\nsea\n"
                              "M 644 inline \"c.txt\"\ndata 1\nc\n"
                              "commit refs/heads/Main\nmark :4\n" +
                              placeholder +
                              "1000000020 +0000\ndata 6\ntwenty\n"
                              "M 644 inline \"b.txt\"\ndata 1\nb\n"));
  // The preview follows the same order as the export: Z at a count of 0, then C at a count of 1,
  // as change 20 lies past its branch point.
  EXPECT_EQ(repository.Run("D/Main", TExportOptions().WithPreview()).Out,
            "Processed 0 changes from stream 'Main'\n"
            "Branch create 'Z' from 'Main'\n"
            "Processed 1 changes from stream 'Main'\n"
            "Branch create 'master' from 'Main'\n");
}

}  // namespace
}  // namespace KORVAN::FastExport
