/*
 * Checks the project item values against fixed expectations: the bytes they take on the wire, the
 * rules that decide on rights, placement, state and assignment, and their conversion to and from
 * database records and history entries. The wire tests build one fully set item, write it at a
 * format level, compare the hex with strings assembled from shared pieces, then read the same
 * buffer back and compare the fields. The rule tests are tables in which a row holds the inputs
 * and the expected answer, and a loop builds the value and asks it. The tests share helpers and
 * constants but no changing state, so they can run in any order.
 */
#include "repository/ProjectItemValues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VRO {
namespace {

using Item = VDB::TStreamDataRecord;

// The message bytes after the header, as lower-case hex.
std::string Hex(const VCM::CBuffer& buffer) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Starting past the header keeps the expected strings to field bytes alone, so they don't depend
  // on what the header holds.
  for (std::int32_t i = VCM::MessageHeader::kSize; i < buffer.GetLength(); ++i) {
    const std::uint8_t byte = buffer.GetData()[i];
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// A message holding the first `n` field bytes of `buffer`.
VCM::CBuffer Cut(const VCM::CBuffer& buffer, std::int32_t n) {
  // The header is copied along with the fields, so the result can be read like a received message.
  // `n` must not exceed the field bytes of `buffer`, or the copy reads past its end.
  VCM::CBuffer cut;
  std::memcpy(cut.Allocate(VCM::MessageHeader::kSize + n), buffer.GetData(),
              VCM::MessageHeader::kSize + n);
  return cut;
}

// Every field set, each to a value of its own.
TStreamData FullItem() {
  TStreamData item;
  item.ID = 0x11;
  item.StreamID = 0x22;
  item.CreateFromID = 0x33;
  item.CreateNewStream = true;
  item.ParentID = 0x44;
  item.Name = "N";
  item.Description = "D";
  item.Type = Item::kTypeTask;
  item.ProjectID = 0x55;
  item.VersionID = 0x66;
  item.IsActive = true;
  item.OwnerID = 0x77;
  item.Units = 8;
  item.Priority = 2;
  item.State = 1;
  item.ChangeRef = 0x99;
  item.UserName = "U";
  // A whole second, because ToRecord keeps the date in a 32-bit property and the conversion test
  // expects exactly this date back.
  item.Date = VCM::MakeDateTimeUTC(2011, 1, 2, 3, 4, 5, 0);
  item.Number = 0xAA;
  item.VersionFolderStreamID = 0xB1;
  item.ReleaseFolderStreamID = 0xB2;
  item.FeatureFolderStreamID = 0xB3;
  item.TaskFolderStreamID = 0xB4;
  item.ExtraText = "X";
  return item;
}

// Fields 1 to 17 of the full item; `padding` the zero byte before State.
std::string FixedPart(bool padding) {
  // Integers are big-endian, so ID 0x11 is 00000011. A string is a 16-bit length and then its
  // characters, so "N" is 0001 4e. Flags, Type, Units, Priority and State take one byte each. The
  // whole is 45 bytes with the padding and 44 without it.
  return std::string(
             "00000011"
             "00000022"
             "00000033"
             "01"
             "00000044"
             "00014e"
             "000144"
             "03"
             "00000055"
             "00000066"
             "01"
             "00000077"
             "08"
             "02") +
         (padding ? "00" : "") + "01" + "00000099";
}
// Fields 18 to 20 (UserName, Date, Number), then 21 to 24 (the folder ids).
const std::string kDetails =
    "000155"
    "07db000100020003000400050000"
    "000000aa";
// Four ids of four bytes: the 16 that the test of cut items adds to get from the end of Number to
// the start of ExtraText.
const std::string kFolders = "000000b1000000b2000000b3000000b4";
const std::string kExtraText = "000158";

// Compares the fields that FixedPart spells out. They are sent at every level, so this check holds
// whatever the level; what comes after ChangeRef depends on the level and goes through
// ExpectLater.
void ExpectSameThroughChangeRef(const TStreamData& a, const TStreamData& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.StreamID, b.StreamID);
  EXPECT_EQ(a.CreateFromID, b.CreateFromID);
  EXPECT_EQ(a.CreateNewStream, b.CreateNewStream);
  EXPECT_EQ(a.ParentID, b.ParentID);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.Type, b.Type);
  EXPECT_EQ(a.ProjectID, b.ProjectID);
  EXPECT_EQ(a.VersionID, b.VersionID);
  EXPECT_EQ(a.IsActive, b.IsActive);
  EXPECT_EQ(a.OwnerID, b.OwnerID);
  EXPECT_EQ(a.Units, b.Units);
  EXPECT_EQ(a.Priority, b.Priority);
  EXPECT_EQ(a.State, b.State);
  EXPECT_EQ(a.ChangeRef, b.ChangeRef);
}

// The fields after ChangeRef, as a reader is expected to end up with them. The date is reduced to
// whether it is valid; tests that expect one compare its value separately.
struct TLater {
  std::string UserName;
  bool HasDate;
  std::uint32_t Number, VersionFolder, ReleaseFolder, FeatureFolder, TaskFolder;
  std::string ExtraText;
};
TLater LaterFields(const TStreamData& item) {
  // Aggregate initialisation goes by position, so this order must follow the declaration of
  // TLater. Two swapped ids would still compile.
  return {item.UserName,
          item.Date.IsValid(),
          item.Number,
          item.VersionFolderStreamID,
          item.ReleaseFolderStreamID,
          item.FeatureFolderStreamID,
          item.TaskFolderStreamID,
          item.ExtraText};
}
// `level` only labels a failure and has no part in the comparison; a caller without a format level
// can pass 0.
void ExpectLater(const TStreamData& item, const TLater& expected, std::uint32_t level) {
  const TLater actual = LaterFields(item);
  EXPECT_EQ(actual.UserName, expected.UserName) << "level " << level;
  EXPECT_EQ(actual.HasDate, expected.HasDate) << "level " << level;
  EXPECT_EQ(actual.Number, expected.Number) << "level " << level;
  EXPECT_EQ(actual.VersionFolder, expected.VersionFolder) << "level " << level;
  EXPECT_EQ(actual.ReleaseFolder, expected.ReleaseFolder) << "level " << level;
  EXPECT_EQ(actual.FeatureFolder, expected.FeatureFolder) << "level " << level;
  EXPECT_EQ(actual.TaskFolder, expected.TaskFolder) << "level " << level;
  EXPECT_EQ(actual.ExtraText, expected.ExtraText) << "level " << level;
}

TEST(ProjectItemValuesTest, ADefaultItemIsEmptyAndInvalid) {
  const TStreamData item;
  // Written as a number, so that renumbering the types fails here: an unset item must stay on the
  // type whose name is NONE and whose bit is 0.
  EXPECT_EQ(item.Type, 6u);
  EXPECT_EQ(item.Priority, 3);
  EXPECT_FALSE(item.Date.IsValid());
  EXPECT_FALSE(item.IsValid());
  EXPECT_EQ(item.GetTypeName(), "NONE");
  EXPECT_EQ(item.GetTypeBit(), 0u);
  // The last constructor argument is the parent's ID. ID itself stays 0, and that alone keeps this
  // otherwise filled item invalid.
  const TStreamData placeholder("name", "text", Item::kTypeVersion, 9);
  EXPECT_EQ(placeholder.ParentID, 9u);
  EXPECT_EQ(placeholder.Priority, 3);
  EXPECT_FALSE(placeholder.IsValid());  // no ID
}

TEST(ProjectItemValuesTest, ItemsRoundTripAtEveryLevelWithTheirBytes) {
  const TStreamData full = FullItem();
  // What a fresh item still holds after a level 0 read: that level ends at ChangeRef, so the later
  // fields keep their defaults.
  const TLater none{"", false, 0, 0, 0, 0, 0, ""};
  const TLater details{"U", true, 0xAA, 0xB1, 0xB2, 0xB3, 0xB4, ""};
  const TLater all{"U", true, 0xAA, 0xB1, 0xB2, 0xB3, 0xB4, "X"};
  // Each level is the previous one with a single difference: level 1 adds the details and folder
  // ids, level 2 drops the padding byte, level 3 changes nothing for an item, and level 4 appends
  // ExtraText.
  struct Case {
    std::uint32_t Level;
    std::string Bytes;
    TLater Read;
  } const cases[] = {
      {0, FixedPart(true), none},
      {1, FixedPart(true) + kDetails + kFolders, details},
      {2, FixedPart(false) + kDetails + kFolders, details},
      {3, FixedPart(false) + kDetails + kFolders, details},
      {4, FixedPart(false) + kDetails + kFolders + kExtraText, all},
  };
  for (const Case& c : cases) {
    VCM::CBuffer buffer;
    full.Write(buffer, c.Level);
    EXPECT_EQ(Hex(buffer), c.Bytes) << "level " << c.Level;
    TStreamData read;
    read.Read(buffer, c.Level);
    // The reader must consume exactly what was written. Bytes left over would be taken for the
    // start of the next value in a message that holds several.
    EXPECT_EQ(buffer.GetReadPosition(), buffer.GetLength()) << "level " << c.Level;
    ExpectSameThroughChangeRef(read, full);
    ExpectLater(read, c.Read, c.Level);
    // Level 0 sends no date, so there the read one is invalid and has no value to compare.
    if (c.Read.HasDate) {
      EXPECT_TRUE(read.Date.IsEqualTo(full.Date)) << "level " << c.Level;
    }
  }
}

TEST(ProjectItemValuesTest, AReaderAcceptsOnlyTheToleratedEndsOfAnItem) {
  // Older clients end an item after Number (levels 1 to 4) or, at level 4, before ExtraText;
  // every other cut is corruption, and the fields not sent keep their values.
  const TStreamData full = FullItem();
  for (std::uint32_t level = 0; level <= 4; ++level) {
    VCM::CBuffer buffer;
    full.Write(buffer, level);
    const std::int32_t length = buffer.GetLength() - VCM::MessageHeader::kSize;
    // Two hex digits make a byte, hence the halving. With the padding this is 45 + 21 = 66 bytes,
    // at levels 2 to 4 it is 65. Level 0 gets a number too, but the item ends before it and the
    // test below ignores it.
    const std::int32_t afterNumber =
        static_cast<std::int32_t>((FixedPart(level < 2) + kDetails).size() / 2);
    const std::int32_t beforeExtraText = afterNumber + 16;
    // The full length is left out, since that is the complete item. At level 4 it is 84 bytes, so
    // the cuts run from 0 to 83, and only 65 and 81 are accepted.
    for (std::int32_t n = 0; n < length; ++n) {
      VCM::CBuffer cut = Cut(buffer, n);
      TStreamData read;
      // Neither value is a default, so a reader that reset the fields it did not receive would be
      // told apart from one that leaves them alone.
      read.TaskFolderStreamID = 7;
      read.ExtraText = "kept";
      const bool tolerated =
          (level >= 1 && n == afterNumber) || (level == 4 && n == beforeExtraText);
      if (!tolerated) {
        EXPECT_THROW(read.Read(cut, level), VCM::EBufferCorruption)
            << "level " << level << " n " << n;
        continue;
      }
      read.Read(cut, level);
      EXPECT_EQ(read.Number, 0xAAu) << "level " << level << " n " << n;
      // A cut right after Number loses all the folder ids, so the preset 7 remains. The other
      // accepted cut, at level 4, still carries them and loses only ExtraText.
      EXPECT_EQ(read.TaskFolderStreamID, n == afterNumber ? 7u : 0xB4u) << "level " << level;
      EXPECT_EQ(read.ExtraText, "kept") << "level " << level;
    }
  }
}

TEST(ProjectItemValuesTest, HistoryEntriesRoundTripWithTheirLevelTails) {
  TStreamDataHistory entry;
  // Assigning through the base reference fills only the item part and leaves the history fields,
  // which are set one by one below.
  static_cast<TStreamData&>(entry) = FullItem();
  entry.HistoryID = 0x0C;
  entry.UserID = 0x0D;
  entry.ChangeFlags = 0x0E;
  entry.LinkedItemID = 0x0F;
  entry.StreamItemID = 0x10;
  const std::string ids = "0000000c0000000d";
  // Level 0 has its date in the tail, because its item part has none, and it carries no flags.
  // Level 1 has three zero bytes before the flags, level 2 drops them, and level 3 adds the two
  // item ids. What a level does not send is expected to read as 0.
  struct Case {
    std::uint32_t Level;
    std::string Tail;  // after the item part
    std::uint32_t ChangeFlags, LinkedItemID, StreamItemID;
  } const cases[] = {
      {0, ids + "07db000100020003000400050000", 0, 0, 0},
      {1, ids + "000000" + "0000000e", 0x0E, 0, 0},
      {2, ids + "0000000e", 0x0E, 0, 0},
      {3, ids + "0000000e0000000f00000010", 0x0E, 0x0F, 0x10},
      {4, ids + "0000000e0000000f00000010", 0x0E, 0x0F, 0x10},
  };
  for (const Case& c : cases) {
    // The item's own writer supplies the expected start of the entry, so this test pins only the
    // tail; the bytes of the item part are pinned by the item test.
    VCM::CBuffer item;
    FullItem().Write(item, c.Level);
    VCM::CBuffer buffer;
    entry.Write(buffer, c.Level);
    EXPECT_EQ(Hex(buffer), Hex(item) + c.Tail) << "level " << c.Level;
    TStreamDataHistory read;
    read.Read(buffer, c.Level);
    EXPECT_EQ(buffer.GetReadPosition(), buffer.GetLength()) << "level " << c.Level;
    ExpectSameThroughChangeRef(read, entry);
    EXPECT_EQ(read.HistoryID, 0x0Cu);
    EXPECT_EQ(read.UserID, 0x0Du);
    // Holds at level 0 as well, where the date comes from the tail and not from the item part.
    EXPECT_TRUE(read.Date.IsEqualTo(entry.Date)) << "level " << c.Level;
    EXPECT_EQ(read.ChangeFlags, c.ChangeFlags) << "level " << c.Level;
    EXPECT_EQ(read.LinkedItemID, c.LinkedItemID) << "level " << c.Level;
    EXPECT_EQ(read.StreamItemID, c.StreamItemID) << "level " << c.Level;
    // The item part of an entry is never cut short: a missing tail is corruption.
    VCM::CBuffer cut = Cut(buffer, static_cast<std::int32_t>(Hex(item).size() / 2));
    EXPECT_THROW(TStreamDataHistory().Read(cut, c.Level), VCM::EBufferCorruption);
  }
}

TEST(ProjectItemValuesTest, StatisticsRowsRoundTrip) {
  TStreamDataStats row;
  EXPECT_FALSE(row.Date.IsValid());
  EXPECT_FALSE(row.ItemDate.IsValid());
  row.ID = 5;
  row.Type = 1;
  row.Name = "v";
  row.Date = VCM::MakeDateTimeUTC(2011, 1, 2, 0, 0, 0, 0);
  // Distinct values, 1 to 10, show a swapped or skipped counter in the bytes.
  for (std::int32_t i = 0; i < TStreamDataStats::kCounterCount; ++i) row.Counters[i] = i + 1;
  VCM::CBuffer buffer;
  row.Write(buffer);
  // An invalid date takes the same 14 bytes as a valid one, all zero, so the fields behind it
  // don't move. Reading those zeros must give an invalid date again.
  const std::string noDate(28, '0');
  EXPECT_EQ(Hex(buffer),
            "00000005"
            "01"
            "000176"
            "07db000100020000000000000000" +
                noDate +
                "00000001000000020000000300000004000000050000000600000007"
                "00000008000000090000000a"
                "0000");
  TStreamDataStats read;
  read.Read(buffer);
  EXPECT_EQ(read.ID, 5u);
  EXPECT_EQ(read.Name, "v");
  EXPECT_TRUE(read.Date.IsEqualTo(row.Date));
  EXPECT_FALSE(read.ItemDate.IsValid());
  EXPECT_EQ(read.Counters, row.Counters);
}

TEST(ProjectItemValuesTest, FormatLevelFollowsTheClientVersion) {
  // The rows stand on both sides of each threshold: 2009.2.3, 2010.1.0, 2010.1.4 and 2010.2.0. The
  // parts are compared in order of weight, so 2008.9.9 is still level 0 despite its high minor and
  // build numbers, and 2009.3.0 is level 1 although its build is below 3.
  struct Case {
    std::uint32_t Major, Minor, Build, Level;
  } const cases[] = {
      {2008, 9, 9, 0}, {2009, 2, 2, 0}, {2009, 2, 3, 1}, {2009, 3, 0, 1}, {2010, 0, 0, 1},
      {2010, 1, 0, 2}, {2010, 1, 3, 2}, {2010, 1, 4, 3}, {2010, 2, 0, 4}, {2011, 0, 0, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetStreamDataFormatLevel(c.Major, c.Minor, c.Build), c.Level)
        << c.Major << "." << c.Minor << "." << c.Build;
}

TEST(ProjectItemValuesTest, AProjectsUserMayDoLessToHisOwnItemThanToHisGroups) {
  TStreamDataUser user;
  user.UserID = 5;
  user.MemberOf.Add(9);
  user.Roles = TStreamDataUser::kRoleProjectsUser;
  // Walks the ten action bits singly, 0x1 to 0x200, so that each is judged by itself.
  for (std::uint32_t bit = 1; bit <= 0x200; bit <<= 1) {
    // 0x24A is 0x200, 0x40, 0x8 and 0x2: the four actions open to the user on an item he owns
    // himself. As a member of owner 9 he has all ten, and on an item without an owner only 0x200.
    EXPECT_EQ(user.IsAllowed(Item::kTypeVersion, 5, bit), (bit & 0x24A) != 0) << bit;
    EXPECT_TRUE(user.IsAllowed(Item::kTypeVersion, 9, bit)) << bit;
    EXPECT_EQ(user.IsAllowed(Item::kTypeVersion, 0, bit), bit == 0x200) << bit;
  }
}

TEST(ProjectItemValuesTest, RightsFollowTheRuleOfTheType) {
  constexpr std::uint32_t kAll = 0x3FF;
  // The role has to fit the type: a task role gives nothing on a project, nor a projects role on a
  // task. An owner of 0 means nobody, so user 0 does not count as the owner of such an item, and
  // the task administrator then gets 0x1FF, all but 0x200. A task creator has 0x5F on unowned
  // tasks, 0x25F on those of his group and nothing on another user's.
  struct Case {
    std::uint32_t Roles, UserID, Type, Owner;
    std::uint32_t Allowed;  // the action bits (of 0x1 to 0x200) that are allowed
  } const cases[] = {
      // Task rule.
      {TStreamDataUser::kRoleTaskAdministrator, 5, Item::kTypeTask, 5, kAll},
      {TStreamDataUser::kRoleTaskAdministrator, 5, Item::kTypeTask, 6, 0x1FF},
      {TStreamDataUser::kRoleTaskAdministrator, 0, Item::kTypeTask, 0, 0x1FF},
      {TStreamDataUser::kRoleTaskCreator, 5, Item::kTypeTask, 0, 0x5F},
      {TStreamDataUser::kRoleTaskCreator, 5, Item::kTypeTask, 9, 0x25F},
      {TStreamDataUser::kRoleTaskCreator, 5, Item::kTypeTask, 6, 0},
      {TStreamDataUser::kRoleTaskCreator, 0, Item::kTypeTask, 0, 0},
      {TStreamDataUser::kRoleTaskUser, 5, Item::kTypeTask, 5, 0x25F},
      {TStreamDataUser::kRoleTaskUser, 5, Item::kTypeTask, 0, 0},
      {TStreamDataUser::kRoleProjectsAdministrator, 5, Item::kTypeTask, 5, 0},
      // Project rule.
      {TStreamDataUser::kRoleProjectsAdministrator, 5, Item::kTypeFeature, 6, kAll},
      {TStreamDataUser::kRoleProjectsUser, 5, Item::kTypeFeature, 6, 0},
      {TStreamDataUser::kRoleProjectsUser, 5, Item::kTypeRelease, 6, 0x200},
      {TStreamDataUser::kRoleProjectsUser, 0, Item::kTypeProject, 0, 0x200},
      {TStreamDataUser::kRoleProjectsUser, 0, Item::kTypeFeature, 0, 0},
      {TStreamDataUser::kRoleTaskAdministrator, 5, Item::kTypeProject, 5, 0},
      // Neither rule.
      {TStreamDataUser::kRoleProjectsAdministrator, 5, Item::kTypeNone, 5, 0},
      {TStreamDataUser::kRoleProjectsAdministrator, 5, 77, 5, 0},
  };
  for (const Case& c : cases) {
    TStreamDataUser user;
    user.UserID = c.UserID;
    // Every row's user belongs to group 9, so an owner of 9 stands for his group, while 6 is a
    // stranger.
    user.MemberOf.Add(9);
    user.Roles = c.Roles;
    for (std::uint32_t bit = 1; bit <= 0x200; bit <<= 1)
      EXPECT_EQ(user.IsAllowed(c.Type, c.Owner, bit), (bit & c.Allowed) != 0)
          << "roles " << c.Roles << " user " << c.UserID << " type " << c.Type << " owner "
          << c.Owner << " action " << bit;
  }
}

// An `id` of 0 stands for an item that is not stored yet. The placement rules are looser for
// those: they don't hold a project mismatch against them. The parent ID is always 0; the placement
// tests pass the parent as an object instead.
TStreamData Valid(std::uint32_t type, std::uint32_t id = 0, std::uint32_t projectId = 0,
                  std::uint32_t versionId = 0) {
  TStreamData item("item", "", type, 0);
  item.ID = id;
  item.ProjectID = projectId;
  item.VersionID = versionId;
  return item;
}

TEST(ProjectItemValuesTest, ItemsStandOnlyWhereTheirTypeMay) {
  // Columns: the root, then a Project, Version, Feature, Task, Release and a top-level Folder.
  const TStreamData parents[] = {TStreamData(),
                                 Valid(Item::kTypeProject, 1),
                                 Valid(Item::kTypeVersion, 2, 1),
                                 Valid(Item::kTypeFeature, 3, 1, 2),
                                 Valid(Item::kTypeTask, 4, 1, 2),
                                 Valid(Item::kTypeRelease, 5, 1, 2),
                                 Valid(Item::kTypeFolder, 6)};
  struct Case {
    std::uint32_t Type;
    const char* Allowed;  // one letter per column
  } const cases[] = {
      {Item::kTypeProject, "y-----y"}, {Item::kTypeVersion, "-y---y-"},
      {Item::kTypeFeature, "-yyy---"}, {Item::kTypeTask, "-yyy---"},
      {Item::kTypeRelease, "--yy---"}, {Item::kTypeFolder, "yy----y"},
      {Item::kTypeNone, "-------"},
  };
  for (const Case& c : cases) {
    // The child has no ID, so only the types and the kind of folder decide here; the next test
    // covers stored children and their projects.
    const TStreamData child = Valid(c.Type);
    // `p` indexes both the parents and the letters, so each string needs one letter per parent.
    // For a Task, "-yyy---" allows columns 1 to 3, Project, Version and Feature, and refuses the
    // root.
    for (std::size_t p = 0; p < std::size(parents); ++p)
      EXPECT_EQ(child.CanBeChildOf(parents[p]), c.Allowed[p] == 'y')
          << "type " << c.Type << " column " << p;
  }
}

TEST(ProjectItemValuesTest, StoredVersionsAndFoldersStayInTheirProject) {
  // A project parent is matched by its own ID, a folder by its ProjectID. Version 10 of project 5
  // is therefore refused under project 4, while the same version without an ID is accepted. A
  // stored version with project 0 may enter the folder, but a stored folder with project 0 may
  // not. A folder that has a VersionID takes neither versions nor folders.
  struct Case {
    TStreamData Child;
    TStreamData Parent;
    bool Allowed;
  } const cases[] = {
      {Valid(Item::kTypeVersion, 10, 4), Valid(Item::kTypeProject, 4), true},
      {Valid(Item::kTypeVersion, 10, 5), Valid(Item::kTypeProject, 4), false},
      {Valid(Item::kTypeFolder, 10, 5), Valid(Item::kTypeProject, 4), false},
      {Valid(Item::kTypeVersion, 10, 4), Valid(Item::kTypeFolder, 6, 4), true},
      {Valid(Item::kTypeVersion, 10, 5), Valid(Item::kTypeFolder, 6, 4), false},
      {Valid(Item::kTypeVersion, 10, 0), Valid(Item::kTypeFolder, 6, 4), true},
      {Valid(Item::kTypeVersion, 0, 5), Valid(Item::kTypeFolder, 6, 4), true},
      {Valid(Item::kTypeVersion, 10, 4), Valid(Item::kTypeFolder, 6, 4, 2), false},
      {Valid(Item::kTypeProject), Valid(Item::kTypeFolder, 6, 4), false},
      {Valid(Item::kTypeFolder, 10, 4), Valid(Item::kTypeFolder, 6, 4), true},
      {Valid(Item::kTypeFolder, 10, 0), Valid(Item::kTypeFolder, 6, 4), false},
      {Valid(Item::kTypeFolder, 0, 0), Valid(Item::kTypeFolder, 6, 4), true},
      {Valid(Item::kTypeFolder, 0, 0), Valid(Item::kTypeFolder, 6, 4, 2), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].Child.CanBeChildOf(cases[i].Parent), cases[i].Allowed) << "row " << i;
}

TEST(ProjectItemValuesTest, AFeatureWithoutAStreamIsAFolder) {
  // Either a stream or the request to create one makes it a real feature; only with neither does
  // it count as a folder. The plural name ignores this distinction.
  struct Case {
    std::uint32_t StreamID;
    bool CreateNewStream;
    const char* Name;
    std::uint32_t TypeBit;
  } const cases[] = {
      {0, false, "Folder", 0x4},
      {7, false, "Feature", 0x2},
      {0, true, "Feature", 0x2},
  };
  for (const Case& c : cases) {
    TStreamData feature = Valid(Item::kTypeFeature, 3);
    feature.StreamID = c.StreamID;
    feature.CreateNewStream = c.CreateNewStream;
    EXPECT_EQ(feature.GetTypeName(), c.Name) << c.StreamID << c.CreateNewStream;
    EXPECT_EQ(feature.GetTypeBit(), c.TypeBit) << c.StreamID << c.CreateNewStream;
    EXPECT_EQ(feature.GetTypeNamePlural(), "Features");
  }
  // Indexed by the type number. Valid sets no stream, so the entry at 2 is 0x4, the bit of a
  // feature counted as a folder, and not 0x2.
  const std::uint32_t bits[] = {0x20, 0x10, 0x4, 0x1, 0x8, 0x8000, 0};
  for (std::uint32_t type = 0; type <= 6; ++type)
    EXPECT_EQ(Valid(type).GetTypeBit(), bits[type]) << type;
}

TEST(ProjectItemValuesTest, StatesRefineOpenItemsByOwnerAndStream) {
  // State 0 is split further. A task goes from Created to Open once it has a version, to Assigned
  // with an owner and to In Progress when active. A feature is Created while its stream is still
  // to be made and In Progress once it has one. The other states ignore those fields, and a value
  // above 3, such as 9, counts as Rejected.
  struct Case {
    std::uint32_t Type, State, VersionID, OwnerID, StreamID;
    bool IsActive, CreateNewStream;
    std::uint32_t Flag;
    const char* Name;
  } const cases[] = {
      {Item::kTypeTask, 0, 0, 0, 0, false, false, 0x40, "Created"},
      {Item::kTypeTask, 0, 2, 0, 0, false, false, 0x80, "Open"},
      {Item::kTypeTask, 0, 2, 5, 0, false, false, 0x100, "Assigned"},
      {Item::kTypeTask, 0, 2, 5, 0, true, false, 0x200, "In Progress"},
      {Item::kTypeFeature, 0, 2, 0, 0, false, true, 0x40, "Created"},
      {Item::kTypeFeature, 0, 2, 0, 0, false, false, 0x80, "Open"},
      {Item::kTypeFeature, 0, 2, 0, 7, false, false, 0x200, "In Progress"},
      {Item::kTypeTask, 1, 2, 5, 0, true, false, 0x400, "Completed"},
      {Item::kTypeTask, 2, 2, 5, 0, true, false, 0x800, "Closed"},
      {Item::kTypeVersion, 3, 0, 0, 0, false, false, 0x1000, "Rejected"},
      {Item::kTypeVersion, 9, 0, 0, 0, false, false, 0x1000, "Rejected"},
  };
  for (const Case& c : cases) {
    TStreamData item = Valid(c.Type, 3);
    item.State = c.State;
    item.VersionID = c.VersionID;
    item.OwnerID = c.OwnerID;
    item.StreamID = c.StreamID;
    item.IsActive = c.IsActive;
    item.CreateNewStream = c.CreateNewStream;
    EXPECT_EQ(item.GetStateFlag(), c.Flag) << c.Name;
    EXPECT_EQ(item.GetStateName(), c.Name);
    // The flags are ordered so that the open states end at 0x200 and the finished ones start at
    // 0x400; each row must therefore satisfy exactly one of the two predicates.
    EXPECT_EQ(item.IsOpenState(), c.Flag <= 0x200) << c.Name;
    EXPECT_EQ(item.IsFinishedState(), c.Flag >= 0x400) << c.Name;
  }
}

TEST(ProjectItemValuesTest, ReferencesUseTheNumberOnlyWithAPrefix) {
  TStreamData task = Valid(Item::kTypeTask, 12);
  task.Number = 3;
  // The short form needs a task, a prefix and a number other than 0. If one of them is lacking,
  // the reference falls back to the type name and the ID, as the version below does even with a
  // prefix and a number.
  EXPECT_EQ(task.GetReference("P"), "P/3");
  EXPECT_EQ(task.GetReference(""), "Task/12");
  task.Number = 0;
  EXPECT_EQ(task.GetReference("P"), "Task/12");
  EXPECT_EQ(Valid(Item::kTypeFeature, 13).GetReference(""), "Folder/13");
  TStreamData version = Valid(Item::kTypeVersion, 14);
  version.Number = 3;
  EXPECT_EQ(version.GetReference("P"), "Version/14");
  // A project answers with its own ID and a version likewise, whereas a task answers with the ids
  // stored in it, 0 when none is set.
  EXPECT_EQ(Valid(Item::kTypeProject, 15).GetProjectID(), 15u);
  EXPECT_EQ(Valid(Item::kTypeVersion, 14, 15).GetVersionID(), 14u);
  EXPECT_EQ(Valid(Item::kTypeTask, 16, 15, 14).GetVersionID(), 14u);
  EXPECT_EQ(Valid(Item::kTypeTask, 16).GetProjectID(), 0u);
}

TEST(ProjectItemValuesTest, AssignmentsOfRejectedItemsAndOthersUsersAreChecked) {
  TStreamDataUser taskUser;
  taskUser.UserID = 5;
  taskUser.Roles = TStreamDataUser::kRoleTaskUser;
  TStreamData old = Valid(Item::kTypeTask, 3, 1, 2);
  old.OwnerID = 5;

  // CanAssign is not a pure query: on a rejected item whose owner is unchanged it clears OwnerID
  // and succeeds. Callers must go on with the item as it is after the call.
  TStreamData rejected = old;
  rejected.State = 3;
  std::string error;
  EXPECT_TRUE(rejected.CanAssign(old, taskUser, error));
  EXPECT_EQ(rejected.OwnerID, 0u);  // a rejected item keeping its owner loses it
  EXPECT_EQ(error, "");

  rejected = old;
  rejected.State = 3;
  // Naming a different owner is an attempt to assign, so it is refused with a message instead of
  // being quietly cleared.
  rejected.OwnerID = 6;
  EXPECT_FALSE(rejected.CanAssign(old, taskUser, error));
  EXPECT_EQ(error, "You cannot assign a user to a rejected item.");

  TStreamData moved = old;
  moved.OwnerID = 6;
  error.clear();
  EXPECT_TRUE(moved.CanAssign(old, taskUser, error));  // his own task
  // Permission is judged by the owner in the old item, not the new one: user 5 could hand his own
  // task to 6, but may not do so with the task of user 8.
  old.OwnerID = 8;
  EXPECT_FALSE(moved.CanAssign(old, taskUser, error));
  EXPECT_EQ(error, "You do not have permission to assign this item.");
  EXPECT_EQ(moved.OwnerID, 6u);
}

TEST(ProjectItemValuesTest, RecordsAndValuesConvertBothWays) {
  Item record;
  record.ID = 3;
  record.Name = "n";
  record.Type = Item::kTypeVersion;
  EXPECT_TRUE(TStreamData(record).IsValid());
  // No date stored: 1 January 1980, 00:00 local time.
  EXPECT_TRUE(TStreamData(record).Date.IsEqualTo(wxDateTime(1, wxDateTime::Jan, 1980)));

  const TStreamData full = FullItem();
  Item stored;
  // The second argument is stored by itself, as property 3, and is read back below through
  // GetUInt32Prop3.
  full.ToRecord(stored, 0x66);
  EXPECT_EQ(stored.GetUInt32Prop3(), 0x66u);
  EXPECT_EQ(stored.Type, Item::kTypeTask);
  EXPECT_EQ(stored.IsActive, 1);
  TStreamData back(stored);
  // The expected value is a copy of the full item, changed in a lambda that is called on the spot,
  // so `full` stays intact for the date check below.
  ExpectSameThroughChangeRef(back, [&] {
    TStreamData expected = full;
    expected.ChangeRef = 0;  // never stored
    return expected;
  }());
  // UserName comes back empty because the record does not carry it. The final 0 is just the label
  // for failures.
  ExpectLater(back, {"", true, 0xAA, 0xB1, 0xB2, 0xB3, 0xB4, "X"}, 0);
  EXPECT_TRUE(back.Date.IsEqualTo(full.Date));

  // Every property is written, zeros too; the invalid date as 0.
  Item empty;
  TStreamData().ToRecord(empty, 0);
  for (const std::uint16_t id : {1, 0, 1001, 1004, 1002, 1003, 2, 3}) {
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    EXPECT_TRUE(empty.Props.FindProperty(id, value, length)) << id;
  }
  // Starting from 1 proves that the 0 was read from the property and not left over from the
  // initialisation.
  std::uint32_t seconds = 1;
  EXPECT_TRUE(empty.Props.GetUInt32(2, seconds));
  EXPECT_EQ(seconds, 0u);
}

TEST(ProjectItemValuesTest, HistoryRecordsFlagWhatChanged) {
  Item old;
  old.ID = 4;
  old.Name = "a";
  old.Description = "d";
  old.Type = Item::kTypeTask;
  // Each row changes one field of a copy of `old`. Names are compared with case, so "a" to "A" is
  // a change. Parent, project and version share the flag 0x800, and a change of Units raises none.
  struct Case {
    void (*Change)(Item&);
    std::uint32_t Flags;
  } const cases[] = {
      {[](Item&) {}, 0},
      {[](Item& r) { r.StreamID = 1; }, 0x1},
      {[](Item& r) { r.CreateFromID = 1; }, 0x2},
      {[](Item& r) { r.Name = "A"; }, 0x4},
      {[](Item& r) { r.Description = "e"; }, 0x8},
      {[](Item& r) { r.Type = Item::kTypeFeature; }, 0x10},
      {[](Item& r) { r.CreateNewStream = 1; }, 0x20},
      {[](Item& r) { r.Priority = 1; }, 0x40},
      {[](Item& r) { r.State = 1; }, 0x80},
      {[](Item& r) { r.IsActive = 1; }, 0x200},
      {[](Item& r) { r.ParentID = 1; }, 0x800},
      {[](Item& r) { r.ProjectID = 1; }, 0x800},
      {[](Item& r) { r.VersionID = 1; }, 0x800},
      {[](Item& r) { r.OwnerID = 1; }, 0x1000},
      {[](Item& r) { r.Units = 1; }, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Item changed = old;
    cases[i].Change(changed);
    const VDB::TStreamDataHistoryRecord history = MakeStreamDataHistory(changed, 8, old);
    // Preset to a value that no row expects, so that the rows with flags 0 show the property was
    // really stored.
    std::uint32_t flags = 0xFFFF;
    EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropChangeFlags, flags));
    EXPECT_EQ(flags, cases[i].Flags) << "row " << i;
    EXPECT_EQ(history.StreamDataID, 4u);
    EXPECT_EQ(history.UserID, 8u);
    EXPECT_EQ(history.Name, changed.Name);
    // The entry carries the description only if it changed, and otherwise leaves it empty; the
    // name is always stored.
    EXPECT_EQ(history.Description, cases[i].Flags == 0x8 ? "e" : "") << "row " << i;
    EXPECT_EQ(history.Units, 0);
    // The entry is stamped with a fixed date and not the current time, so the result is the same
    // on every run.
    EXPECT_TRUE(history.Timestamp.IsEqualTo(wxDateTime(2, wxDateTime::Jan, 2011)));
  }
}

TEST(ProjectItemValuesTest, ANewItemsHistoryHasTheCreatedFlag) {
  Item created;
  created.ID = 4;
  created.Name = "a";
  created.Description = "d";
  created.Type = Item::kTypeTask;
  created.Priority = 3;
  created.OwnerID = 5;
  // An old record with ID 0 means there was none before. It adds 0x400, and the fields that differ
  // from an empty record are flagged as usual, 0x145C in total.
  const VDB::TStreamDataHistoryRecord history = MakeStreamDataHistory(created, 8, Item());
  std::uint32_t flags = 0;
  EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropChangeFlags, flags));
  EXPECT_EQ(flags, 0x400u | 0x4 | 0x8 | 0x10 | 0x40 | 0x1000);
  EXPECT_EQ(history.Description, "d");
  EXPECT_EQ(history.OwnerID, 5u);

  // The old record of another item gives an empty entry.
  Item other;
  // An ID that is neither 0 nor the item's own means the two records don't belong together. The
  // result is then an entry with StreamDataID 0, which a caller can test for.
  other.ID = 9;
  const VDB::TStreamDataHistoryRecord empty = MakeStreamDataHistory(created, 8, other);
  EXPECT_EQ(empty.StreamDataID, 0u);
  EXPECT_EQ(empty.Name, "");
  EXPECT_EQ(empty.Props.GetLength(), 0);
  EXPECT_FALSE(empty.Timestamp.IsValid());
}

TEST(ProjectItemValuesTest, ChangesetEntriesAndLinkedItemsAddTheirFlags) {
  Item item;
  item.ID = 4;
  item.Name = "a";
  item.StreamID = 2;
  // The arguments are the change, the stream, the user, the flags and the item. The stream passed
  // here, 7, goes into the entry in place of the item's own 2.
  VDB::TStreamDataHistoryRecord history =
      MakeStreamDataChangesetHistory(30, 7, 8, kChangeChangeset, item);
  EXPECT_EQ(history.ChangeRef, 30u);
  EXPECT_EQ(history.StreamID, 7u);
  EXPECT_EQ(history.StreamDataID, 4u);
  std::uint32_t flags = 0;
  EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropChangeFlags, flags));
  EXPECT_EQ(flags, 0x8000u);

  // Linking to 0 still writes the property but raises no flag, so "no link" can be told from an
  // entry that never had one set.
  SetLinkedItem(history, 0);
  std::uint32_t linked = 1;
  EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropLinkedItem, linked));
  EXPECT_EQ(linked, 0u);
  EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropChangeFlags, flags));
  EXPECT_EQ(flags, 0x8000u);
  // A second call replaces the stored id, and an id other than 0 adds 0x100 to the flags already
  // there: 0x8000 becomes 0x8100.
  SetLinkedItem(history, 12);
  EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropLinkedItem, linked));
  EXPECT_EQ(linked, 12u);
  EXPECT_TRUE(history.Props.GetUInt32(kHistoryPropChangeFlags, flags));
  EXPECT_EQ(flags, 0x8100u);

  TStreamDataHistory entry;
  // Assign refuses a history record whose ID is 0, so the entry needs one before it can be
  // converted.
  history.ID = 50;
  EXPECT_TRUE(entry.Assign(history));
  // The item's ID comes from StreamDataID, while the record's own ID, 50, becomes HistoryID.
  // Mixing them up would make the entry point to another item.
  EXPECT_EQ(entry.ID, 4u);
  EXPECT_EQ(entry.HistoryID, 50u);
  EXPECT_EQ(entry.UserID, 8u);
  EXPECT_EQ(entry.ChangeRef, 30u);
  EXPECT_EQ(entry.ChangeFlags, 0x8100u);
  EXPECT_EQ(entry.LinkedItemID, 12u);
  EXPECT_EQ(entry.UserName, "");
  EXPECT_TRUE(entry.Date.IsEqualTo(StreamDataHistoryDate()));
  history.ID = 0;
  EXPECT_FALSE(entry.Assign(history));
}

}  // namespace
}  // namespace KORVAN::VRO
