/*
 * Builds repository histories in memory from short scripts and compares the resulting records with
 * hand-counted numbers. Most tests go through Build, which parses the script, applies it to the
 * model and then lets the model choose how each revision is stored, with made-up deltas of a fixed
 * length. The records are looked up by keys of file or folder id, stream id and revision. The last
 * test calls Apply alone, since the errors it expects are raised before any storing.
 */
#include "support/CHistoryModel.h"

#include <gtest/gtest.h>

namespace KORVAN::Test {
namespace {

// A stand-in delta kit whose deltas are recognisable and as long as the test wants.
DeltaMaker FixedLengthDeltas(std::size_t length) {
  // Both texts are ignored; the length alone decides whether a delta pays off. It is captured by
  // value because the returned function outlives this call.
  return [length](const std::string&, const std::string&) {
    return std::optional<std::string>(std::string(length, 'd'));
  };
}

// With the default one-byte deltas, a text of two or more bytes is always worth a delta, so a test
// that wants the cost to matter must pass its own maker.
CHistoryModel Build(const char* text, std::uint32_t storeOptions = 0,
                    const DeltaMaker& deltas = FixedLengthDeltas(1)) {
  CHistoryModel model("Repo", storeOptions);
  model.Apply(ParseBuildScript(text, "."));
  // Has to follow Apply, which creates the revisions that are stored here.
  model.StoreRevisions(deltas);
  return model;
}

// A missing property fails the test but still returns 0, so a check that expects 0 relies on the
// EXPECT_TRUE here to tell the two apart.
std::uint32_t Prop(const VDB::TChangeItemRecord& item, std::uint16_t id) {
  std::uint32_t value = 0;
  EXPECT_TRUE(item.Props.GetUInt32(id, value));
  return value;
}

// One file's whole life: added, edited and renamed within a single change, then deleted. Neither
// src nor lib is created by a line of its own, so the model has to add both folders itself.
const char* const kTrunk =
    "user alice alice@example.com\n"
    "stream Dev/Main\n"
    "change Dev/Main alice 2024-01-01T10:00:00Z first\n"
    "  add src/a.txt \"one\\n\"\n"
    "end\n"
    "change Dev/Main alice 2024-01-02T10:00:00Z second\n"
    "  edit src/a.txt \"one\\ntwo\\n\"\n"
    "  rename src/a.txt lib/b.txt\n"
    "end\n"
    "change Dev/Main alice 2024-01-03T10:00:00Z third\n"
    "  delete lib/b.txt\n"
    "end\n";

TEST(HistoryModelTest, StreamCreationAndChangesNumberedFromTheConfiguration) {
  const CHistoryModel model = Build(kTrunk);
  // The path Dev/Main gives two records: the folder Dev, then the stream Main below it.
  ASSERT_EQ(model.GetStreams().size(), 2u);
  const VDB::TStreamRecord& folder = model.GetStreams()[0];
  const VDB::TStreamRecord& main = model.GetStreams()[1];
  EXPECT_EQ(folder.Name, "Dev");
  EXPECT_EQ(folder.IsFolder, 1);
  EXPECT_EQ(main.ParentID, folder.ID);
  EXPECT_EQ(main.RootFolderID, 1u);
  // Creating the stream takes change number 1 and the three scripted changes take 2 to 4, which
  // leaves 5 as the next number.
  EXPECT_EQ(main.LastChangeRefNo, 4u);
  EXPECT_EQ(main.GetCreateChangeRefNo(), 1u);
  EXPECT_EQ(main.GetChangeCounter(), 5u);

  const auto& changes = model.GetChanges();
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].Description, "Created stream Main");
  EXPECT_EQ(changes[0].ChangeID, "Repo/1");
  EXPECT_EQ(changes[3].ChangeID, "Repo/4");
  EXPECT_EQ(changes[3].RefNo, 4u);
  EXPECT_EQ(changes[1].Description, "first");
  EXPECT_EQ(changes[1].Client, "alice@korvan-build-repo");
  EXPECT_EQ(changes[1].ClientID, 1u);
  EXPECT_EQ(model.GetConfig().NextChangeRef, 5u);
  EXPECT_EQ(model.GetClientIdentities()[0].UserName, "alice");
  // The root folder's revision 1 is the empty tree the stream starts with.
  const auto& root = model.GetFolderRevisions().at({1, main.ID, 1});
  // The first root listing carries change number 0, although the creation of the stream is itself
  // recorded as change 1.
  EXPECT_EQ(root.ChangeRef, 0u);
}

TEST(HistoryModelTest, ItemsCarryTypesPathsAndRevisions) {
  const CHistoryModel model = Build(kTrunk);
  const auto& items = model.GetChangeItems();
  // first: folder src (implicit), add; second: edit, folder lib (implicit), rename; third: delete.
  // The submit's Begin takes item 1 of each change: the items proper start at 2.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Item, 2u);
  // In the items checked here, type 0 is an add, 1 an edit or a rename, 2 a new folder and 3 a
  // delete.
  EXPECT_EQ(items[0].Type, 2);
  EXPECT_EQ(items[0].Path.GetPath(false), "src");
  EXPECT_EQ(items[1].Type, 0);
  EXPECT_EQ(items[1].Item, 3u);
  // Property 1 is the revision the item starts from and property 2 the one it makes. An add goes
  // from 0 to 1, and the rename below goes from 2 to 3.
  EXPECT_EQ(Prop(items[1], 1), 0u);
  EXPECT_EQ(Prop(items[1], 2), 1u);
  EXPECT_EQ(items[2].Type, 1);
  EXPECT_EQ(Prop(items[2], 2), 2u);
  EXPECT_EQ(items[3].Type, 2);
  EXPECT_EQ(items[3].Path.GetPath(false), "lib");
  EXPECT_EQ(items[4].Type, 1);
  // A rename has the same type as an edit; the new path is held in RenamePath.
  EXPECT_EQ(items[4].RenamePath.GetPath(false), "lib/b.txt");
  EXPECT_EQ(Prop(items[4], 1), 2u);
  EXPECT_EQ(Prop(items[4], 2), 3u);
  EXPECT_EQ(items[5].Type, 3);
  EXPECT_EQ(Prop(items[5], 2), 4u);

  // The file has four revisions: add, edit, rename (same text), delete (last text).
  const auto& contents = model.GetContents();
  // Main's stream id: the folder Dev was created first and took 1.
  const std::uint32_t main = 2;
  EXPECT_EQ(contents.at({1, main, 1}), "one\n");
  EXPECT_EQ(contents.at({1, main, 3}), "one\ntwo\n");
  EXPECT_EQ(contents.at({1, main, 4}), "one\ntwo\n");
  // The delete is a revision like the others and becomes the head, so the head of a deleted file
  // is not 0.
  EXPECT_EQ(model.GetFiles()[0].HeadRevisions[0], 4u);
  // The src folder's listing lost the file, lib lists it among the deleted files.
  EXPECT_EQ(model.FindFile(model.GetStreams()[1], {"lib", "b.txt"}), 0u);
  // Folder 3 is lib, after the root (1) and src (2). Its revision 2 comes from the third change,
  // the one that deletes the file.
  const auto& libHead = model.GetFolderRevisions().at({3, main, 2});
  std::uint32_t id = 0;
  auto deleted = libHead.DeletedFiles;
  EXPECT_TRUE(deleted.Find("b.txt", id));
  EXPECT_EQ(id, 1u);
}

TEST(HistoryModelTest, ReverseDeltasFollowTheCheckpointAndBenefitRules) {
  std::string text = "user u\nstream S\nchange S u 2024-01-01T00:00:00Z add\n  add f \"r1\"\nend\n";
  for (int r = 2; r <= 11; ++r)
    text +=
        "change S u 2024-01-01T00:00:00Z edit\n  edit f \"r" + std::to_string(r) + "xxxx\"\nend\n";
  // 0x100 is passed as the store option and shows up again in the options of every revision: 0x102
  // for a full text, 0x104 for a delta.
  const CHistoryModel model = Build(text.c_str(), 0x100);
  for (std::uint32_t r = 1; r <= 11; ++r) {
    SCOPED_TRACE(r);
    const auto& revision = model.GetFileRevisions().at({1, 1, r});
    // Revisions 1 and 9 are checkpoints, eight apart, and stay in full even though a delta would
    // be one byte. Revision 11 is the head, and with reverse deltas the head has no later text to
    // be rebuilt from.
    const bool fullText = r == 1 || r == 9 || r == 11;
    EXPECT_EQ(revision.Options, fullText ? 0x102u : 0x104u);
    EXPECT_EQ(model.GetStoredRevisions().at({1, 1, r}).Delta, !fullText);
  }
  // A delta not below 4/3 of the text is not worth storing.
  const char* const threeRevisions =
      "user u\nstream S\nchange S u 2024-01-01T00:00:00Z a\n  add f \"abc\"\nend\n"
      "change S u 2024-01-01T00:00:00Z b\n  edit f \"abcd\"\nend\n"
      "change S u 2024-01-01T00:00:00Z c\n  edit f \"abcde\"\nend\n";
  // Revision 2 is "abcd", 4 bytes, and 4 * 4 / 3 in whole numbers is 5. A delta of 5 bytes is not
  // below that, so the text stays in full (0x2); one of 4 bytes is, so it becomes a delta (0x4).
  const CHistoryModel costly = Build(threeRevisions, 0, FixedLengthDeltas(5));
  EXPECT_EQ(costly.GetFileRevisions().at({1, 1, 2}).Options, 0x2u);
  const CHistoryModel cheap = Build(threeRevisions, 0, FixedLengthDeltas(4));
  EXPECT_EQ(cheap.GetFileRevisions().at({1, 1, 2}).Options, 0x4u);
}

TEST(HistoryModelTest, DeleteStoresADeleteDeltaEvenForACheckpoint) {
  const CHistoryModel model = Build(
      "user u\nstream S\nchange S u 2024-01-01T00:00:00Z a\n  add f \"abc\"\nend\n"
      "change S u 2024-01-02T00:00:00Z b\n  delete f\nend\n");
  EXPECT_EQ(model.GetFileRevisions().at({1, 1, 1}).Options, 0x4u);
  // The delete revision is the head and holds the file's last text in full, while the revision
  // before it turns into a delta although both texts are the same.
  EXPECT_EQ(model.GetFileRevisions().at({1, 1, 2}).Options, 0x2u);
  EXPECT_EQ(model.GetStoredRevisions().at({1, 1, 2}).Bytes, "abc");
  // The delete revision keeps the time of the revision it follows.
  EXPECT_EQ(model.GetFileRevisions().at({1, 1, 2}).Timestamp,
            model.GetFileRevisions().at({1, 1, 1}).Timestamp);
}

TEST(HistoryModelTest, BranchKeepsWhatItBranchedFrom) {
  const char* text =
      "user u\n"
      "stream Main\n"
      "change Main u 2024-01-01T00:00:00Z a\n  add f \"v1\"\n  add g \"g1\"\nend\n"
      "stream Fix base Main\n"
      "change Main u 2024-01-02T00:00:00Z b\n  edit f \"v2\"\n  add h \"h1\"\nend\n"
      "change Fix u 2024-01-03T00:00:00Z c\n  edit g \"g2\"\nend\n";
  // The store option changes how the branch's revisions are stored, but not which texts and
  // listings the branch shows.
  for (std::uint32_t options : {0u, 0x100u}) {
    SCOPED_TRACE(options);
    const CHistoryModel model = Build(text, options);
    const VDB::TStreamRecord& main = model.GetStreams()[0];
    const VDB::TStreamRecord& fix = model.GetStreams()[1];
    EXPECT_EQ(fix.BaseStreams[0], main.ID);
    // Change 1 created Main and change 2 added f and g, so Fix starts from 2.
    EXPECT_EQ(fix.BaseChangeRefNo, 2u);
    EXPECT_EQ(fix.RootFolderID, main.RootFolderID);
    EXPECT_EQ(main.ChildStreams[0], fix.ID);
    // Fix was pinned to f's revision 1 before Main edited it, and to the root listing
    // without h.
    const auto& pinned = model.GetFileRevisions().at({1, fix.ID, 1});
    // Without the store option the pinned revision has neither the full-text bit 0x2 nor the delta
    // bit 0x4, yet its content still reads "v1". With 0x100 it is a full text.
    EXPECT_EQ(pinned.Options, options == 0 ? 0x10u : 0x102u);
    ASSERT_EQ(pinned.Integrations.GetCount(), 1);
    EXPECT_EQ(pinned.Integrations[0].Stream, main.ID);
    EXPECT_EQ(pinned.Integrations[0].BaseRevision, 1u);
    EXPECT_EQ(model.GetContents().at({1, fix.ID, 1}), "v1");
    EXPECT_EQ(model.FindFile(fix, {"h"}), 0u);
    // Ids are given in order of creation: f is 1, g is 2 and h is 3.
    EXPECT_EQ(model.FindFile(main, {"h"}), 3u);
    // Fix's own edit of g: revision 1 (the branch point's text) and 2.
    EXPECT_EQ(model.GetContents().at({2, fix.ID, 1}), "g1");
    EXPECT_EQ(model.GetContents().at({2, fix.ID, 2}), "g2");
    const auto& edit = model.GetChangeItems().back();
    // Revisions are counted per stream: Fix's edit goes from its own revision 1, the text at the
    // branch point, to 2.
    EXPECT_EQ(Prop(edit, 1), 1u);
    EXPECT_EQ(Prop(edit, 2), 2u);
  }
}

TEST(HistoryModelTest, DeletedNamesAreReinstated) {
  const CHistoryModel model = Build(
      "user u\nstream S\n"
      "change S u 2024-01-01T00:00:00Z a\n  add d/f \"1\"\nend\n"
      "change S u 2024-01-01T00:00:00Z b\n  delete d/f\n  rmfolder d\nend\n"
      "change S u 2024-01-01T00:00:00Z c\n  folder d\n  add d/f \"2\"\nend\n");
  const auto& items = model.GetChangeItems();
  // The last change has two items, the folder and then the file, so they are found from the end of
  // the list.
  const auto& folder = items[items.size() - 2];
  const auto& file = items.back();
  EXPECT_EQ(folder.Type, 2);
  EXPECT_EQ(folder.FileID, 2u);  // the same folder id
  // An edit and not an add: the file record from the first change is used again under its old id.
  EXPECT_EQ(file.Type, 1);
  EXPECT_EQ(file.FileID, 1u);
  std::uint8_t flag = 0;
  // Property 0 is a single byte, set to 1 on the item that brings a deleted file back.
  EXPECT_TRUE(file.Props.GetProperty(0, &flag, 1));
  EXPECT_EQ(flag, 1);
  // Revision 1 is the first add, 2 the delete and 3 the return; the numbering goes on instead of
  // starting again.
  EXPECT_EQ(model.GetContents().at({1, 1, 3}), "2");
  // The root and d: bringing d back made no second folder record.
  EXPECT_EQ(model.GetFolders().size(), 2u);
}

TEST(HistoryModelTest, ARenameMayChangeOnlyTheCaseOfTheName) {
  // Names are matched without regard to case, so the new name meets the file's own entry; that
  // must not count as an existing file.
  const CHistoryModel model = Build(
      "user u\nstream S\nchange S u 2024-01-01T00:00:00Z a\n  add f.txt \"x\"\nend\n"
      "change S u 2024-01-01T00:00:00Z b\n  rename f.txt F.TXT\nend\n");
  // Root folder revisions: 1 at creation, 2 with the add, 3 with the rename.
  auto listing = model.GetFolderRevisions().at({1, 1, 3}).Files;
  std::uint32_t position = listing.GetFirst();
  std::string name;
  std::uint32_t id = 0;
  ASSERT_TRUE(listing.GetNext(position, name, id));
  EXPECT_EQ(name, "F.TXT");
  EXPECT_EQ(id, 1u);
  // A second entry here would mean that the old spelling stayed in the listing beside the new one.
  EXPECT_FALSE(listing.GetNext(position, name, id));
}

TEST(HistoryModelTest, LinesThatCannotBeCarriedOutNameTheirLine) {
  // A fault of the whole change, such as an unknown stream or a time that goes backwards, is
  // reported at its "change" line, a fault of an item at the item's line. Items are checked
  // against the state left by the items before them: adding F fails because f was added one line
  // earlier in the same change.
  const struct {
    const char* Text;
    int Line;
    const char* Message;
  } cases[] = {
      {"user u\nuser u\n", 2, "user 'u' declared twice"},
      {"stream S\n", 1, "a stream needs a user declared before it"},
      {"user u\nstream S\nstream S\n", 3, "stream 'S' exists"},
      {"user u\nstream S base T\n", 2, "no stream 'T'"},
      {"user u\nstream S\nstream S/T\n", 3, "'S' is a stream, not a folder"},
      {"user u\nstream S\nchange T u 2024-01-01T00:00:00Z m\n  add f \"\"\nend\n", 3,
       "no stream 'T'"},
      {"user u\nstream S\nchange S v 2024-01-01T00:00:00Z m\n  add f \"\"\nend\n", 3,
       "no user 'v'"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\nend\n", 3, "a change without items"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  edit f \"\"\nend\n", 4,
       "no file 'f'"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  add f \"\"\n  add F \"\"\nend\n", 5,
       "'F' exists"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  add f \"\"\n  add f/g \"\"\nend\n",
       5, "'f' is a file"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  add d/f \"\"\n  rmfolder d\nend\n",
       5, "folder 'd' is not empty"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  folder d\n  folder d\nend\n", 5,
       "folder 'd' exists"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  add f \"\"\n  add g \"\"\n"
       "  rename f g\nend\n",
       6, "'g' exists"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  add f \"\"\n  folder d\n"
       "  rename f d\nend\n",
       6, "'d' is a folder"},
      {"user u\nstream S\nchange S u 2024-01-02T00:00:00Z m\n  add f \"\"\nend\n"
       "change S u 2024-01-01T00:00:00Z m\n  delete f\nend\n",
       6, "time before the previous change's"},
      {"user u\nstream S\nchange S u 2024-01-01T00:00:00Z m\n  delete f\nend\n", 4, "no file 'f'"},
      {"user u\nstream \"S*\"\n", 2, "invalid stream name 'S*'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Each case gets a fresh model, because nearly every script declares user u and would
    // otherwise fail as a duplicate.
    CHistoryModel model("Repo", 0);
    try {
      model.Apply(ParseBuildScript(c.Text, "."));
      ADD_FAILURE() << "no error";
    } catch (const EBuildScriptError& error) {
      EXPECT_EQ(error.GetLine(), c.Line);
      EXPECT_EQ(error.GetMessage(), c.Message);
    }
  }
}

}  // namespace
}  // namespace KORVAN::Test
