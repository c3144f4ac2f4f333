// Shared folders: the value record, the component list's match rules and path mapping, and the
// shared-folder list target with the checks before a create, on records written directly into a
// SQLite repository.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ViewTestSupport.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/components/TComponent.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

VCM::CFilePath PathOf(const std::string& text) {
  VCM::CFilePath path;
  EXPECT_TRUE(path.SetPath(text));
  return path;
}

VDB::TStreamComponentRecord SharedFolder(std::uint32_t dst, const std::string& dstPath,
                                         std::uint32_t src, const std::string& srcPath) {
  VDB::TStreamComponentRecord record;
  record.DstStreamID = dst;
  record.DstStreamPath = PathOf(dstPath);
  record.SrcStreamID = src;
  record.SrcStreamPath = PathOf(srcPath);
  return record;
}

class ComponentTest : public ViewTest {
 protected:
  // Adds the shared folders in order and answers their ids.
  std::vector<std::uint32_t> AddSharedFolders(std::vector<VDB::TStreamComponentRecord> records) {
    std::vector<std::uint32_t> ids;
    for (const auto& record : AddRecords(m_repository->GetStreamComponentTable(), records))
      ids.push_back(record.ID);
    return ids;
  }
};

TEST(TComponentTest, AssignOrdersTheSidesAndReadsTheCopyRefNo) {
  VDB::TStreamComponentRecord record = SharedFolder(4, "dst/f", 9, "src");
  record.ID = 12;
  record.Props.SetUInt32(VRO::kComponentPropCopyRefNo, 0x01020304);

  VRO::TComponent destinationFirst;
  ASSERT_TRUE(destinationFirst.Assign(record, 0));
  EXPECT_EQ(destinationFirst.ID, 12u);
  EXPECT_EQ(destinationFirst.FirstStreamID, 4u);
  EXPECT_EQ(destinationFirst.GetFirstPath(), "/dst/f");
  EXPECT_EQ(destinationFirst.SecondStreamID, 9u);
  EXPECT_EQ(destinationFirst.GetSecondPath(), "/src");
  EXPECT_EQ(destinationFirst.CopyRefNo, 0x01020304u);

  const VRO::TComponent sourceFirst(record, VRO::kComponentSourceFirst | VRO::kComponentBelowPath);
  EXPECT_EQ(sourceFirst.FirstStreamID, 9u);
  EXPECT_EQ(sourceFirst.SecondStreamID, 4u);
  EXPECT_EQ(sourceFirst.Flags, VRO::kComponentSourceFirst | VRO::kComponentBelowPath);

  // An item 0 of another width is no RefNo; a record without a stream is no component.
  record.Props = VCM::CPropertyList();
  record.Props.SetUInt16(VRO::kComponentPropCopyRefNo, 7);
  record.SrcStreamID = 0;
  VRO::TComponent invalid;
  EXPECT_FALSE(invalid.Assign(record, 0));
  EXPECT_EQ(invalid.CopyRefNo, 0u);
  EXPECT_EQ(VRO::PathTextOrRoot(VCM::CFilePath()), "/");
}

TEST(ComponentListPathTest, MapPathThroughComponent) {
  VRO::TComponent component;
  component.FirstPath = PathOf("a/B");
  component.SecondPath = PathOf("x/y");
  struct TCase {
    const char* Path;
    const char* Expected;
  } cases[] = {{"a/b", "/x/y"}, {"A/b/c/d.txt", "/x/y/c/d.txt"}, {"a", "/"}, {"a/bc", "/"}};
  for (const TCase& c : cases) {
    const VCM::CFilePath mapped = MapPathThroughComponent(component, PathOf(c.Path));
    // The empty path (outside) shows as "/", as does a mapping onto an empty SecondPath.
    EXPECT_EQ(VRO::PathTextOrRoot(mapped), c.Expected) << c.Path;
  }
  EXPECT_EQ(MapPathThroughComponent(component, PathOf("q")).GetCount(), 0u);
}

TEST_F(ComponentTest, FindAppliesEveryMatchRule) {
  // Stream 1 holds shared folders at a, a/b, a/b/c, A/B/E/F and q, and is the source of one at
  // a/b/c/d. One record at a/b names no source stream and is never a component.
  const std::vector<std::uint32_t> ids = AddSharedFolders({
      SharedFolder(1, "a/b", 2, "x"),       // b
      SharedFolder(1, "a/b/c", 3, "y"),     // c
      SharedFolder(1, "a", 4, "z"),         // a
      SharedFolder(1, "q", 5, "w"),         // q
      SharedFolder(6, "m", 1, "a/b/c/d"),   // d, stream 1 is its source
      SharedFolder(1, "A/B/E/F", 7, "v"),   // f
      SharedFolder(1, "a/b", 0, "broken"),  // never valid
  });
  const std::uint32_t b = ids[0], c = ids[1], a = ids[2], q = ids[3], d = ids[4], f = ids[5];
  constexpr std::uint32_t kBelow = VRO::kComponentBelowPath;
  constexpr std::uint32_t kContains = VRO::kComponentContainsPath;

  struct TCase {
    const char* Name;
    const char* Path;
    std::uint32_t Flags;
    std::uint32_t Excluded;
    bool OtherFirst;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Expected;  // id, relation
    bool Inside;
  };
  const TCase cases[] = {
      {"all", "a/b", kMatchAll, 0, false, {{b, 0}, {c, 0}, {a, 0}, {q, 0}, {f, 0}, {d, 0}}, false},
      {"exact", "A/b", kMatchExact, 0, false, {{b, 0}}, false},
      {"inside",
       "a/b",
       kMatchInside,
       0,
       false,
       {{b, 0}, {c, kBelow}, {f, kBelow}, {d, kBelow}},
       false},
      {"overlap",
       "a/b",
       kMatchOverlap,
       0,
       false,
       {{b, 0}, {c, kBelow}, {a, kContains}, {f, kBelow}, {d, kBelow}},
       false},
      {"containing", "a/b", kMatchContaining, 0, false, {{b, kContains}, {a, kContains}}, false},
      {"child", "a/b", kMatchChild, 0, false, {{b, 0}, {c, kBelow}}, true},
      {"child at a deeper folder", "a/b/c", kMatchChild, 0, false, {{c, 0}, {d, kBelow}}, true},
      {"child below nothing", "a/b/e", kMatchChild, 0, false, {{f, kBelow}}, false},
      {"note containing", "a/b/zz", kMatchNoteContaining, 0, false, {}, true},
      {"note containing outside", "zz", kMatchNoteContaining, 0, false, {}, false},
      {"first only", "a/b", kMatchOverlap | kMatchFirstOnly, 0, false, {{b, 0}}, false},
      {"first only, later records matching too",
       "a/b/c/d/e",
       kMatchContaining | kMatchFirstOnly,
       0,
       false,
       {{b, kContains}},
       false},
      {"excluded",
       "a/b",
       kMatchOverlap,
       b,
       false,
       {{c, kBelow}, {a, kContains}, {f, kBelow}, {d, kBelow}},
       false},
      {"excluded source", "a/b/c/d", kMatchExact, d, false, {}, false},
      {"other stream first",
       "a/b/c/d",
       kMatchContaining,
       0,
       true,
       {{b, kContains}, {c, kContains}, {a, kContains}, {d, kContains}},
       false},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    CComponentList list(*m_repository);
    const bool found = list.Find(1, PathOf(tc.Path), tc.Flags, tc.OtherFirst, tc.Excluded, nullptr);
    EXPECT_EQ(found, !tc.Expected.empty());
    EXPECT_EQ(list.IsInside(), tc.Inside);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    VRO::TComponent component;
    for (std::int32_t position = 0; list.GetNext(component, position);) {
      got.emplace_back(component.ID, component.Flags & ~VRO::kComponentSourceFirst);
      // The searched stream is the first side unless the other one is asked for; the source-
      // first bit says which side of the record that is.
      const bool streamIsSource = component.ID == d;
      EXPECT_EQ(component.FirstStreamID == 1, !tc.OtherFirst) << component.ID;
      EXPECT_EQ((component.Flags & VRO::kComponentSourceFirst) != 0,
                streamIsSource != tc.OtherFirst)
          << component.ID;
    }
    EXPECT_EQ(got, tc.Expected);
  }
}

TEST_F(ComponentTest, FindAccumulatesAndIsSharedNameReadsTheFirstSide) {
  AddSharedFolders({SharedFolder(1, "a/Lib", 2, "x"), SharedFolder(3, "m", 1, "a/tools")});
  CComponentList list(*m_repository);
  EXPECT_FALSE(list.IsSharedName("Lib"));  // an empty list
  EXPECT_TRUE(list.Find(1, PathOf("a"), kMatchChild, false, 0, nullptr));
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_FALSE(list.IsInside());
  EXPECT_TRUE(list.IsSharedName("Lib"));
  EXPECT_TRUE(list.IsSharedName("tools"));
  EXPECT_FALSE(list.IsSharedName("lib"));  // names compare exactly
  EXPECT_FALSE(list.IsSharedName("m"));    // the other side's name

  // A second search appends; at a shared folder itself the inside flag answers for any name.
  EXPECT_TRUE(list.Find(1, PathOf("a/lib"), kMatchChild, false, 0, nullptr));
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_TRUE(list.IsInside());
  EXPECT_TRUE(list.IsSharedName("anything at all"));
}

}  // namespace
}  // namespace KORVAN::VSO::Test
