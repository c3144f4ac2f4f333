#include "vdb_native/CIteratorPeerNative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/CListTable.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CIntegrityCheck.h"
#include "tdb/CTablePosition.h"
#include "tdb/EDatabaseError.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/NativeTestTables.h"

namespace KORVAN::VDB::NativeTest {
namespace {

using Notes = std::vector<std::string>;

class CIteratorPeerNativeTest : public NativePeerTest {
 protected:
  void SetUp() override {
    NativePeerTest::SetUp();
    m_items = std::make_unique<CItemTable>(Database());
    ASSERT_NO_FATAL_FAILURE(OpenTable(*m_items));
  }

  // Adds the items in one committed transaction; answers their ids.
  std::vector<std::uint32_t> AddItems(std::vector<TItem> items) {
    std::vector<std::uint32_t> ids;
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator iterator(m_items.get(), 0, &transaction);
      for (TItem& item : items) {
        iterator.Add(item);
        ids.push_back(item.Id);
      }
    }
    transaction.Commit();
    return ids;
  }

  // Reads the item `id` with the lock flag, lets `change` alter it and updates it.
  template <typename Change>
  void UpdateItem(std::uint32_t id, Change change) {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator iterator(m_items.get(), 0, &transaction);
      TItem item;
      item.Id = id;
      ASSERT_TRUE(iterator.GetEqual(item, true));
      change(item);
      iterator.Update(item, true);
    }
    transaction.Commit();
  }

  // The notes read by GetFirst and GetNext on `iterator`.
  static Notes Walk(CIterator& iterator) {
    Notes notes;
    TItem item;
    for (bool found = iterator.GetFirst(item); found && notes.size() < 1000;
         found = iterator.GetNext(item)) {
      notes.push_back(item.Note);
    }
    return notes;
  }

  // Looks up A and B on index 1; the note found, or "-".
  std::string FindByName(const char* a, const char* b, CTransaction* transaction = nullptr) {
    CIterator iterator(m_items.get(), 1, transaction);
    TItem item = Item(a, b, 0);
    return iterator.GetEqual(item) ? item.Note : "-";
  }

  std::unique_ptr<CItemTable> m_items;
};

TEST_F(CIteratorPeerNativeTest, LimitCountsTheFirstRecordOnlyUnderAFilter) {
  AddItems({Item("a", "", 1, "1"), Item("b", "", 1, "2"), Item("c", "", 1, "3"),
            Item("d", "", 1, "4"), Item("e", "", 1, "5")});
  CIterator iterator(m_items.get(), 0);
  iterator.SetMaxRecords(3);
  EXPECT_EQ(Walk(iterator), (Notes{"1", "2", "3", "4"}));

  TItem filter;
  filter.Id = 1;
  iterator.SetKeyFilter(filter, 1, KeyFilterMode::Upward);
  iterator.SetMaxRecords(3);
  EXPECT_EQ(Walk(iterator), (Notes{"1", "2", "3"}));
}

TEST_F(CIteratorPeerNativeTest, GetEqualOnADuplicatesIndexFindsTheFirstOfTheKey) {
  AddItems({Item("a", "", 6, "six"), Item("b", "", 7, "first"), Item("c", "", 8, "eight"),
            Item("d", "", 7, "second"), Item("e", "", 7, "third")});
  CIterator iterator(m_items.get(), 2);
  TItem item;
  item.Tag = 7;
  ASSERT_TRUE(iterator.GetEqual(item));
  Notes notes{item.Note};
  while (iterator.GetNext(item)) notes.push_back(item.Note);
  EXPECT_EQ(notes, (Notes{"first", "second", "third", "eight"}));
}

TEST_F(CIteratorPeerNativeTest, UpdateMovesOnlyTheEntriesOfChangedKeys) {
  const std::uint32_t id =
      AddItems({Item("a", "x", 1, "one"), Item("b", "y", 2, "two"), Item("c", "z", 3)})[1];
  const std::vector<Entry> names = Entries("t_1");
  const std::vector<Entry> tags = Entries("t_2");

  UpdateItem(id, [](TItem& item) { item.Note = "changed"; });
  EXPECT_EQ(Entries("t_1"), names);
  EXPECT_EQ(Entries("t_2"), tags);

  UpdateItem(id, [](TItem& item) { item.Tag = 9; });
  EXPECT_EQ(Entries("t_1"), names);
  const std::vector<Entry> moved = Entries("t_2");
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_NE(moved, tags);
  EXPECT_EQ(moved[0], tags[0]);
  EXPECT_EQ(moved[1], tags[2]);
  // The moved entry: key 9 with the engine's suffix, the primary key as data.
  EXPECT_EQ(Bytes(moved[2].first.begin(), moved[2].first.begin() + 4), (Bytes{0, 0, 0, 9}));
  EXPECT_EQ(moved[2].second, tags[1].second);

  CIterator byTag(m_items.get(), 2);
  EXPECT_EQ(Walk(byTag), (Notes{"one", "", "changed"}));
}

TEST_F(CIteratorPeerNativeTest, AnEmptyValueWithOptionNoEmptyKeysHasNoEntry) {
  const std::uint32_t id = AddItems({Item("a", "", 0, "untagged"), Item("b", "", 4, "tagged")})[0];
  EXPECT_EQ(Entries("t_2").size(), 1u);
  CIterator byTag(m_items.get(), 2);
  EXPECT_EQ(Walk(byTag), (Notes{"tagged"}));
  TItem lookup;
  EXPECT_FALSE(byTag.GetEqual(lookup));

  UpdateItem(id, [](TItem& item) { item.Tag = 3; });
  EXPECT_EQ(Walk(byTag), (Notes{"untagged", "tagged"}));
  UpdateItem(id, [](TItem& item) { item.Tag = 0; });
  EXPECT_EQ(Walk(byTag), (Notes{"tagged"}));
  EXPECT_EQ(Entries("t_2").size(), 1u);
}

TEST_F(CIteratorPeerNativeTest, SecondaryEntryWithoutItsPrimaryIsAReferentialIntegrityError) {
  const std::uint32_t id = AddItems({Item("a", "", 1, "kept"), Item("b", "", 2, "lost")})[1];
  {
    // Remove the primary entry behind the peer's back.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      TDB::CBTreeTable primary(Engine(), "t", TDB::CBTreeTable::kAutoNumber);
      TDB::CTransaction* engine = CTablePeerNative::EngineTransaction(&transaction);
      primary.Open(engine);
      TDB::CTablePosition position(primary, engine);
      VCM::CRecordBuffer key;
      key.WriteUInt32(id);
      VCM::CRecordBuffer data;
      ASSERT_TRUE(primary.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key, data,
                               true));
      primary.DeleteRecord(&position, position.page, true);
    }
    transaction.Commit();
  }
  CIterator byTag(m_items.get(), 2);
  TItem item;
  ASSERT_TRUE(byTag.GetFirst(item));
  EXPECT_EQ(item.Note, "kept");
  try {
    byTag.GetNext(item);
    FAIL() << "read " << item.Note;
  } catch (const ERefIntegrityError& error) {
    EXPECT_EQ(error.GetMessageText(), "Referential integrity error in table t");
  }
}

TEST_F(CIteratorPeerNativeTest, DeleteOfARecordReadWithoutALockIsRefusedByTheEngine) {
  AddItems({Item("a", "", 1)});
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  {
    CIterator iterator(m_items.get(), 0, &transaction);
    TItem item;
    ASSERT_TRUE(iterator.GetFirst(item, false));
    try {
      iterator.Delete(item);
      FAIL() << "deleted";
    } catch (const TDB::EDatabaseError& error) {
      EXPECT_EQ(error.GetCode(), 1032);
    }
  }
  transaction.Abort();
}

TEST_F(CIteratorPeerNativeTest, WritesWithoutATransactionAreRefused) {
  CIterator iterator(m_items.get(), 0);
  TItem item = Item("a", "", 1);
  try {
    iterator.Add(item);
    FAIL() << "added";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessage(), "Need transaction for adding records");
  }
  EXPECT_THROW(iterator.Update(item), EDatabaseError);
  EXPECT_THROW(iterator.Delete(item), EDatabaseError);
  EXPECT_TRUE(Entries("t").empty());
}

// Key text has no length and no terminator: ("ab", "c") and ("a", "bc") build the same bytes.
TEST_F(CIteratorPeerNativeTest, AmbiguousKeysAreToldApartByTheirFields) {
  AddItems({Item("ab", "c", 1, "ab+c")});
  EXPECT_EQ(FindByName("a", "bc"), "-");
  // A legitimate pair with the same bytes is stored; each lookup finds its own record.
  AddItems({Item("a", "bc", 2, "a+bc")});
  EXPECT_EQ(FindByName("ab", "c"), "ab+c");
  EXPECT_EQ(FindByName("a", "bc"), "a+bc");
  // A real duplicate is still refused, in either form.
  for (const TItem& again : {Item("a", "bc", 3), Item("ab", "c", 3)}) {
    EXPECT_THROW(AddItems({again}), EDuplicateKey) << again.A;
  }
  // A prefix filter on the first field takes only the records whose field is equal.
  CIterator byName(m_items.get(), 1);
  TItem filter = Item("a", "", 0);
  byName.SetKeyFilter(filter, 1, KeyFilterMode::Prefix);
  EXPECT_EQ(Walk(byName), (Notes{"a+bc"}));
}

TEST_F(CIteratorPeerNativeTest, RecordsInTheCollisionFormUpdateAndDelete) {
  const std::vector<std::uint32_t> ids =
      AddItems({Item("ab", "c", 1, "ab+c"), Item("a", "bc", 2, "a+bc")});
  UpdateItem(ids[1], [](TItem& item) { item.B = "bd"; });
  EXPECT_EQ(FindByName("a", "bc"), "-");
  EXPECT_EQ(FindByName("a", "bd"), "a+bc");
  EXPECT_EQ(FindByName("ab", "c"), "ab+c");
  UpdateItem(ids[1], [](TItem& item) { item.B = "bc"; });
  EXPECT_EQ(FindByName("a", "bc"), "a+bc");
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator iterator(m_items.get(), 1, &transaction);
      TItem item = Item("a", "bc", 0);
      ASSERT_TRUE(iterator.GetEqual(item, true));
      iterator.Delete(item);
    }
    transaction.Commit();
  }
  EXPECT_EQ(FindByName("a", "bc"), "-");
  EXPECT_EQ(FindByName("ab", "c"), "ab+c");
  EXPECT_EQ(Entries("t_1").size(), 1u);
}

// On a duplicates index every stored key is the key and a 4-byte suffix: a lookup of "ab" must
// not take the entry of "abc" for one of its own.
TEST_F(CIteratorPeerNativeTest, GetEqualOnADuplicatesTextIndexWantsTheWholeText) {
  static constexpr TTableDescriptor kDescriptor{"d", true, false};
  static constexpr TIndexEntry kIndexes[] = {
      {0, 1, {0}, nullptr, nullptr, nullptr},
      {1, 1, {1}, nullptr, nullptr, nullptr},
      {0, 0, {}, nullptr, nullptr, nullptr},
  };
  CListTable byText(Database(), kDescriptor, m_items->GetFields(), kIndexes);
  OpenTable(byText);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator writer(&byText, 0, &transaction);
      for (const char* name : {"abc", "abd", "b"}) {
        TItem item = Item(name, "", 1, name);
        writer.Add(item);
      }
    }
    transaction.Commit();
  }
  CIterator iterator(&byText, 1);
  for (const char* missing : {"ab", "a", "ba"}) {
    TItem item = Item(missing, "", 0);
    EXPECT_FALSE(iterator.GetEqual(item)) << missing << " found " << item.Note;
  }
  TItem item = Item("abd", "", 0);
  ASSERT_TRUE(iterator.GetEqual(item));
  EXPECT_EQ(item.Note, "abd");
}

// Keys are cut to 127 bytes: names that differ only after the cut build the same key.
TEST_F(CIteratorPeerNativeTest, KeysThatDifferOnlyAfterTheCutAreToldApart) {
  const std::string stem(130, 'x');
  AddItems({Item((stem + "1").c_str(), "", 1, "one"), Item((stem + "2").c_str(), "", 2, "two")});
  EXPECT_EQ(FindByName((stem + "2").c_str(), ""), "two");
  EXPECT_EQ(FindByName((stem + "1").c_str(), ""), "one");
  EXPECT_EQ(FindByName((stem + "3").c_str(), ""), "-");
  EXPECT_THROW(AddItems({Item((stem + "1").c_str(), "", 3)}), EDuplicateKey);
}

// A unique index of one text field: no field can shift bytes into another, so only the length
// of the key tells that it may have been cut. Names that differ only after byte 127 are both
// stored and found; a third one with the same first 127 bytes is not.
TEST_F(CIteratorPeerNativeTest, CutKeysOfAOneTextFieldUniqueIndexAreToldApart) {
  static constexpr TTableDescriptor kDescriptor{"u", true, false};
  static constexpr TIndexEntry kIndexes[] = {
      {0, 1, {0}, nullptr, nullptr, nullptr},
      {0, 1, {1}, nullptr, nullptr, nullptr},
      {0, 0, {}, nullptr, nullptr, nullptr},
  };
  CListTable byName(Database(), kDescriptor, m_items->GetFields(), kIndexes);
  OpenTable(byName);
  const std::string stem(130, 'n');
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator writer(&byName, 0, &transaction);
      for (const char* last : {"1", "2"}) {
        TItem item = Item((stem + last).c_str(), "", 1, last);
        writer.Add(item);
      }
      TItem again = Item((stem + "1").c_str(), "", 1);
      EXPECT_THROW(writer.Add(again), EDuplicateKey);
    }
    transaction.Commit();
  }
  CIterator iterator(&byName, 1);
  for (const char* last : {"1", "2", "3"}) {
    TItem item = Item((stem + last).c_str(), "", 0);
    const bool found = iterator.GetEqual(item);
    EXPECT_EQ(found ? item.Note : "-", last == std::string("3") ? "-" : last) << last;
  }
}

// The same on a primary key of two text fields.
TEST_F(CIteratorPeerNativeTest, AmbiguousPrimaryKeysAreToldApart) {
  CPairTable pairs(Database());
  OpenTable(pairs);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator iterator(&pairs, 0, &transaction);
      TPair first = Pair("ab", "c", "ab+c");
      TPair second = Pair("a", "bc", "a+bc");
      iterator.Add(first);
      iterator.Add(second);
      TPair again = Pair("ab", "c");
      EXPECT_THROW(iterator.Add(again), EDuplicateKey);
    }
    transaction.Commit();
  }
  struct Case {
    const char* a;
    const char* b;
    const char* note;
  };
  for (const Case& c : {Case{"ab", "c", "ab+c"}, Case{"a", "bc", "a+bc"}, Case{"abc", "", "-"}}) {
    CIterator iterator(&pairs, 0);
    TPair pair = Pair(c.a, c.b);
    EXPECT_EQ(iterator.GetEqual(pair) ? pair.Note : "-", c.note) << c.a << "+" << c.b;
  }
}

// As on the SQL back ends, a write without a current record goes to the record with the given
// primary key, never to the entry where a failed lookup left the position.
TEST_F(CIteratorPeerNativeTest, WritesWithoutACurrentRecordGoByThePrimaryKey) {
  const std::vector<std::uint32_t> ids =
      AddItems({Item("a", "", 1, "one"), Item("b", "", 2, "two"), Item("c", "", 3, "three")});
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  {
    CIterator iterator(m_items.get(), 0, &transaction);
    TItem missing;
    missing.Id = ids[2] + 1;
    ASSERT_FALSE(iterator.GetEqual(missing, true));
    TItem changed = Item("b", "", 5, "changed");
    changed.Id = ids[1];
    iterator.Update(changed, true);
  }
  {
    TItem gone;
    gone.Id = ids[0];
    CIterator fresh(m_items.get(), 0, &transaction);
    fresh.Delete(gone);
  }
  transaction.Commit();
  CIterator byId(m_items.get(), 0);
  EXPECT_EQ(Walk(byId), (Notes{"changed", "three"}));
  CIterator byTag(m_items.get(), 2);
  EXPECT_EQ(Walk(byTag), (Notes{"three", "changed"}));
  EXPECT_EQ(Entries("t_1").size(), 2u);
}

// A walk that deletes as it goes, on a secondary index and on the primary one, reaches every
// record once; enough records to fill several pages.
TEST_F(CIteratorPeerNativeTest, WalksThatDeleteAsTheyGoReachEveryRecord) {
  std::vector<TItem> items;
  for (std::uint32_t i = 0; i < 400; ++i) {
    const std::string name = "name-" + std::to_string(1000 + i) + std::string(40, 'x');
    items.push_back(Item(name.c_str(), "", i % 4 == 0 ? 7 : 1 + i % 3, name.c_str()));
  }
  AddItems(items);
  for (const std::int32_t index : {2, 0}) {
    SCOPED_TRACE(index);
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    std::size_t deleted = 0;
    {
      CIterator iterator(m_items.get(), index, &transaction);
      TItem item;
      if (index == 2) {
        item.Tag = 7;
        iterator.SetKeyFilter(item, 1, KeyFilterMode::Prefix);
      }
      for (bool found = iterator.GetFirst(item, true); found; found = iterator.GetNext(item, true)) {
        if (index == 2 || item.Id % 2 == 0) {
          iterator.Delete(item);
          ++deleted;
        }
      }
    }
    transaction.Commit();
    // Tag 7 went first (ids 1, 5, 9, ...), so every even id is left for the second walk.
    EXPECT_EQ(deleted, index == 2 ? 100u : 200u);
  }
  CIterator byTag(m_items.get(), 2);
  CIterator byName(m_items.get(), 1);
  EXPECT_EQ(Walk(byTag).size(), 100u);
  EXPECT_EQ(Walk(byName).size(), 100u);
  EXPECT_EQ(Entries("t").size(), 100u);
  EXPECT_EQ(Entries("t_2").size(), 100u);
}

// Two iterators of one transaction writing the same pages (the submit keeps several open): one
// walks the table updating every record, the other deletes, updates and adds around it, its
// current record included. The walk goes on from where it was, every read is the transaction's
// latest, and after the commit every index reads back right and the integrity check is clean.
TEST_F(CIteratorPeerNativeTest, TwoWritingIteratorsOfOneTransactionShareTheirPages) {
  std::vector<TItem> items;
  for (std::uint32_t i = 0; i < 150; ++i) {
    const std::string name = "name-" + std::to_string(1000 + i);
    items.push_back(Item(name.c_str(), "", 1 + i % 3, "0"));
  }
  const std::vector<std::uint32_t> ids = AddItems(items);
  std::map<std::uint32_t, TItem> model;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    items[i].Id = ids[i];
    model[ids[i]] = items[i];
  }
  // The id `n` records after `id` in the model, or 0.
  const auto ahead = [&](std::uint32_t id, int n) -> std::uint32_t {
    auto it = model.upper_bound(id);
    for (int i = 1; i < n && it != model.end(); ++i) ++it;
    return it == model.end() ? 0 : it->first;
  };

  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  {
    CIterator walker(m_items.get(), 0, &transaction);
    CIterator other(m_items.get(), 0, &transaction);
    const auto take = [&](std::uint32_t id, TItem& into) {
      into.Id = id;
      ASSERT_TRUE(other.GetEqual(into, true)) << id;
      EXPECT_EQ(into.Note, model[id].Note);
    };
    std::uint32_t expected = model.begin()->first;
    std::uint32_t added = 0;
    TItem item;
    for (bool found = walker.GetFirst(item, true); found; found = walker.GetNext(item, true)) {
      ASSERT_EQ(item.Id, expected);
      ASSERT_EQ(item.Note, model[item.Id].Note) << item.Id;
      const std::uint32_t id = item.Id;
      const std::uint32_t step = static_cast<std::uint32_t>(model.size() + added);
      item.Note = std::string(40 + step % 120, 'w');
      item.Tag = 1 + item.Tag % 5;  // moves the record's entry in the Tag index
      walker.Update(item, true);
      model[id] = item;
      TItem changed;
      if (const std::uint32_t target = ahead(id, 2); target != 0 && id % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(take(target, changed));
        other.Delete(changed);
        model.erase(target);
      }
      if (const std::uint32_t target = ahead(id, 1); target != 0 && id % 7 == 0) {
        ASSERT_NO_FATAL_FAILURE(take(target, changed));
        changed.Note = std::string(200, 'o');
        other.Update(changed, true);
        model[target] = changed;
      }
      if (id % 4 == 0 && added < 40) {
        const std::string name = "added-" + std::to_string(added++);
        TItem fresh = Item(name.c_str(), "", added % 4, "new");
        other.Add(fresh, true);
        model[fresh.Id] = fresh;
      }
      if (id % 10 == 5) {  // the walker's own record
        ASSERT_NO_FATAL_FAILURE(take(id, changed));
        other.Delete(changed);
        model.erase(id);
      }
      expected = ahead(id, 1);
    }
    EXPECT_EQ(expected, 0u);
    EXPECT_GT(added, 10u);  // records were added while the walk went on
  }
  transaction.Commit();

  CIterator byId(m_items.get(), 0);
  std::vector<std::pair<std::uint32_t, std::string>> read;
  std::vector<std::pair<std::uint32_t, std::string>> wanted;
  TItem item;
  for (bool found = byId.GetFirst(item); found; found = byId.GetNext(item)) {
    read.emplace_back(item.Id, item.Note);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tags;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wantedTags;
  for (const auto& [id, record] : model) {
    wanted.emplace_back(id, record.Note);
    EXPECT_EQ(FindByName(record.A.c_str(), record.B.c_str()), record.Note) << record.A;
    if (record.Tag != 0) wantedTags.emplace_back(record.Tag, id);
  }
  EXPECT_EQ(read, wanted);
  CIterator byTag(m_items.get(), 2);
  for (bool found = byTag.GetFirst(item); found; found = byTag.GetNext(item)) {
    tags.emplace_back(item.Tag, item.Id);
  }
  std::sort(tags.begin(), tags.end());
  std::sort(wantedTags.begin(), wantedTags.end());
  EXPECT_EQ(tags, wantedTags);
  TDB::CIntegrityCheck check;
  check.SetOutputMode(0);
  EXPECT_EQ(check.Run(Engine()), 0) << check.GetReport();
}

// The procedure index ByTag has no B-tree: an iterator on it finds nothing.
TEST_F(CIteratorPeerNativeTest, AProcedureIndexReadsNothing) {
  AddItems({Item("a", "", 1)});
  CIterator iterator(m_items.get(), 3);
  TItem item;
  item.Tag = 1;
  EXPECT_FALSE(iterator.GetFirst(item));
  EXPECT_FALSE(iterator.GetEqual(item));
  EXPECT_FALSE(iterator.GetLast(item));
}

}  // namespace
}  // namespace KORVAN::VDB::NativeTest
