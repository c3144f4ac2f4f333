#include "support/BackEndContract.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vcm/DateTime.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VDB::Test {

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BackEndContractTest);

std::string BackEndContractName(const ::testing::TestParamInfo<BackEndUnderTest>& info) {
  return info.param.name;
}

void BackEndContractTest::SetUp() {
  if (GetParam().unavailable != nullptr) {
    if (const char* reason = GetParam().unavailable()) GTEST_SKIP() << reason;
  }
  m_folder = std::make_unique<KORVAN::Test::TempDir>();
  m_database = GetParam().open(m_folder->Path());
  ASSERT_NE(m_database, nullptr);
  ASSERT_TRUE(m_database->IsOpen());
  m_table = std::make_unique<CContractTable>(*m_database);
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  ASSERT_TRUE(m_table->Open({}, &transaction));
  transaction.Commit();
}

void BackEndContractTest::TearDown() {
  m_table.reset();
  m_database.reset();
  m_folder.reset();
}

std::vector<std::uint32_t> BackEndContractTest::AddItems(
    std::initializer_list<std::pair<std::uint32_t, const char*>> items) {
  return AddContractItems(Database(), Table(), items);
}

namespace {

std::vector<std::string> WalkForward(CIterator& iterator) {
  return WalkNames(iterator, &CIterator::GetFirst, &CIterator::GetNext);
}

using Names = std::vector<std::string>;

template <typename Listing>
std::vector<std::uint8_t> ListingBytes(const Listing& listing) {
  Listing copy(listing);
  return std::vector<std::uint8_t>(copy.GetData(), copy.GetData() + copy.GetLength());
}

// Gives the record `id` the name "new" and group 5 in the transaction, read and updated through
// the primary index with the lock flag.
void RenameToNew(CContractTable& table, CTransaction& transaction, std::uint32_t id) {
  CIterator iterator(&table, kIndexId, &transaction);
  TContractRecord record;
  record.Id = id;
  ASSERT_TRUE(iterator.GetEqual(record, true));
  record.Name = "new";
  record.Group = 5;
  iterator.Update(record, true);
}

class CCountingFunctor : public CCommitFunctor {
 public:
  explicit CCountingFunctor(std::function<void()> atRun) : m_atRun(std::move(atRun)) {}
  void Run() override {
    ++runs;
    m_atRun();
  }
  int runs = 0;

 private:
  std::function<void()> m_atRun;
};

// Adds the record "durable" in the transaction and commits it with the functor.
void AddDurableAndCommit(CContractTable& table, CTransaction& transaction,
                         CCommitFunctor& functor) {
  CIterator iterator(&table, kIndexId, &transaction);
  TContractRecord record = NamedRecord("durable");
  iterator.Add(record);
  iterator.Close();
  transaction.Commit(&functor);
}

}  // namespace

std::vector<std::string> BackEndContractTest::ReadNames(std::int32_t index) {
  CIterator iterator(&Table(), index);
  return WalkForward(iterator);
}

bool BackEndContractTest::FindName(const char* name, CTransaction* transaction,
                                   TContractRecord* found) {
  CIterator iterator(&Table(), kIndexName, transaction);
  TContractRecord local;
  TContractRecord& record = found ? *found : local;
  record.Name = name;
  return iterator.GetEqual(record);
}

TEST_P(BackEndContractTest, OpenedTableAnswersItsNameAndExists) {
  const auto expectName = [&](const std::string& name, const std::string& base) {
    if (GetParam().prefixedNames) {
      EXPECT_TRUE(name.size() > base.size() && name.ends_with(base)) << name;
    } else {
      EXPECT_EQ(name, base);
    }
  };
  expectName(Table().GetName(), CContractTable::kName);
  EXPECT_TRUE(Table().GetPeer()->Exists(nullptr, {}));
  EXPECT_EQ(&Table().GetPeer()->GetTable(), &Table());

  CContractTable renamed(Database());
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  ASSERT_TRUE(renamed.Open("other_items", &transaction));
  transaction.Commit();
  expectName(renamed.GetName(), "other_items");
  EXPECT_TRUE(renamed.GetPeer()->Exists(nullptr, "other_items"));
}

TEST_P(BackEndContractTest, AddAssignsDistinctIncreasingIdsIntoTheRecord) {
  const std::vector<std::uint32_t> ids = AddItems({{1, "alpha"}, {1, "bravo"}, {2, "charlie"}});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], 0u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  CIterator iterator(&Table(), kIndexId);
  TContractRecord record;
  record.Id = ids[1];
  ASSERT_TRUE(iterator.GetEqual(record));
  EXPECT_EQ(record.Name, "bravo");
}

TEST_P(BackEndContractTest, KeepSuppliedIdsStoresTheGivenId) {
  CContractTable keeping(Database());
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  ASSERT_TRUE(keeping.Open({}, &transaction, true));
  CIterator writer(&keeping, kIndexId, &transaction);
  TContractRecord record;
  record.Id = 50;
  record.Name = "fifty";
  writer.Add(record);
  EXPECT_EQ(record.Id, 50u);
  writer.Close();
  transaction.Commit();

  TContractRecord found;
  ASSERT_TRUE(FindName("fifty", nullptr, &found));
  EXPECT_EQ(found.Id, 50u);
}

TEST_P(BackEndContractTest, EveryFieldTypeReadsBackAsWritten) {
  TContractRecord full;
  full.Group = 7;
  full.Name = "every-type";
  full.Flag = true;
  full.Small = 0xAB;
  full.Medium = 0xBEEF;
  full.Text2 = "zwei \xC3\xBC";
  full.Text4 = std::string(1000, 'x') + "\xC3\x9F";
  full.Numbers.Add(1);
  full.Numbers.Add(0xFFFFFFFF);
  std::uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  full.Data.SetData(bytes, sizeof bytes);
  for (std::size_t i = 0; i < full.Hash.size(); ++i)
    full.Hash[i] = static_cast<std::uint8_t>(i + 1);
  full.Listing.Add("alpha", 5);
  full.Listing.Add("Beta", 6);
  full.Stamp = VCM::MakeDateTimeUTC(2021, 5, 6, 12, 34, 56, 789);
  ASSERT_TRUE(full.Path.SetPath("src/lib/main.c"));
  full.Properties.SetUInt32(3, 42);
  full.Properties.SetString(5, "text");
  full.Owner = VCM::TIdentity(bytes + 100);
  VCM::TIntegration integration;
  integration.Stream = 1;
  integration.File = 2;
  integration.BaseRevision = 3;
  integration.Revisions.Add(5);
  integration.Revisions.Add(7);
  full.Integrations.Add(integration);
  full.Listing2.Add("gamma", 9, 4, 2);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    iterator.Add(full);
    iterator.Close();
    transaction.Commit();
  }

  CIterator iterator(&Table(), kIndexId);
  TContractRecord read;
  read.Id = full.Id;
  ASSERT_TRUE(iterator.GetEqual(read));
  EXPECT_EQ(read.Group, 7u);
  EXPECT_EQ(read.Name, full.Name);
  EXPECT_TRUE(read.Flag);
  EXPECT_EQ(read.Small, 0xAB);
  EXPECT_EQ(read.Medium, 0xBEEF);
  EXPECT_EQ(read.Text2, full.Text2);
  EXPECT_EQ(read.Text4, full.Text4);
  ASSERT_EQ(read.Numbers.GetCount(), 2);
  EXPECT_EQ(read.Numbers[0], 1u);
  EXPECT_EQ(read.Numbers[1], 0xFFFFFFFFu);
  EXPECT_TRUE(read.Data.IsEqual(full.Data));
  EXPECT_EQ(read.Hash, full.Hash);
  EXPECT_EQ(ListingBytes(read.Listing), ListingBytes(full.Listing));
  const std::int64_t written = DateToMilliseconds(full.Stamp);
  EXPECT_EQ(DateToMilliseconds(read.Stamp),
            GetParam().wholeSecondDates ? written - written % 1000 : written);
  EXPECT_EQ(read.Path.GetPath(false), "src/lib/main.c");
  EXPECT_FALSE(read.Properties.Differs(full.Properties));
  EXPECT_EQ(read.Owner, full.Owner);
  ASSERT_EQ(read.Integrations.GetCount(), 1);
  EXPECT_EQ(read.Integrations[0].Stream, 1u);
  EXPECT_EQ(read.Integrations[0].File, 2u);
  EXPECT_EQ(read.Integrations[0].BaseRevision, 3u);
  ASSERT_EQ(read.Integrations[0].Revisions.GetCount(), 2);
  EXPECT_EQ(read.Integrations[0].Revisions[1], 7u);
  EXPECT_EQ(ListingBytes(read.Listing2), ListingBytes(full.Listing2));
}

TEST_P(BackEndContractTest, UnsetDateReadsBackUnset) {
  AddItems({{1, "no-date"}});
  TContractRecord read;
  read.Stamp = VCM::MakeDateTimeUTC(2000, 1, 1, 0, 0, 0, 0);
  ASSERT_TRUE(FindName("no-date", nullptr, &read));
  EXPECT_FALSE(read.Stamp.IsValid());
}

TEST_P(BackEndContractTest, PrimaryIndexReadsInKeyOrderBothWays) {
  AddItems({{3, "c"}, {1, "a"}, {2, "b"}});
  CIterator iterator(&Table(), kIndexId);
  EXPECT_EQ(WalkForward(iterator), (Names{"c", "a", "b"}));
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetLast, &CIterator::GetPrev), (Names{"b", "a", "c"}));
}

TEST_P(BackEndContractTest, SecondaryIndexReadsInItsKeyOrder) {
  AddItems({{3, "delta"}, {1, "bravo"}, {2, "alpha"}, {1, "charlie"}});
  CIterator byName(&Table(), kIndexName);
  EXPECT_EQ(WalkForward(byName), (Names{"alpha", "bravo", "charlie", "delta"}));
  CIterator byGroupName(&Table(), kIndexGroupName);
  EXPECT_EQ(WalkForward(byGroupName), (Names{"bravo", "charlie", "alpha", "delta"}));
  EXPECT_EQ(WalkNames(byGroupName, &CIterator::GetLast, &CIterator::GetPrev),
            (Names{"delta", "alpha", "charlie", "bravo"}));
}

TEST_P(BackEndContractTest, GetEqualOnADuplicatesIndexFindsEveryRecordOfTheKey) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {2, "d"}, {3, "e"}});
  CIterator iterator(&Table(), kIndexGroup);
  TContractRecord record;
  record.Group = 2;
  ASSERT_TRUE(iterator.GetEqual(record));
  Names group2{record.Name};
  while (group2.size() < 3 && iterator.GetNext(record)) {
    EXPECT_EQ(record.Group, 2u);
    group2.push_back(record.Name);
  }
  std::sort(group2.begin(), group2.end());
  EXPECT_EQ(group2, (Names{"b", "c", "d"}));
}

TEST_P(BackEndContractTest, GetEqualExactOrGreaterAndLessEqual) {
  AddItems({{1, "bravo"}, {1, "delta"}, {1, "foxtrot"}});
  CIterator iterator(&Table(), kIndexName);
  struct Case {
    const char* key;
    enum { Equal, OrGreater, LessEqual } how;
    const char* found;  // null: nothing
  };
  const Case cases[] = {
      {"delta", Case::Equal, "delta"},       {"charlie", Case::Equal, nullptr},
      {"charlie", Case::OrGreater, "delta"}, {"golf", Case::OrGreater, nullptr},
      {"alpha", Case::OrGreater, "bravo"},   {"echo", Case::LessEqual, "delta"},
      {"delta", Case::LessEqual, "delta"},   {"alpha", Case::LessEqual, nullptr},
      {"zulu", Case::LessEqual, "foxtrot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.how));
    TContractRecord record;
    record.Name = c.key;
    const bool found = c.how == Case::LessEqual
                           ? iterator.GetLessEqual(record)
                           : iterator.GetEqual(record, false, c.how == Case::OrGreater);
    ASSERT_EQ(found, c.found != nullptr);
    if (found) {
      EXPECT_EQ(record.Name, c.found);
    }
  }
}

// On a key of two fields, "at or above" is a position in key order: (1, "m") lies between
// (1, "d") and (2, "a"), and the walk goes on from there into the next group.
TEST_P(BackEndContractTest, GetEqualOrGreaterOnATwoFieldKeyIsAPositionInKeyOrder) {
  AddItems({{1, "d"}, {1, "x"}, {2, "a"}, {3, "b"}});
  CIterator iterator(&Table(), kIndexGroupName);
  struct Case {
    std::uint32_t group;
    const char* name;
    Names walk;  // the record found, then what GetNext gives
  };
  const Case cases[] = {
      {1, "m", {"x", "a", "b"}},      {1, "y", {"a", "b"}}, {2, "a", {"a", "b"}},
      {0, "z", {"d", "x", "a", "b"}}, {3, "c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + " " + c.name);
    TContractRecord record;
    record.Group = c.group;
    record.Name = c.name;
    Names walk;
    if (iterator.GetEqual(record, false, true)) {
      walk.push_back(record.Name);
      while (iterator.GetNext(record)) walk.push_back(record.Name);
    }
    EXPECT_EQ(walk, c.walk);
  }
}

// At or below is a position in key order as well: (2, "a") lies above (1, "z"), so the record at
// or below it is (1, "z") although its second field is the greater.
TEST_P(BackEndContractTest, GetLessEqualOnATwoFieldKeyIsAPositionInKeyOrder) {
  AddItems({{1, "d"}, {1, "z"}, {2, "m"}, {3, "b"}});
  CIterator iterator(&Table(), kIndexGroupName);
  struct Case {
    std::uint32_t group;
    const char* name;
    const char* found;  // null: nothing
  };
  const Case cases[] = {
      {2, "a", "z"}, {1, "m", "d"},     {2, "m", "m"},     {3, "a", "m"},
      {9, "a", "b"}, {1, "c", nullptr}, {0, "z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + " " + c.name);
    TContractRecord record;
    record.Group = c.group;
    record.Name = c.name;
    const bool found = iterator.GetLessEqual(record);
    ASSERT_EQ(found, c.found != nullptr);
    if (found) {
      EXPECT_EQ(record.Name, c.found);
    }
  }
}

// Upward and downward key filters over two key fields are positions in key order too: upward
// from (1, "m") passes on to (2, "a"), whose second field is the smaller, and downward from
// (2, "b") to (1, "z"). A prefix filter still wants both fields equal.
TEST_P(BackEndContractTest, KeyFiltersOverTwoFieldsComparePositionsInKeyOrder) {
  AddItems({{1, "d"}, {1, "z"}, {2, "a"}, {2, "m"}, {3, "b"}});
  struct Case {
    KeyFilterMode mode;
    std::uint32_t group;
    const char* name;
    Names walk;
  };
  const Case cases[] = {
      {KeyFilterMode::Upward, 1, "m", {"z", "a", "m", "b"}},
      {KeyFilterMode::Upward, 2, "m", {"m", "b"}},
      {KeyFilterMode::Downward, 2, "b", {"a", "z", "d"}},
      {KeyFilterMode::Downward, 1, "a", {}},
      {KeyFilterMode::Prefix, 1, "z", {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.group) + " " +
                 c.name);
    CIterator iterator(&Table(), kIndexGroupName);
    TContractRecord filter;
    filter.Group = c.group;
    filter.Name = c.name;
    iterator.SetKeyFilter(filter, 2, c.mode);
    EXPECT_EQ(WalkForward(iterator), c.walk);
  }
}

TEST_P(BackEndContractTest, PrefixFilterReadsOnlyMatchingRecordsInKeyOrder) {
  AddItems({{1, "a"}, {2, "d"}, {2, "b"}, {2, "c"}, {3, "e"}});
  CIterator iterator(&Table(), kIndexGroupName);
  TContractRecord filter;
  filter.Group = 2;
  iterator.SetKeyFilter(filter, 1, KeyFilterMode::Prefix);
  EXPECT_EQ(WalkForward(iterator), (Names{"b", "c", "d"}));
  iterator.ClearKeyFilter();
  EXPECT_EQ(WalkForward(iterator), (Names{"a", "b", "c", "d", "e"}));
}

// A one-field and a two-field prefix filter on the same index, each on a new iterator of the
// same reader (an SQL back end may keep the statement of one for the other), read only their
// own records, in either order.
TEST_P(BackEndContractTest, PrefixFiltersOfOneAndTwoFieldsOnOneIndexReadOnlyTheirOwnRecords) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}});
  const auto walk = [&](std::int32_t fields) {
    CIterator iterator(&Table(), kIndexGroupName);
    TContractRecord filter;
    filter.Group = 2;
    filter.Name = "c";
    iterator.SetKeyFilter(filter, fields, KeyFilterMode::Prefix);
    return WalkForward(iterator);
  };
  EXPECT_EQ(walk(1), (Names{"b", "c"}));
  EXPECT_EQ(walk(2), (Names{"c"}));
  EXPECT_EQ(walk(1), (Names{"b", "c"}));
}

TEST_P(BackEndContractTest, UpwardFilterStartsAtTheKeyAndAscends) {
  AddItems({{1, "a"}, {3, "e"}, {2, "b"}, {4, "f"}});
  CIterator iterator(&Table(), kIndexGroup);
  TContractRecord filter;
  filter.Group = 2;
  iterator.SetKeyFilter(filter, 1, KeyFilterMode::Upward);
  EXPECT_EQ(WalkForward(iterator), (Names{"b", "e", "f"}));
}

TEST_P(BackEndContractTest, DownwardFilterStartsAtTheKeyAndDescends) {
  AddItems({{1, "a"}, {3, "e"}, {2, "b"}, {4, "f"}, {0, "z"}});
  CIterator iterator(&Table(), kIndexGroup);
  TContractRecord filter;
  filter.Group = 3;
  iterator.SetKeyFilter(filter, 1, KeyFilterMode::Downward);
  EXPECT_EQ(WalkForward(iterator), (Names{"e", "b", "a", "z"}));
}

// Backwards under a key filter: GetLast gives the record the filter's order puts last, and
// GetPrev walks the filter's records in the reverse of that order, whether it follows GetLast
// or starts on a fresh iterator. The forward walk before and after checks that neither
// direction disturbs the other.
//
// The fake back end reads under a filter as the native engine does: GetLast answers false under
// an upward or downward filter (the filter bounds only one end), and GetPrev steps to the next
// smaller key in every mode, so under a downward filter it walks the filter's own (descending)
// order. Those checks are left out there; the SQL back ends read the filter's records reversed.
TEST_P(BackEndContractTest, GetLastAndGetPrevUnderAFilterReadTheFilteredRecordsReversed) {
  AddItems({{3, "e"}, {2, "c"}, {1, "a"}, {4, "f"}, {2, "d"}, {2, "b"}});
  const bool nativeFilterReads = GetParam().nativeFilterReads;
  struct TCase {
    KeyFilterMode mode;
    Names order;  // GetFirst and GetNext under the filter of group 2
  };
  const TCase cases[] = {
      {KeyFilterMode::Prefix, {"b", "c", "d"}},
      {KeyFilterMode::Upward, {"b", "c", "d", "e", "f"}},
      {KeyFilterMode::Downward, {"d", "c", "b", "a"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("filter mode " + std::to_string(static_cast<int>(c.mode)));
    const Names reversed(c.order.rbegin(), c.order.rend());
    const bool lastReadable = !nativeFilterReads || c.mode == KeyFilterMode::Prefix;
    const bool prevReversed = !nativeFilterReads || c.mode != KeyFilterMode::Downward;
    TContractRecord filter;
    filter.Group = 2;

    CIterator iterator(&Table(), kIndexGroupName);
    iterator.SetKeyFilter(filter, 1, c.mode);
    EXPECT_EQ(WalkForward(iterator), c.order);
    if (lastReadable) {
      TContractRecord last;
      ASSERT_TRUE(iterator.GetLast(last, false));
      EXPECT_EQ(last.Name, c.order.back());
      EXPECT_EQ(WalkNames(iterator, &CIterator::GetLast, &CIterator::GetPrev), reversed);
    }
    EXPECT_EQ(WalkForward(iterator), c.order);

    if (prevReversed) {
      CIterator fresh(&Table(), kIndexGroupName);
      fresh.SetKeyFilter(filter, 1, c.mode);
      EXPECT_EQ(WalkNames(fresh, &CIterator::GetPrev, &CIterator::GetPrev), reversed);
    }
  }
}

// GetFirst reads the first record under the key filter whatever query came before it: none, a
// walk in progress, a walk that ran to its end, a backward read. The filter lasts until it is
// replaced or cleared (or ended by GetEqual, below).
TEST_P(BackEndContractTest, GetFirstReadsUnderTheKeyFilterWhateverQueryCameBefore) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}});
  struct Case {
    const char* before;
    std::function<void(CIterator&)> read;
  };
  const Case cases[] = {
      {"nothing", [](CIterator&) {}},
      {"GetFirst",
       [](CIterator& it) {
         TContractRecord r;
         ASSERT_TRUE(it.GetFirst(r));
       }},
      {"GetFirst and GetNext",
       [](CIterator& it) {
         TContractRecord r;
         ASSERT_TRUE(it.GetFirst(r));
         ASSERT_TRUE(it.GetNext(r));
       }},
      {"a walk to its end", [](CIterator& it) { WalkForward(it); }},
      {"GetLast",
       [](CIterator& it) {
         TContractRecord r;
         ASSERT_TRUE(it.GetLast(r));
       }},
      {"GetPrev",
       [](CIterator& it) {
         TContractRecord r;
         ASSERT_TRUE(it.GetPrev(r));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    CIterator iterator(&Table(), kIndexGroupName);
    TContractRecord filter;
    filter.Group = 2;
    iterator.SetKeyFilter(filter, 1, KeyFilterMode::Prefix);
    c.read(iterator);
    EXPECT_EQ(WalkForward(iterator), (Names{"b", "c"}));
    EXPECT_EQ(WalkForward(iterator), (Names{"b", "c"}));
  }
}

// A lookup is never restricted by the key filter. One that replaces a filtered walk in progress
// ends the filter on every back end; one made with no walk in progress ends it where every
// GetEqual does (everyGetEqualEndsTheFilter) and leaves it for the next GetFirst elsewhere.
TEST_P(BackEndContractTest, GetEqualEndsTheKeyFilterOfAWalkInProgress) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}});
  for (const bool walking : {true, false}) {
    SCOPED_TRACE(walking ? "walk in progress" : "no walk");
    CIterator iterator(&Table(), kIndexGroupName);
    TContractRecord filter;
    filter.Group = 2;
    iterator.SetKeyFilter(filter, 1, KeyFilterMode::Prefix);
    if (walking) {
      TContractRecord first;
      ASSERT_TRUE(iterator.GetFirst(first));
    }
    TContractRecord key;
    key.Group = 3;
    key.Name = "d";
    ASSERT_TRUE(iterator.GetEqual(key));
    EXPECT_EQ(key.Name, "d");
    const bool ended = walking || GetParam().everyGetEqualEndsTheFilter;
    EXPECT_EQ(WalkForward(iterator), ended ? (Names{"a", "b", "c", "d"}) : (Names{"b", "c"}));
  }
}

TEST_P(BackEndContractTest, MaxRecordsLimitsFilteredReads) {
  AddItems({{2, "a"}, {2, "b"}, {2, "c"}, {2, "d"}});
  CIterator iterator(&Table(), kIndexGroupName);
  TContractRecord filter;
  filter.Group = 2;
  iterator.SetKeyFilter(filter, 1, KeyFilterMode::Prefix);
  iterator.SetMaxRecords(3);
  EXPECT_EQ(WalkForward(iterator), (Names{"a", "b", "c"}));
}

TEST_P(BackEndContractTest, UpdateMovesTheIndexEntriesOfChangedKeys) {
  const std::uint32_t id = AddItems({{1, "old"}, {1, "other"}})[0];
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_NO_FATAL_FAILURE(RenameToNew(Table(), transaction, id));
    transaction.Commit();
  }
  EXPECT_EQ(ReadNames(kIndexName), (Names{"new", "other"}));
  EXPECT_EQ(ReadNames(kIndexGroupName), (Names{"other", "new"}));
  TContractRecord record;
  ASSERT_TRUE(FindName("new", nullptr, &record));
  EXPECT_EQ(record.Id, id);
}

// A transaction's lookups see its own change on every index, also where the back end holds the
// change back unwritten in its record cache (enabled here; back ends without one ignore it): the
// old key finds nothing, the new key finds the record, positions and walks see the new order.
TEST_P(BackEndContractTest, LookupsInATransactionSeeItsChangesOnEveryIndex) {
  constexpr std::uint32_t kCacheRecordsByKey = 0x1;
  const std::uint32_t id = AddItems({{1, "old"}, {1, "other"}})[0];
  Table().GetPeer()->SetCacheMode(kCacheRecordsByKey);
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  ASSERT_NO_FATAL_FAILURE(RenameToNew(Table(), transaction, id));
  enum How { Equal, OrGreater, LessEqual };
  struct Case {
    std::int32_t index;
    std::uint32_t group;
    const char* name;
    How how;
    const char* found;  // null: nothing
  };
  const Case cases[] = {
      {kIndexName, 0, "old", Equal, nullptr},      {kIndexName, 0, "new", Equal, "new"},
      {kIndexName, 0, "o", OrGreater, "other"},    {kIndexName, 0, "nz", LessEqual, "new"},
      {kIndexGroup, 1, "", Equal, "other"},        {kIndexGroup, 5, "", Equal, "new"},
      {kIndexGroupName, 1, "old", Equal, nullptr}, {kIndexGroupName, 2, "", OrGreater, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.group) + " " + c.name + " " +
                 std::to_string(c.how));
    CIterator iterator(&Table(), c.index, &transaction);
    TContractRecord record;
    record.Group = c.group;
    record.Name = c.name;
    const bool found = c.how == LessEqual ? iterator.GetLessEqual(record)
                                          : iterator.GetEqual(record, false, c.how == OrGreater);
    ASSERT_EQ(found, c.found != nullptr) << record.Name;
    if (found) {
      EXPECT_EQ(record.Name, c.found);
      EXPECT_EQ(record.Id == id, std::string_view(c.found) == "new");
    }
  }
  {
    CIterator byName(&Table(), kIndexName, &transaction);
    EXPECT_EQ(WalkForward(byName), (Names{"new", "other"}));
  }
  transaction.Commit();
  EXPECT_EQ(ReadNames(kIndexName), (Names{"new", "other"}));
  EXPECT_EQ(ReadNames(kIndexGroupName), (Names{"other", "new"}));
}

// A commit that fails leaves nothing of its transaction behind: not in the table, and not in the
// record cache of a table loaded whole, which answers a lookup by key without a query.
TEST_P(BackEndContractTest, AFailedCommitLeavesNothingInTheRecordCache) {
  if (GetParam().breakCommit == nullptr) GTEST_SKIP() << "no way to make a commit fail";
  constexpr std::uint32_t kCacheWholeTable = 0x1 | 0x2;
  const std::uint32_t kept = AddItems({{1, "kept"}})[0];
  Table().GetPeer()->SetCacheMode(kCacheWholeTable);
  const auto findId = [&](std::uint32_t id) {
    CIterator iterator(&Table(), kIndexId, nullptr);
    TContractRecord record;
    record.Id = id;
    return iterator.GetEqual(record);
  };
  // The first lookup loads the table whole.
  ASSERT_TRUE(findId(kept));
  std::uint32_t added = 0;
  for (const bool updated : {false, true}) {
    SCOPED_TRACE(updated);
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord record = NamedRecord("rolled back");
    if (updated) {
      record.Id = kept;
      ASSERT_TRUE(iterator.GetEqual(record));
      record.Name = "rolled back";
      iterator.Update(record);
    } else {
      iterator.Add(record);
      added = record.Id;
    }
    iterator.Close();
    GetParam().breakCommit(Database(), transaction);
    EXPECT_THROW(transaction.Commit(), EDatabaseError);
  }
  EXPECT_FALSE(findId(added));
  TContractRecord record;
  record.Id = kept;
  CIterator iterator(&Table(), kIndexId, nullptr);
  ASSERT_TRUE(iterator.GetEqual(record));
  EXPECT_EQ(record.Name, "kept");
  iterator.Close();
  EXPECT_EQ(ReadNames(kIndexName), (Names{"kept"}));
}

TEST_P(BackEndContractTest, UpdateRightAfterSetAddOnUpdateInserts) {
  AddItems({{1, "first"}});
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord record = NamedRecord("inserted");
  iterator.SetAddOnUpdate();
  iterator.Update(record, true);
  EXPECT_NE(record.Id, 0u);
  iterator.Close();
  transaction.Commit();

  EXPECT_EQ(ReadNames(kIndexName), (Names{"first", "inserted"}));
}

TEST_P(BackEndContractTest, DeleteRemovesTheRecordFromEveryIndex) {
  const std::uint32_t id = AddItems({{1, "keep"}, {1, "gone"}})[1];
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord record;
    record.Id = id;
    ASSERT_TRUE(iterator.GetEqual(record, true));
    iterator.Delete(record);
    iterator.Close();
    transaction.Commit();
  }
  for (std::int32_t index = 0; index < kContractIndexCount; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(ReadNames(index), (Names{"keep"}));
  }
}

TEST_P(BackEndContractTest, SecondRecordWithAUniqueKeyThrowsEDuplicateKey) {
  AddItems({{1, "taken"}});
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord record = NamedRecord("taken");
  EXPECT_THROW(iterator.Add(record), EDuplicateKey);
  iterator.Close();
  transaction.Abort();
  EXPECT_EQ(ReadNames(kIndexId), (Names{"taken"}));
}

TEST_P(BackEndContractTest, TransactionReadsItsOwnWrites) {
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator writer(&Table(), kIndexId, &transaction);
  TContractRecord record = NamedRecord("pending");
  writer.Add(record);
  EXPECT_TRUE(FindName("pending", &transaction));
  writer.Close();
  transaction.Commit();
}

TEST_P(BackEndContractTest, DestroyedTransactionLeavesNoTrace) {
  AddItems({{1, "committed"}});
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord record = NamedRecord("uncommitted");
    iterator.Add(record);
    record.Id = 0;
    ASSERT_TRUE(iterator.GetFirst(record, true));
    iterator.Delete(record);
  }
  EXPECT_FALSE(Database().HasActiveTransactions());
  EXPECT_EQ(ReadNames(kIndexName), (Names{"committed"}));
}

TEST_P(BackEndContractTest, AbortDiscardsTheWork) {
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord record = NamedRecord("aborted");
  iterator.Add(record);
  iterator.Close();
  transaction.Abort();
  EXPECT_EQ(transaction.GetPeer(), nullptr);
  EXPECT_EQ(ReadNames(kIndexId), Names{});
}

TEST_P(BackEndContractTest, CommitFunctorRunsOnceWithTheWorkVisible) {
  bool visibleAtRun = false;
  CCountingFunctor functor([&] { visibleAtRun = FindName("durable"); });
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  AddDurableAndCommit(Table(), transaction, functor);
  EXPECT_EQ(functor.runs, 1);
  EXPECT_TRUE(visibleAtRun);
  EXPECT_EQ(transaction.GetPeer(), nullptr);
}

// A functor that waits for another thread's work with the database (as one that takes a cache
// lock whose holder is loading that cache from the database): the commit must have let go of
// its locks before it runs the functor, or the two wait for each other.
TEST_P(BackEndContractTest, TheCommitFunctorRunsWithNoLockOfTheCommitHeld) {
  constexpr auto kBound = std::chrono::seconds(30);  // reached only when the other thread hangs
  std::optional<std::thread> other;
  std::promise<bool> seen;
  std::future<bool> result = seen.get_future();
  bool finishedInTime = false;
  CCountingFunctor functor([&] {
    other.emplace([&] {
      try {
        // A read without a transaction, then a transaction of its own.
        const bool found = FindName("durable");
        CTransaction next(Database(), CTransaction::kDefaultTimeoutMs);
        next.Commit();
        seen.set_value(found);
      } catch (...) {
        seen.set_exception(std::current_exception());
      }
    });
    finishedInTime = result.wait_for(kBound) == std::future_status::ready;
  });
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  AddDurableAndCommit(Table(), transaction, functor);
  ASSERT_TRUE(other.has_value());
  other->join();  // a thread that waited for the commit's locks has them once the commit is done
  EXPECT_EQ(functor.runs, 1);
  EXPECT_TRUE(finishedInTime);
  EXPECT_TRUE(result.get());  // the other thread saw the committed record
}

TEST_P(BackEndContractTest, ClearRecordGivesEveryMemberItsEmptyValue) {
  TContractRecord record;
  record.Id = 9;
  record.Name = "x";
  record.Flag = true;
  record.Numbers.Add(1);
  record.Stamp = VCM::MakeDateTimeUTC(2020, 1, 1, 0, 0, 0, 0);
  record.Path.AppendComponent("p");
  record.Listing.Add("n", 1);
  CIterator iterator(&Table(), kIndexId);
  iterator.GetPeer()->ClearRecord(record);
  EXPECT_EQ(record.Id, 0u);
  EXPECT_EQ(record.Name, "");
  EXPECT_FALSE(record.Flag);
  EXPECT_EQ(record.Numbers.GetCount(), 0);
  EXPECT_FALSE(record.Stamp.IsValid());
  EXPECT_EQ(record.Path.GetCount(), 0u);
  EXPECT_EQ(record.Listing.GetLength(), 0u);
}

TEST_P(BackEndContractTest, ClosedTableReopensWithItsRows) {
  AddItems({{1, "kept"}});
  Table().Close();
  Table().Close();
  EXPECT_EQ(Table().GetName(), "");
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  ASSERT_TRUE(Table().Open({}, &transaction));
  transaction.Commit();
  EXPECT_EQ(ReadNames(kIndexId), (Names{"kept"}));
}

TEST_P(BackEndContractTest, DropRemovesTheTable) {
  AddItems({{1, "dropped"}});
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  Table().GetPeer()->Drop(&transaction);
  transaction.Commit();
  EXPECT_FALSE(Table().GetPeer()->Exists(nullptr, {}));
}

}  // namespace KORVAN::VDB::Test
