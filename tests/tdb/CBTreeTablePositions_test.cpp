// Several positions of one transaction on the same pages: they share the pages' write versions,
// so a change through one position moves entries under the others (inserts and deletes shift
// them, splits and merges carry them to other pages). Every position must go on from its own
// record, and another transaction must still wait for the pages.

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tdb/BTreeTestSupport.h"
#include "tdb/CPageCache.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Buffer;
using Fakes::ErrorCodeOf;
using Fakes::KeyNumber;
using Fakes::NumberKey;
using Fakes::Text;

using Fakes::kNoLog;
constexpr const char* kTable = "t";

// Record data naming its key and version, `length` bytes long (1024 and more: a long record).
std::string Value(std::uint32_t key, std::uint32_t version, std::size_t length) {
  std::string value = std::to_string(key) + "." + std::to_string(version) + ":";
  value.resize(std::max(length, value.size()), static_cast<char>('a' + version % 26));
  return value;
}

using Model = std::map<std::uint32_t, std::string>;

// Records of the keys `first` to `last` in steps of `step`, first versions of `length` bytes.
Model Records(std::uint32_t first, std::uint32_t last, std::uint32_t step, std::size_t length) {
  Model records;
  for (std::uint32_t key = first; key <= last; key += step) records[key] = Value(key, 0, length);
  return records;
}

// One position of the transaction under test, with the record it last reached.
struct TPosition {
  TPosition(CBTreeTable& of, CTransaction* transaction) : table(of), position(of, transaction) {}

  // Seeks with `mode` from `key`; answers the key found (its data is checked by the caller).
  std::optional<std::uint32_t> Find(int mode, std::uint32_t from, bool write) {
    key = Buffer(NumberKey(from));
    if (!table.Find(mode, &position, position.page, key, data, write)) return std::nullopt;
    return KeyNumber(key);
  }
  // Adds a record and stands on it; update and delete change the record it stands on.
  void Add(std::uint32_t number, const std::string& value) {
    key = Buffer(NumberKey(number));
    table.AddRecord(&position, position.page, key, Buffer(value), true);
  }
  void Update(const std::string& value) {
    table.UpdateRecord(&position, position.page, Buffer(value), true);
  }
  void Delete() { table.DeleteRecord(&position, position.page, true); }

  CBTreeTable& table;
  CTablePosition position;
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
};

class BTreePositionsTest : public Fakes::CBTreeTest {
 protected:
  void SetUp() override {
    database = OpenDatabase(kNoLog);
    ASSERT_NE(database, nullptr);
  }

  // Commits `records` into the table in a transaction of their own.
  void Fill(const Model& records) {
    Fakes::TTableInTransaction t(*database, kTable);
    for (const auto& [key, data] : records) t.Add(NumberKey(key), data);
    t.Commit();
  }

  // Every record of the table, read outside a transaction; the structure check must be clean.
  Model ReadAll() {
    CBTreeTable committed(*database, kTable, 0);
    committed.Open(nullptr);
    CTablePosition position(committed, nullptr);
    std::uint64_t records = 0;
    EXPECT_EQ(committed.CheckStructure(&position, records), "");
    Model found;
    VCM::CRecordBuffer key;
    VCM::CRecordBuffer data;
    for (bool more =
             committed.Find(CBTreeTable::kSeekFirst, &position, position.page, key, data, false);
         more; more = committed.Find(CBTreeTable::kSeekNext, &position, position.page, key, data,
                                     false)) {
      found[KeyNumber(key)] = Text(data);
    }
    EXPECT_EQ(records, found.size());
    return found;
  }

  // Commits `committed`, then begins the transaction under test with the table open in it.
  void Begin(const Model& committed) {
    Fill(committed);
    transaction = CTransaction::Begin(*database);
    table = std::make_unique<CBTreeTable>(*database, kTable, 0);
    table->Open(transaction.get());
  }

  // Releases the positions' pages (a transaction commits only pages no position holds) and
  // commits the transaction, or aborts it.
  void End(std::initializer_list<TPosition*> positions, bool commit) {
    for (TPosition* at : positions) at->position.page.Release();
    if (commit) {
      transaction->Commit();
    } else {
      transaction->Abort();
    }
  }

  std::unique_ptr<CDatabase> database;
  std::unique_ptr<CTransaction> transaction;
  std::unique_ptr<CBTreeTable> table;
};

TEST_F(BTreePositionsTest, TwoPositionsWriteTheirOwnRecordsOnOneLeaf) {
  Model model = Records(10, 100, 10, 20);
  Begin(model);
  TPosition a(*table, transaction.get());
  TPosition b(*table, transaction.get());
  // Both hold the table's one leaf (its root) for writing.
  ASSERT_EQ(a.Find(CBTreeTable::kSeekEqual, 30, true), 30u);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekEqual, 60, true), 60u);
  ASSERT_EQ(a.position.page.GetPageNumber(), b.position.page.GetPageNumber());

  // A's insert shifts B's record; B's update must still change 60 (and grow it in place).
  a.Add(35, model[35] = Value(35, 1, 20));
  b.Update(model[60] = Value(60, 1, 200));
  // B's growth shifts the entries after 60; A steps on from 35.
  ASSERT_EQ(a.Find(CBTreeTable::kSeekNext, 0, true), 40u);
  EXPECT_EQ(Text(a.data), model[40]);
  b.Delete();
  model.erase(60);
  a.Update(model[40] = Value(40, 1, 5));
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), 70u);
  EXPECT_EQ(Text(b.data), model[70]);
  ASSERT_EQ(a.Find(CBTreeTable::kSeekPrevious, 0, true), 35u);
  EXPECT_EQ(Text(a.data), model[35]);
  // A deletes the record B stands on: B goes on from its place.
  ASSERT_EQ(a.Find(CBTreeTable::kSeekEqual, 70, true), 70u);
  a.Delete();
  model.erase(70);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), 80u);
  ASSERT_EQ(a.Find(CBTreeTable::kSeekEqual, 50, true), 50u);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekEqual, 50, true), 50u);
  a.Delete();
  model.erase(50);
  EXPECT_EQ(ErrorCodeOf([&] { b.Delete(); }), 1033);
  EXPECT_EQ(ErrorCodeOf([&] { b.Update("lost"); }), 1026);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekPrevious, 0, true), 40u);
  // B walks off the end of the table; A adds records after it and before: B stands after the
  // record that was last.
  ASSERT_EQ(b.Find(CBTreeTable::kSeekLast, 0, true), 100u);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), std::nullopt);
  for (const std::uint32_t key : {105u, 95u}) {
    a.Add(key, model[key] = Value(key, 1, 9));
  }
  ASSERT_EQ(b.Find(CBTreeTable::kSeekPrevious, 0, true), 100u);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), 105u);

  // Another transaction still waits for the leaf and times out.
  std::atomic<bool> done = false;
  std::int32_t code = 0;
  std::thread other([&] {
    auto second = CTransaction::Begin(*database);
    CTablePosition position(*table, second.get());
    VCM::CRecordBuffer key = Buffer(NumberKey(10));
    VCM::CRecordBuffer data;
    code = ErrorCodeOf(
        [&] { table->Find(CBTreeTable::kSeekEqual, &position, position.page, key, data, true); });
    position.page.Release();
    second->Abort();
    done = true;
  });
  AdvanceUntil(done);
  other.join();
  EXPECT_EQ(code, 1000);

  End({&a, &b}, true);
  EXPECT_EQ(ReadAll(), model);
}

TEST_F(BTreePositionsTest, AReadingPositionGoesOnInTheTransactionsOwnVersion) {
  Model model = Records(10, 50, 10, 20);
  Begin(model);
  TPosition reader(*table, transaction.get());
  TPosition writer(*table, transaction.get());
  // The reader stands on the committed leaf before the transaction writes it.
  ASSERT_EQ(reader.Find(CBTreeTable::kSeekEqual, 20, false), 20u);
  ASSERT_EQ(writer.Find(CBTreeTable::kSeekEqual, 30, true), 30u);
  writer.Delete();
  writer.Add(25, "added");
  ASSERT_EQ(reader.Find(CBTreeTable::kSeekNext, 0, false), 25u);
  EXPECT_EQ(Text(reader.data), "added");
  ASSERT_EQ(reader.Find(CBTreeTable::kSeekNext, 0, false), 40u);
  End({&reader, &writer}, false);
}

TEST_F(BTreePositionsTest, AReadingPositionGoesOnAfterItsLeafWasTakenOut) {
  Model model = Records(0, 990, 10, 60);
  Begin(model);
  TPosition reader(*table, transaction.get());
  TPosition writer(*table, transaction.get());
  ASSERT_EQ(reader.Find(CBTreeTable::kSeekEqual, 500, false), 500u);
  const std::uint32_t leaf = reader.position.page.GetPageNumber();
  // The writer deletes the records after 500 on the reader's leaf, and 500 itself, until the
  // leaf is taken out of the tree and freed.
  for (std::uint32_t key = 500; key < 1000; key += 10) {
    ASSERT_EQ(writer.Find(CBTreeTable::kSeekEqual, key, true), key);
    const bool sameLeaf = writer.position.page.GetPageNumber() == leaf;
    writer.Delete();
    model.erase(key);
    if (!sameLeaf) break;
  }
  // 490 stood on the same leaf: it lives on another one now.
  TPosition probe(*table, transaction.get());
  ASSERT_EQ(probe.Find(CBTreeTable::kSeekEqual, 490, false), 490u);
  EXPECT_NE(probe.position.page.GetPageNumber(), leaf);
  const std::uint32_t next = model.upper_bound(500)->first;
  ASSERT_EQ(reader.Find(CBTreeTable::kSeekNext, 0, false), next);
  EXPECT_EQ(Text(reader.data), model[next]);
  ASSERT_EQ(reader.Find(CBTreeTable::kSeekPrevious, 0, false), 490u);
  End({&reader, &writer, &probe}, false);
}

TEST_F(BTreePositionsTest, APositionFollowsItsRecordThroughSplitsAndMerges) {
  Model model = Records(0, 9900, 100, 60);
  Begin(model);
  TPosition a(*table, transaction.get());
  TPosition b(*table, transaction.get());
  TPosition probe(*table, transaction.get());
  ASSERT_EQ(b.Find(CBTreeTable::kSeekEqual, 5000, true), 5000u);
  const std::uint32_t leaf = b.position.page.GetPageNumber();

  // A fills B's leaf around 5000 until it splits and B's record lives on another leaf.
  for (std::uint32_t key = 4901; key < 5100; key += 2) {
    if (key == 5000) continue;
    a.Add(key, model[key] = Value(key, 1, 80));
  }
  ASSERT_EQ(probe.Find(CBTreeTable::kSeekEqual, 5000, false), 5000u);
  EXPECT_NE(probe.position.page.GetPageNumber(), leaf);
  b.Update(model[5000] = Value(5000, 2, 300));
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), 5001u);
  EXPECT_EQ(Text(b.data), model[5001]);

  // A deletes all around B's record until its leaf is taken out of the tree.
  for (std::uint32_t key = 4000; key <= 6000; ++key) {
    if (key == 5001 || model.count(key) == 0) continue;
    ASSERT_EQ(a.Find(CBTreeTable::kSeekEqual, key, true), key);
    a.Delete();
    model.erase(key);
  }
  ASSERT_EQ(b.Find(CBTreeTable::kSeekPrevious, 0, true), 3900u);
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), 5001u);
  b.Update(model[5001] = Value(5001, 3, 2000));
  ASSERT_EQ(b.Find(CBTreeTable::kSeekNext, 0, true), 6100u);

  End({&a, &b, &probe}, true);
  EXPECT_EQ(ReadAll(), model);
  transaction.reset();
  database.reset();
  database = OpenDatabase(kNoLog);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(ReadAll(), model);
}

// Where a position of the model stands: on a record, after a record it deleted (the next step
// goes on from the deleted key or from the record that followed it then), past the end of the
// table (after the key that was last then), or nowhere.
struct TModelPlace {
  enum Kind { kNowhere, kOn, kDeleted, kEnd } kind = kNowhere;
  std::uint32_t key = 0;
  std::optional<std::uint32_t> follower;
  bool write = false;
};

std::optional<std::uint32_t> FirstAtOrAbove(const Model& model, std::uint32_t key) {
  const auto it = model.lower_bound(key);
  return it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->first);
}

TEST_F(BTreePositionsTest, InterleavedChangesOfTwoPositionsMatchAModel) {
  std::mt19937 random(20261215);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const auto length = [&] { return below(10) == 0 ? 1000 + below(2000) : 5 + below(300); };
  constexpr std::uint32_t kKeySpace = 3000;
  Model model;
  std::set<std::uint32_t> used;  // keys never come back once deleted
  for (std::uint32_t key = 0; key < kKeySpace; key += 10) {
    model[key] = Value(key, 0, length());
    used.insert(key);
  }
  Begin(model);
  TPosition first(*table, transaction.get());
  TPosition second(*table, transaction.get());
  TPosition* positions[2] = {&first, &second};
  TModelPlace places[2];
  std::uint32_t version = 1;

  for (int step = 0; step < 3000; ++step) {
    const int p = static_cast<int>(below(2));
    TPosition& at = *positions[p];
    TModelPlace& place = places[p];
    SCOPED_TRACE("step " + std::to_string(step) + " position " + std::to_string(p));
    // The record a seek reached, checked against the model.
    const auto reached = [&](std::optional<std::uint32_t> found, bool write) {
      place.write = write;
      if (!found) {
        place.kind = TModelPlace::kNowhere;
        return;
      }
      EXPECT_EQ(Text(at.data), model[*found]);
      place.kind = TModelPlace::kOn;
      place.key = *found;
    };
    switch (below(8)) {
      case 0: {  // seek the first or last record, a record, or a key that may exist
        const bool write = below(2) == 0;
        const std::uint32_t how = below(10);
        if (how < 2) {
          const auto found =
              at.Find(how == 0 ? CBTreeTable::kSeekFirst : CBTreeTable::kSeekLast, 0, write);
          ASSERT_EQ(found.has_value(), !model.empty());
          if (found) {
            ASSERT_EQ(*found, how == 0 ? model.begin()->first : model.rbegin()->first);
          }
          reached(found, write);
          break;
        }
        std::uint32_t key = below(kKeySpace);
        if (how > 2 && !model.empty()) {
          key = std::next(model.begin(), static_cast<std::ptrdiff_t>(
                                             below(static_cast<std::uint32_t>(model.size()))))
                    ->first;
        }
        const auto found = at.Find(CBTreeTable::kSeekEqual, key, write);
        ASSERT_EQ(found.has_value(), model.count(key) == 1) << key;
        reached(found, write);
        break;
      }
      case 1:
      case 2: {  // step on
        if (place.kind == TModelPlace::kNowhere) break;
        std::set<std::optional<std::uint32_t>> expected;
        if (place.kind == TModelPlace::kOn || place.kind == TModelPlace::kEnd) {
          expected.insert(FirstAtOrAbove(model, place.key + 1));
        } else {
          expected.insert(FirstAtOrAbove(model, place.key));
          expected.insert(place.follower ? FirstAtOrAbove(model, *place.follower) : std::nullopt);
        }
        const bool write = place.write;
        const auto found = at.Find(CBTreeTable::kSeekNext, 0, write);
        ASSERT_EQ(expected.count(found), 1u)
            << "from " << place.key << " reached " << (found ? std::to_string(*found) : "none");
        reached(found, write);
        if (!found && !model.empty()) place = {TModelPlace::kEnd, model.rbegin()->first, {}, write};
        break;
      }
      case 3: {  // step back
        if (place.kind != TModelPlace::kOn && place.kind != TModelPlace::kEnd) break;
        // From the end: the last key at or below the one that was last.
        const auto it = model.lower_bound(place.key + (place.kind == TModelPlace::kEnd ? 1 : 0));
        const std::optional<std::uint32_t> expected =
            it == model.begin() ? std::nullopt : std::optional<std::uint32_t>(std::prev(it)->first);
        const bool write = place.write;
        const auto found = at.Find(CBTreeTable::kSeekPrevious, 0, write);
        ASSERT_EQ(found, expected) << "from " << place.key;
        reached(found, write);
        break;
      }
      case 4: {  // update the current record
        if (place.kind != TModelPlace::kOn || !place.write) break;
        if (model.count(place.key) == 0) {  // the other position deleted it
          EXPECT_EQ(ErrorCodeOf([&] { at.Update("x"); }), 1026);
          break;
        }
        at.Update(model[place.key] = Value(place.key, version++, length()));
        break;
      }
      case 5: {  // delete the current record
        if (place.kind != TModelPlace::kOn || !place.write) break;
        if (model.count(place.key) == 0) {
          EXPECT_EQ(ErrorCodeOf([&] { at.Delete(); }), 1033);
          break;
        }
        at.Delete();
        model.erase(place.key);
        place.kind = TModelPlace::kDeleted;
        place.follower = FirstAtOrAbove(model, place.key);
        break;
      }
      case 6: {  // add a record of a new key
        std::uint32_t key = below(kKeySpace);
        while (used.count(key)) key = (key + 1) % kKeySpace;
        used.insert(key);
        at.Add(key, model[key] = Value(key, version++, length()));
        place = TModelPlace{TModelPlace::kOn, key, std::nullopt, true};
        break;
      }
      case 7: {  // take the write lock on the page a reading position stands on
        if (place.kind == TModelPlace::kNowhere || place.write) break;
        table->Relock(at.position.page, &at.position, true);
        place.write = true;
        break;
      }
    }
    if (HasFatalFailure()) return;
  }

  End({&first, &second}, true);
  EXPECT_EQ(ReadAll(), model);
}

}  // namespace
}  // namespace KORVAN::TDB
