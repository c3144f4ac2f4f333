/*
 * Pins how path text is split into components, how these are stored as UTF-8 runs that each end in
 * a zero byte, and how they are put together again with slashes or backslashes. Paths are filled
 * from text with SetPath, from stored bytes with SetData, or piece by piece, and the cases then
 * compare components, raw bytes and formatted text. Copies share one block of data until one of
 * them changes, so many cases compare GetData pointers to see whether storage was shared, reused
 * or replaced. Text that is not valid UTF-8 throws, while a component that is too long makes
 * SetPath return false.
 */
#include "vcm/CFilePath.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vcm/Exceptions.h"

namespace KORVAN::VCM {
namespace {

std::vector<std::string> Components(const CFilePath& path) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < path.GetCount(); ++i) out.push_back(path.GetComponent(i));
  return out;
}

// The explicit length is needed because the stored form has zero bytes inside, where a plain C
// string would end.
std::string RawBytes(const CFilePath& path) {
  return std::string(reinterpret_cast<const char*>(path.GetData()), path.GetLength());
}

// Uses EXPECT because ASSERT macros return without a value and so do not compile in a function
// that returns a path.
CFilePath Path(const char* text) {
  CFilePath path;
  EXPECT_TRUE(path.SetPath(text)) << text;
  return path;
}

using Texts = std::vector<std::string>;

TEST(FilePathTest, ParsesBothSeparatorsAndFormatsTheTextForms) {
  struct Case {
    const char* text;
    Texts components;
    const char* withSlash;
    const char* withoutSlash;
    const char* windows;
    const char* folder;
  };
  // The first component decides how the text starts. One that ends in a colon stands at the front
  // without a separator, a lone slash or backslash marks a network path and gives a double
  // separator, and other paths get a leading separator except from GetPath(false).
  // GetFolderWindows drops the last component, ends in a backslash and adds none in front of a
  // plain path: "a\b/c" gives "a\b\", and a single name gives just "\".
  const Case cases[] = {
      {"/a//b/", {"a", "b"}, "/a/b", "a/b", "\\a\\b", "a\\"},
      {"C:\\x\\y.txt", {"C:", "x", "y.txt"}, "C:/x/y.txt", "C:/x/y.txt", "C:\\x\\y.txt", "C:\\x\\"},
      {"\\\\srv\\share\\f",
       {"\\", "srv", "share", "f"},
       "//srv/share/f",
       "//srv/share/f",
       "\\\\srv\\share\\f",
       "\\\\srv\\share\\"},
      {"//srv/share",
       {"/", "srv", "share"},
       "//srv/share",
       "//srv/share",
       "\\\\srv\\share",
       "\\\\srv\\"},
      {"a\\b/c", {"a", "b", "c"}, "/a/b/c", "a/b/c", "\\a\\b\\c", "a\\b\\"},
      {"name", {"name"}, "/name", "name", "\\name", "\\"},
      {"", {}, "/", "", "\\", "\\"},
      {"/", {}, "/", "", "\\", "\\"},
      {"\xC3\xA9t\xC3\xA9/x",
       {"\xC3\xA9t\xC3\xA9", "x"},
       "/\xC3\xA9t\xC3\xA9/x",
       "\xC3\xA9t\xC3\xA9/x",
       "\\\xC3\xA9t\xC3\xA9\\x",
       "\xC3\xA9t\xC3\xA9\\"},
      {"\xC3\xA9:/x",
       {"\xC3\xA9:", "x"},
       "\xC3\xA9:/x",
       "\xC3\xA9:/x",
       "\xC3\xA9:\\x",
       "\xC3\xA9:\\"},
  };
  for (const auto& c : cases) {
    CFilePath path;
    ASSERT_TRUE(path.SetPath(c.text)) << c.text;
    EXPECT_EQ(Components(path), c.components) << c.text;
    EXPECT_EQ(path.GetPath(true), c.withSlash) << c.text;
    EXPECT_EQ(path.GetPath(false), c.withoutSlash) << c.text;
    EXPECT_EQ(path.ToWindowsString(), c.windows) << c.text;
    EXPECT_EQ(path.GetFolderWindows(), c.folder) << c.text;
  }
}

TEST(FilePathTest, NetworkPathRoundTripsThroughEitherForm) {
  for (const char* text : {"\\\\srv\\share\\f", "//srv/share/f"}) {
    const CFilePath path = Path(text);
    // The network marker is a component of its own, so srv, share and f make four with it.
    EXPECT_EQ(path.GetCount(), 4u);
    EXPECT_EQ(Path(path.ToWindowsString().c_str()).ToWindowsString(), "\\\\srv\\share\\f") << text;
    EXPECT_EQ(Path(path.GetPath(true).c_str()).GetPath(true), "//srv/share/f") << text;
  }
}

TEST(FilePathTest, SerialisedFormGoldenBytes) {
  const CFilePath path = Path("src/main.c");
  EXPECT_EQ(path.GetLength(), 11u);
  // Each name is followed by a zero byte, the last one too: 3 + 1 + 6 + 1 = 11.
  EXPECT_EQ(RawBytes(path), std::string("src\0main.c\0", 11));
  EXPECT_EQ(CFilePath().GetLength(), 0u);
  // An empty path still gives a pointer that is not null.
  EXPECT_NE(CFilePath().GetData(), nullptr);
}

TEST(FilePathTest, SetDataSkipsEmptyRunsAndDropsUnterminatedTail) {
  CFilePath path;
  // The second zero byte makes no empty component, but it stays in the data, so the length remains
  // 5 while the count is 2.
  path.SetData("a\0\0b\0", 5);
  EXPECT_EQ(Components(path), (Texts{"a", "b"}));
  EXPECT_EQ(path.GetLength(), 5u);

  // Trailing bytes without a zero byte are no component and must not merge with an append.
  path.SetData("a\0bc", 4);
  EXPECT_EQ(Components(path), (Texts{"a"}));
  // "bc" has no zero byte and is cut off, which leaves "a" and its terminator. Had it stayed,
  // appending "d" would have produced "bcd".
  EXPECT_EQ(path.GetLength(), 2u);
  path.AppendComponent("d");
  EXPECT_EQ(RawBytes(path), std::string("a\0d\0", 4));
  CFilePath reread;
  reread.SetData(path.GetData(), path.GetLength());
  EXPECT_EQ(Components(reread), (Texts{"a", "d"}));

  path.SetData("\0\0", 2);
  EXPECT_EQ(path.GetCount(), 0u);
  path.SetData(nullptr, 0);
  EXPECT_EQ(path.GetCount(), 0u);
  // An index past the end gives an empty string rather than an error.
  EXPECT_EQ(path.GetComponent(0), "");
  EXPECT_EQ(path.GetName(), "");
}

// A path that alone owns its data is refilled in place (decoding into one path allocates once);
// a copy sharing the data keeps it, and the path's own bytes can be read back into it.
TEST(FilePathTest, SetDataRefillsOwnDataAndLeavesCopiesAlone) {
  CFilePath path;
  path.SetData("long-component\0second\0", 22);
  const std::uint8_t* storage = path.GetData();
  // The new 6 bytes fit where 22 were, so the pointer must stay the same.
  path.SetData("a\0b\0c\0", 6);
  EXPECT_EQ(Components(path), (Texts{"a", "b", "c"}));
  EXPECT_EQ(path.GetData(), storage);

  const CFilePath copy(path);
  // The data is now shared with copy, so refilling it in place would change the copy; the path has
  // to move to storage of its own.
  path.SetData("x\0", 2);
  EXPECT_EQ(Components(path), (Texts{"x"}));
  EXPECT_EQ(Components(copy), (Texts{"a", "b", "c"}));
  EXPECT_NE(path.GetData(), copy.GetData());

  CFilePath self;
  self.SetData("a\0bc\0d\0", 7);
  // Source and target overlap: the 5 bytes from offset 2 move to the front of the same storage, so
  // they must not be cleared before they are read.
  self.SetData(self.GetData() + 2, 5);  // "bc\0d\0", from its own bytes
  EXPECT_EQ(Components(self), (Texts{"bc", "d"}));
  self.SetData(self.GetData(), self.GetLength());
  EXPECT_EQ(Components(self), (Texts{"bc", "d"}));
}

// SetPath on a path that alone owns its data refills that data (a record read row after row
// allocates nothing); a copy sharing it keeps it, and a text that stops the parse or does not
// decode gives what it gives on a fresh path.
TEST(FilePathTest, SetPathRefillsOwnDataAndLeavesCopiesAlone) {
  CFilePath path;
  ASSERT_TRUE(path.SetPath("first/long-component/second"));
  const std::uint8_t* storage = path.GetData();
  // Takes 19 stored bytes (2 + 7 + 6 + 2 + 2) where the first path took 28, so no new storage is
  // needed.
  ASSERT_TRUE(path.SetPath("\\\\server\\share/a//b/"));
  EXPECT_EQ(Components(path), (Texts{"\\", "server", "share", "a", "b"}));
  EXPECT_EQ(path.GetData(), storage);
  ASSERT_TRUE(path.SetPath(""));
  EXPECT_EQ(path.GetCount(), 0u);
  ASSERT_TRUE(path.SetPath("x/\xC3\xA9/y"));
  EXPECT_EQ(Components(path), (Texts{"x", "\xC3\xA9", "y"}));
  EXPECT_EQ(path.GetData(), storage);

  const CFilePath copy(path);
  ASSERT_TRUE(path.SetPath("other"));
  EXPECT_EQ(Components(path), (Texts{"other"}));
  EXPECT_EQ(Components(copy), (Texts{"x", "\xC3\xA9", "y"}));
  EXPECT_NE(path.GetData(), copy.GetData());

  // A component of 128 characters is over the limit. The parse stops there and returns false, with
  // the components before it already replacing the old content.
  EXPECT_FALSE(path.SetPath("a/b/" + std::string(128, 'x') + "/c"));
  EXPECT_EQ(Components(path), (Texts{"a", "b"}));
  // Bad encoding acts differently from a component that is too long: the old "a" and "b" stay, and
  // the "c" read before the bad byte is not kept.
  EXPECT_THROW(path.SetPath("c/\xFF/d"), EFilePathEncodingError);
  EXPECT_EQ(Components(path), (Texts{"a", "b"}));
  // A component past the one that stops the parse is not read.
  EXPECT_FALSE(path.SetPath("e/" + std::string(128, 'x') + "/\xFF"));
  EXPECT_EQ(Components(path), (Texts{"e"}));

  // A text from the path's own bytes.
  ASSERT_TRUE(path.SetPath("f/long-component-g"));
  // The text lies in the storage that is about to be refilled, so it has to survive being
  // overwritten by its own parse.
  ASSERT_TRUE(path.SetPath(path.GetStoredComponent(1)));
  EXPECT_EQ(Components(path), (Texts{"long-component-g"}));
}

// The limit is 127 UTF-16 units. 63 emoji are 126 units, so one more letter fits while one more
// emoji makes 128. The row of 127 two-byte characters is 254 bytes long and still accepted, which
// shows that bytes are not what is counted.
TEST(FilePathTest, ComponentLimitCountsUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emoji63;
  for (int i = 0; i < 63; ++i) emoji63 += emoji;
  struct Case {
    const char* name;
    std::string component;
    bool accepted;
  };
  const Case cases[] = {
      {"127 ascii", std::string(127, 'x'), true},
      {"128 ascii", std::string(128, 'x'), false},
      {"126 units of pairs plus one", emoji63 + "x", true},
      {"128 units of pairs", emoji63 + emoji, false},
      {"127 two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    CFilePath path;
    EXPECT_EQ(path.SetPath("a/b/" + c.component + "/c"), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(Components(path), (Texts{"a", "b", c.component, "c"})) << c.name;
    } else {
      EXPECT_EQ(Components(path), (Texts{"a", "b"})) << c.name;  // earlier components kept
    }
  }
}

TEST(FilePathTest, TextEndsAtItsFirstZeroCharacter) {
  CFilePath path;
  // The length of 7 is given because a view built from the literal alone would end at the zero
  // byte and never put it before the parser.
  EXPECT_TRUE(path.SetPath(std::string_view("a/b\0c/d", 7)));
  EXPECT_EQ(Components(path), (Texts{"a", "b"}));
  path.AppendComponent(std::string_view("x\0y", 3));
  EXPECT_EQ(path.GetName(), "x");
}

TEST(FilePathTest, InvalidUtf8ThrowsAndLeavesThePathUnchanged) {
  CFilePath path = Path("keep/me");
  EXPECT_THROW(path.SetPath("a/\xFF/b"), EFilePathEncodingError);
  // C0 AF is an overlong encoding of '/', which is not valid UTF-8.
  EXPECT_THROW(path.AppendComponent("\xC0\xAF"), EFilePathEncodingError);
  EXPECT_EQ(Components(path), (Texts{"keep", "me"}));

  // Bytes loaded as they are; reading the bad component fails.
  CFilePath loaded;
  // ED A0 80 encodes a lone surrogate, which UTF-8 does not allow. Loading and counting do not
  // decode the bytes, so the error appears only when that component is read.
  loaded.SetData("ok\0\xED\xA0\x80\0", 7);
  EXPECT_EQ(loaded.GetCount(), 2u);
  EXPECT_EQ(loaded.GetComponent(0), "ok");
  EXPECT_THROW(loaded.GetComponent(1), EFilePathEncodingError);
  EXPECT_THROW(loaded.GetName(), EFilePathEncodingError);
  EXPECT_THROW(loaded.GetPath(true), EFilePathEncodingError);
  EXPECT_THROW(loaded.ToWindowsString(), EFilePathEncodingError);
  const CFilePath other = Path("ok/x");
  // The other path has the same count and the same first component, so the comparison has to reach
  // the bad one.
  EXPECT_THROW(loaded.IsEqual(other), EFilePathEncodingError);
  CFilePath tail;
  // The prefix matches, ignoring case; the bad bytes are in the rest that would go into tail.
  EXPECT_THROW(loaded.StartsWith(Path("OK"), &tail), EFilePathEncodingError);
  EXPECT_EQ(std::string(EFilePathEncodingError().GetMessageText()),
            "File path encoding error detected");
}

TEST(FilePathTest, AppendComponentKeepsSeparatorsAndEmptyComponents) {
  CFilePath path;
  // Unlike SetPath, this takes its text as one component: a separator does not split it, and an
  // empty text still counts. The stored bytes then hold two zeros in a row, which SetData would
  // not read back as an empty component.
  path.AppendComponent("a/b");
  path.AppendComponent("");
  path.AppendComponent("c");
  EXPECT_EQ(Components(path), (Texts{"a/b", "", "c"}));
  EXPECT_EQ(RawBytes(path), std::string("a/b\0\0c\0", 7));
}

// A new repository item's path: at least one component, none empty, "." or "..", none holding a
// separator or a control character; every other byte (UTF-8 above all) is a name.
TEST(FilePathTest, ValidItemPathsRefuseNamesThatSplitOrMeanAFolderOfTheirOwn) {
  struct TCase {
    std::vector<std::string> Components;
    bool Valid;
  } const cases[] = {
      {{"src", "main.c"}, true},
      {{"a b", ".hidden", "x..y", "...", "C:", "\xc3\xa9t\xc3\xa9"}, true},
      {{}, false},
      {{""}, false},
      {{"src", "."}, false},
      {{"..", "x"}, false},
      {{"a/b"}, false},
      {{"a\\b"}, false},
      {{"tab\tx"}, false},
      {{"line\nx"}, false},
      {{std::string("\x01")}, false},
      {{"del\x7f"}, false},
  };
  for (const TCase& c : cases) {
    CFilePath path;
    std::string shown;
    for (const std::string& name : c.Components) {
      // SetPath would split "a/b" and skip empty names, so those rows would never reach the check
      // in their invalid form.
      path.AppendComponent(name);
      shown += "[" + name + "]";
    }
    EXPECT_EQ(path.IsValidItemPath(), c.Valid) << shown;
    // With a single component the path is valid exactly when the name is, so these rows test the
    // static name check as well.
    if (c.Components.size() == 1) {
      EXPECT_EQ(CFilePath::IsValidItemName(c.Components[0]), c.Valid) << shown;
    }
  }
}

TEST(FilePathTest, AppendAndPrependPaths) {
  CFilePath path = Path("c/d");
  path.PrependPath(Path("a/b"));
  EXPECT_EQ(Components(path), (Texts{"a", "b", "c", "d"}));
  EXPECT_EQ(RawBytes(path), std::string("a\0b\0c\0d\0", 8));
  path.AppendPath(Path("e"));
  EXPECT_EQ(path.GetName(), "e");

  CFilePath self = Path("x/y");
  // The path is source and target at once, so the append must take the two original components and
  // not run on into those it has just added.
  self.AppendPath(self);
  EXPECT_EQ(Components(self), (Texts{"x", "y", "x", "y"}));
  CFilePath front = Path("p");
  front.PrependPath(front);
  EXPECT_EQ(Components(front), (Texts{"p", "p"}));

  CFilePath empty;
  empty.PrependPath(CFilePath());
  empty.AppendPath(CFilePath());
  EXPECT_EQ(empty.GetCount(), 0u);
}

TEST(FilePathTest, StartsWithComparesWithoutCaseAndFillsTheTail) {
  const CFilePath path = Path("a/b/c");
  CFilePath tail = Path("old/content");
  EXPECT_TRUE(path.StartsWith(Path("A/B"), &tail));
  EXPECT_EQ(Components(tail), (Texts{"c"}));

  EXPECT_FALSE(path.StartsWith(Path("a/b/c/d"), &tail));
  // The tail is emptied even when the prefix does not match, so a caller finds none of its old
  // content there.
  EXPECT_EQ(tail.GetCount(), 0u);  // emptied first
  EXPECT_FALSE(path.StartsWith(Path("a/x")));

  // An empty path is a prefix of any path, and the tail then receives the whole of it.
  EXPECT_TRUE(path.StartsWith(CFilePath(), &tail));
  EXPECT_EQ(Components(tail), (Texts{"a", "b", "c"}));

  CFilePath same = Path("a/b/c");
  // The tail overwrites the path being read, so the remaining components must be taken before it
  // is emptied.
  EXPECT_TRUE(same.StartsWith(Path("a"), &same));  // the tail may be the path itself
  EXPECT_EQ(Components(same), (Texts{"b", "c"}));
}

TEST(FilePathTest, EqualityAndSameFolder) {
  struct Case {
    const char* a;
    const char* b;
    bool equalNoCase;
    bool equalExact;
    bool sameFolder;
  };
  // Caseless comparison reaches beyond ASCII, as the row with accented letters shows. The folder
  // is the path without its last component and also ignores case: "A/x" and "a/y" share one, "a/b"
  // and "a/b/c" do not, and two single names both lie in the empty folder.
  const Case cases[] = {
      {"a/B", "a/b", true, false, true},
      {"a/b", "a/b", true, true, true},
      {"\xC3\x89t\xC3\xA9/x", "\xC3\xA9T\xC3\x89/x", true, false, true},
      {"a/b", "a/b/c", false, false, false},
      {"A/x", "a/y", false, false, true},
      {"b/x", "a/x", false, false, false},
      {"x", "y", false, false, true},
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    const CFilePath a = Path(c.a);
    const CFilePath b = Path(c.b);
    EXPECT_EQ(a.IsEqual(b), c.equalNoCase) << c.a << " " << c.b;
    EXPECT_EQ(a.IsEqual(b, true), c.equalExact) << c.a << " " << c.b;
    EXPECT_EQ(a.IsSameFolder(b), c.sameFolder) << c.a << " " << c.b;
  }
}

TEST(FilePathTest, CopiesShareStorageUntilOneChanges) {
  CFilePath original = Path("a/b");
  CFilePath copy(original);
  CFilePath assigned;
  assigned = original;
  EXPECT_EQ(copy.GetData(), original.GetData());
  EXPECT_EQ(assigned.GetData(), original.GetData());

  // A change first gives the changed path its own data; the original and the other copy go on
  // sharing the old block.
  copy.AppendComponent("c");
  EXPECT_NE(copy.GetData(), original.GetData());
  EXPECT_EQ(Components(original), (Texts{"a", "b"}));
  EXPECT_EQ(Components(copy), (Texts{"a", "b", "c"}));
  EXPECT_EQ(assigned.GetData(), original.GetData());

  // Clearing lets go of the shared data without emptying it for the original.
  assigned.Clear();
  EXPECT_EQ(assigned.GetCount(), 0u);
  EXPECT_EQ(original.GetCount(), 2u);

  CFilePath moved(std::move(copy));
  EXPECT_EQ(Components(moved), (Texts{"a", "b", "c"}));
  const CFilePath& same = original;
  original = same;  // self-assignment keeps the content
  EXPECT_EQ(Components(original), (Texts{"a", "b"}));

  // A default path never changes the shared empty data.
  CFilePath first;
  CFilePath second;
  // Default paths start from common empty data, so an append that wrote into it would make "x"
  // appear in paths that were never filled.
  first.AppendComponent("x");
  EXPECT_EQ(second.GetCount(), 0u);
  EXPECT_EQ(CFilePath().GetCount(), 0u);
}

TEST(FilePathTest, CopiesLiveAndDieOnSeveralThreads) {
  const CFilePath shared = Path("root/dir/file");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        CFilePath copy(shared);
        // Even rounds give the copy its own data and odd ones just drop their share, so both ways
        // of letting go of the common block run at the same time on four threads.
        if (i % 2 == 0) copy.AppendComponent("x");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Components(shared), (Texts{"root", "dir", "file"}));
}

}  // namespace
}  // namespace KORVAN::VCM
