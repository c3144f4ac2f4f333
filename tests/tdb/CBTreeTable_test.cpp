#include "tdb/CBTreeTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tdb/BTreeTestSupport.h"
#include "tdb/CPageRef.h"
#include "tdb/DataPage.h"
#include "tdb/RawFile.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Buffer;
using Fakes::ErrorCodeOf;
using Fakes::KeyNumber;
using Fakes::NumberKey;
using Fakes::Text;
using Fakes::TTableInTransaction;

using Fakes::kNoLog;
const std::string kPayload(20, 'p');

class BTreeTableTest : public Fakes::CBTreeTest {};

// The stored entry the position's handle designates: key length, length word, stored bytes.
struct TStored {
  std::uint8_t keyLength;
  std::uint16_t word;
  std::string stored;
};

TStored StoredEntry(const CPageRef& page) {
  const std::uint8_t* at = page.Data() + page.entryOffset;
  TStored entry;
  entry.keyLength = at[0];
  entry.word = static_cast<std::uint16_t>(at[1 + at[0]] << 8 | at[2 + at[0]]);
  entry.stored.assign(reinterpret_cast<const char*>(at + 3 + at[0]), entry.word & 0x3FFF);
  return entry;
}

// --- entry formats ----------------------------------------------------------------------

TEST_F(BTreeTableTest, EntryFormatsStoreAndReadBackWhole) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "formats");
  struct TCase {
    std::string key;
    std::size_t dataLength;  // data: the key, then 'x' bytes up to this length (0 = "plain")
    std::uint16_t word;
    std::vector<std::uint16_t> chain;  // used lengths of the continuation pages
  };
  const TCase cases[] = {
      {"abc", 6, 0x4003, {}},                    // data begins with the key: key-prefixed
      {"abd", 3, 0x0003, {}},                    // data equal to the key: plain
      {"k1023", 1023, 0x4000 | (1023 - 5), {}},  // longest inline record
      {"k1024", 1024, 0x8004, {20 + 1024}},
      {"k5000", 5000, 0x8004, {4096, 20 + 924}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.key);
    std::string data = c.key.substr(0, std::min(c.key.size(), c.dataLength));
    data.resize(c.dataLength, 'x');
    t.Add(c.key, data);
    // With an attached data buffer the record still arrives whole and as an own copy.
    VCM::CRecordBuffer key = Buffer(c.key);
    VCM::CRecordBuffer read;
    read.SetAttachMode(true);
    ASSERT_TRUE(t.table.Find(CBTreeTable::kSeekEqual, t.position.get(), t.position->page, key, read,
                             false));
    EXPECT_EQ(data, Text(read));
    const std::uint8_t* page = t.position->page.Data();
    if (c.word & 0xC000) {
      EXPECT_FALSE(read.GetData() >= page && read.GetData() < page + kPageSize);
    }
    const TStored stored = StoredEntry(t.position->page);
    EXPECT_EQ(c.key.size(), stored.keyLength);
    EXPECT_EQ(c.word, stored.word);
    std::vector<std::uint16_t> chain;
    if (c.word & 0x8000) {
      std::uint32_t next = static_cast<std::uint8_t>(stored.stored[0]) << 24 |
                           static_cast<std::uint8_t>(stored.stored[1]) << 16 |
                           static_cast<std::uint8_t>(stored.stored[2]) << 8 |
                           static_cast<std::uint8_t>(stored.stored[3]);
      CPageRef link;
      while (next != 0) {
        t.table.GetPageRef(t.position.get(), link, next, false, false);
        EXPECT_EQ(kPageFlagContinuation, link.GetFlags());
        EXPECT_EQ(t.position->page.GetPageNumber(), link.GetParent());  // the owner leaf
        chain.push_back(link.GetUsed());
        next = link.GetNext();
      }
    }
    EXPECT_EQ(c.chain, chain);
  }
  EXPECT_EQ("", t.Check());
}

TEST_F(BTreeTableTest, DuplicatesAndLongKeys) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "keys");
  t.Add("same", "1");
  EXPECT_EQ(1003, ErrorCodeOf([&] { t.Add("same", "2"); }));

  const std::string longKey(200, 'k');
  VCM::CRecordBuffer key = Buffer(longKey);
  t.table.AddRecord(t.position.get(), t.position->page, key, Buffer("data"), false);
  EXPECT_EQ(127u, key.GetLength());
  std::string found;
  EXPECT_TRUE(t.Find(CBTreeTable::kSeekEqual, std::string(127, 'k'), &found));
  EXPECT_EQ(std::string(127, 'k'), found);
  EXPECT_EQ(1003, ErrorCodeOf([&] { t.Add(std::string(127, 'k') + "other", "x"); }));

  // A separator equal to one on the index page.
  CPageRef index;
  t.table.GetPageRef(t.position.get(), index, database->AllocatePage(t.transaction.get()), true,
                     true);
  index.InitIndexPage(0, 0, 0, false);
  index.AppendChild(7);
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  EXPECT_TRUE(index.InsertSeparator(Buffer("m"), 8, left, right));
  EXPECT_EQ(7u, left);
  EXPECT_EQ(0u, right);
  EXPECT_EQ(1002, ErrorCodeOf([&] { index.InsertSeparator(Buffer("m"), 9, left, right); }));
}

TEST_F(BTreeTableTest, PageEditsNeedTheWriteVersion) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "locks");
  t.Add("a", "1");
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "a"));
  EXPECT_EQ(1029, ErrorCodeOf([&] {
              t.table.UpdateRecord(t.position.get(), t.position->page, Buffer("2"), false);
            }));
  EXPECT_EQ(1032,
            ErrorCodeOf([&] { t.table.DeleteRecord(t.position.get(), t.position->page, false); }));
  EXPECT_EQ(1072, ErrorCodeOf([&] { t.position->page.SetNext(5); }));
}

TEST_F(BTreeTableTest, PageOperationEdgeCases) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "pages");
  CPageRef page;
  t.table.GetPageRef(t.position.get(), page, database->AllocatePage(t.transaction.get()), true,
                     true);
  // RemoveChild on child 0 of A s1 B s2 C leaves B s2 C.
  page.InitIndexPage(0, 0, 0, false);
  page.AppendChild(10);
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  page.InsertSeparator(Buffer("s1"), 11, l, r);
  page.InsertSeparator(Buffer("s2"), 12, l, r);
  EXPECT_TRUE(page.RemoveChild(10));
  EXPECT_EQ(11u, page.GetFirstChild());
  std::uint16_t at = kFirstSeparatorOffset;
  VCM::CRecordBuffer key;
  std::uint32_t child = 0;
  ASSERT_TRUE(page.ReadSeparator(at, key, child));
  EXPECT_EQ("s2", Text(key));
  EXPECT_EQ(12u, child);
  EXPECT_EQ(0u, at);
  // SetUsed ignores values outside 20..4096.
  const std::uint16_t used = page.GetUsed();
  page.SetUsed(19);
  page.SetUsed(4097);
  EXPECT_EQ(used, page.GetUsed());
  // An index page refuses a pair that would leave no byte free; a leaf takes an entry that
  // fills it exactly.
  page.InitIndexPage(0, 0, 0, false);
  page.AppendChild(1);
  const std::uint32_t free = kPageSize - page.GetUsed();
  EXPECT_FALSE(page.InsertSeparator(Buffer(std::string(free - 5, 'a')), 2, l, r));
  EXPECT_TRUE(page.InsertSeparator(Buffer(std::string(free - 6, 'a')), 2, l, r));
  page.InitLeafPage(0, 0, 0, false);
  const std::string big(1000, 'd');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, page.InsertEntry(Buffer(NumberKey(i)), Buffer(big), 0));
  const std::uint32_t room = kPageSize - page.GetUsed();
  EXPECT_EQ(1, page.InsertEntry(Buffer("z"), Buffer(std::string(room - 3, 'e')), 0));
  EXPECT_EQ(0, page.InsertEntry(Buffer("z"), Buffer(std::string(room - 4, 'e')), 0));
  EXPECT_EQ(kPageSize, page.GetUsed());
  // Key order: a prefix first, bytes unsigned.
  page.InitLeafPage(0, 0, 0, false);
  for (const char* k : {"ab\x80", "ab\x7f", "abc", "ab"}) {
    EXPECT_EQ(0, page.InsertEntry(Buffer(k), Buffer("v"), 0));
  }
  std::vector<std::string> order;
  VCM::CRecordBuffer data;
  for (std::uint16_t p = kPageHeaderSize; p != 0;) {
    page.ReadEntryAt(p, key, data);
    order.push_back(Text(key));
  }
  EXPECT_EQ((std::vector<std::string>{"ab", "abc", "ab\x7f", "ab\x80"}), order);
  // The split point of a page whose entries all begin before 2692 is its last entry (entries
  // of 6, 7 and 7 bytes before it).
  EXPECT_EQ(kPageHeaderSize + 6 + 7 + 7, page.GetLeafSplitPoint());
}

// --- sequences --------------------------------------------------------------------------

TEST_F(BTreeTableTest, SequenceOptions) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  {
    TTableInTransaction t(*database, "numbered", CBTreeTable::kAutoNumber);
    VCM::CRecordBuffer key = Buffer("ignored");
    t.table.AddRecord(t.position.get(), t.position->page, key, Buffer("ABCDEFG"), false);
    EXPECT_EQ(std::string("\0\0\0\1", 4), Text(key));
    std::string data;
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, std::string("\0\0\0\1", 4), nullptr, &data));
    EXPECT_EQ(std::string("\0\0\0\1EFG", 7), data);
    key = Buffer("again");
    t.table.AddRecord(t.position.get(), t.position->page, key, Buffer("ABCDEFG"), false);
    EXPECT_EQ(std::string("\0\0\0\2", 4), Text(key));
  }
  {
    TTableInTransaction t(*database, "caller", CBTreeTable::kAutoNumber | CBTreeTable::kCallerKey);
    t.Add("mine", "ABCDEFG");
    std::string data;
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "mine", nullptr, &data));
    EXPECT_EQ("ABCDEFG", data);
  }
  {
    TTableInTransaction t(*database, "suffixed", CBTreeTable::kUniqueSuffix);
    t.Add("ab", "first");
    t.Add("ab", "second");
    std::string key;
    std::string data;
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekFirst, "", &key, &data));
    EXPECT_EQ(std::string("ab\0\0\0\1", 6), key);
    EXPECT_EQ("first", data);
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekNext, "", &key, &data));
    EXPECT_EQ(std::string("ab\0\0\0\2", 6), key);
    EXPECT_EQ("second", data);
  }
}

// --- search -----------------------------------------------------------------------------

// What each seek mode finds in a sorted key set (modes 0 to 6).
std::optional<std::uint32_t> Expected(const std::set<std::uint32_t>& keys, int mode,
                                      std::uint32_t key) {
  if (keys.empty()) return std::nullopt;
  switch (mode) {
    case 0: return *keys.begin();
    case 6: return *keys.rbegin();
    case 1: {
      auto it = keys.lower_bound(key);
      if (it == keys.begin()) return std::nullopt;
      return *std::prev(it);
    }
    case 2: {
      auto it = keys.upper_bound(key);
      if (it == keys.begin()) return std::nullopt;
      return *std::prev(it);
    }
    case 3:
      if (keys.count(key)) return key;
      return std::nullopt;
    case 4: {
      auto it = keys.upper_bound(key);
      if (it == keys.end()) return std::nullopt;
      return *it;
    }
    case 5: {
      auto it = keys.lower_bound(key);
      if (it == keys.end()) return std::nullopt;
      return *it;
    }
    default: return std::nullopt;
  }
}

// Every seek mode 0-6 for the probe keys, and both full walks (modes 7 and 8).
void CheckAgainstModel(TTableInTransaction& t, const std::set<std::uint32_t>& keys,
                       const std::vector<std::uint32_t>& probes) {
  for (const std::uint32_t probe : probes) {
    for (int mode = 0; mode <= 6; ++mode) {
      std::string found;
      std::string data;
      const bool ok = t.Find(mode, NumberKey(probe), &found, &data);
      const auto expected = Expected(keys, mode, probe);
      ASSERT_EQ(expected.has_value(), ok) << "mode " << mode << " probe " << probe;
      if (ok) {
        ASSERT_EQ(*expected, KeyNumber(Buffer(found))) << "mode " << mode << " probe " << probe;
        ASSERT_EQ(NumberKey(*expected) + kPayload, data);
      }
    }
  }
  std::vector<std::uint32_t> forwards;
  std::string found;
  for (bool ok = t.Find(CBTreeTable::kSeekFirst, "", &found); ok;
       ok = t.Find(CBTreeTable::kSeekNext, "", &found)) {
    forwards.push_back(KeyNumber(Buffer(found)));
  }
  std::vector<std::uint32_t> backwards;
  for (bool ok = t.Find(CBTreeTable::kSeekLast, "", &found); ok;
       ok = t.Find(CBTreeTable::kSeekPrevious, "", &found)) {
    backwards.push_back(KeyNumber(Buffer(found)));
  }
  std::reverse(backwards.begin(), backwards.end());
  const std::vector<std::uint32_t> all(keys.begin(), keys.end());
  EXPECT_EQ(all, forwards);
  EXPECT_EQ(all, backwards);
}

std::uint32_t TreeDepth(TTableInTransaction& t) {
  CPageRef page;
  t.table.GetPageRef(t.position.get(), page, t.table.GetRootPage(), false, false);
  std::uint32_t depth = 1;
  while (!page.IsLeaf()) {
    t.table.GetPageRef(t.position.get(), page, page.GetFirstChild(), false, false);
    ++depth;
  }
  return depth;
}

class BTreeLargeTest : public BTreeTableTest, public ::testing::WithParamInterface<bool> {};

// 100000 keys, ascending or random, make a tree of three levels; every seek mode agrees with
// the sorted key set before and after deleting a fifth of them at random.
TEST_P(BTreeLargeTest, SeekModesAndWalksOnThreeLevels) {
  const bool random = GetParam();
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "large");
  std::mt19937 generator(random ? 7 : 11);
  std::set<std::uint32_t> keys;
  std::vector<std::uint32_t> order;
  while (order.size() < 100000) {
    const std::uint32_t key =
        random ? generator() % 4000000000u + 10 : static_cast<std::uint32_t>(order.size()) * 4 + 10;
    if (keys.insert(key).second) order.push_back(key);
  }
  // Entries of 27 bytes: about 100 to a leaf, so 100000 keys need three levels.
  for (const std::uint32_t key : order) t.Add(NumberKey(key), NumberKey(key) + kPayload);
  EXPECT_EQ(3u, TreeDepth(t));
  std::uint64_t records = 0;
  EXPECT_EQ("", t.Check(&records));
  EXPECT_EQ(keys.size(), records);
  std::vector<std::uint32_t> probes = {0, 10, 11, *keys.rbegin(), *keys.rbegin() + 1, 0xFFFFFFFFu};
  for (int i = 0; i < 150; ++i) probes.push_back(generator() % 4000000020u);
  for (int i = 0; i < 50; ++i) probes.push_back(order[generator() % order.size()]);
  CheckAgainstModel(t, keys, probes);

  std::shuffle(order.begin(), order.end(), generator);
  for (std::size_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(t.Delete(NumberKey(order[i])));
    keys.erase(order[i]);
  }
  EXPECT_EQ("", t.Check(&records));
  EXPECT_EQ(keys.size(), records);
  CheckAgainstModel(t, keys, probes);
  t.Commit();
}

INSTANTIATE_TEST_SUITE_P(AscendingAndRandom, BTreeLargeTest, ::testing::Values(false, true));

// A delete does not lower the separator of a leaf: a key between the previous leaf's last key
// and the leaf's new first key lies on the previous leaf for modes 1 and 2.
TEST_F(BTreeTableTest, LessEqualFindsAKeyOnlyThePreviousLeafHolds) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "previous");
  for (std::uint32_t i = 1; i <= 600; ++i) t.Add(NumberKey(i * 2), std::string(20, 'd'));
  // The first key of the second leaf is its separator.
  std::string found;
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekFirst, "", &found));
  const std::uint32_t firstLeaf = t.position->page.GetPageNumber();
  while (t.position->page.GetPageNumber() == firstLeaf) {
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekNext, "", &found));
  }
  const std::uint32_t separator = KeyNumber(Buffer(found));
  ASSERT_TRUE(t.Delete(NumberKey(separator)));
  ASSERT_TRUE(t.Delete(NumberKey(separator + 2)));
  for (const std::uint32_t probe : {separator, separator + 1, separator + 2}) {
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekLessEqual, NumberKey(probe), &found)) << probe;
    EXPECT_EQ(separator - 2, KeyNumber(Buffer(found)));
  }
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekLess, NumberKey(separator + 4), &found));
  EXPECT_EQ(separator - 2, KeyNumber(Buffer(found)));
  EXPECT_TRUE(t.Find(CBTreeTable::kSeekLessEqual, NumberKey(separator + 4), &found));
  EXPECT_EQ(separator + 4, KeyNumber(Buffer(found)));
}

TEST_F(BTreeTableTest, EmptyTableAndSteppingEdges) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "edges");
  for (int mode = 0; mode <= 6; ++mode) EXPECT_FALSE(t.Find(mode, "k")) << mode;
  t.Add("b", "1");
  t.Add("d", "2");
  EXPECT_FALSE(t.Find(CBTreeTable::kSeekEqual, "c"));
  EXPECT_EQ(t.position->page.GetUsed(), t.position->page.entryOffset);
  EXPECT_EQ(t.position->page.GetUsed(), t.position->page.cursor);
  EXPECT_FALSE(t.Find(CBTreeTable::kSeekGreater, "d"));
  // After a delete the next step returns the following record and the previous step the one
  // before the deleted record.
  t.Add("c", "3");
  std::string found;
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "c", nullptr, nullptr, true));
  t.table.DeleteRecord(t.position.get(), t.position->page, true);
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekNext, "", &found, nullptr, true));
  EXPECT_EQ("d", found);
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "d", nullptr, nullptr, true));
  t.table.DeleteRecord(t.position.get(), t.position->page, true);
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekPrevious, "", &found, nullptr, true));
  EXPECT_EQ("b", found);
}

// --- updates ----------------------------------------------------------------------------

TEST_F(BTreeTableTest, LongRecordUpdatesReuseAndFreeTheirChain) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "long");
  const auto update = [&](const std::string& key, const std::string& data) {
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, key, nullptr, nullptr, true));
    t.table.UpdateRecord(t.position.get(), t.position->page, Buffer(data), false);
  };
  const auto chainOf = [&](const std::string& key) {
    EXPECT_TRUE(t.Find(CBTreeTable::kSeekEqual, key));
    return t.ChainAtPosition();
  };
  t.Add("long", std::string(9000, 'a'));
  const std::vector<std::uint32_t> before = chainOf("long");
  ASSERT_EQ(3u, before.size());
  update("long", "ten bytes!");
  std::string data;
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "long", nullptr, &data));
  EXPECT_EQ("ten bytes!", data);
  EXPECT_TRUE(t.position->page.IsCurrentLong());
  EXPECT_EQ(std::vector<std::uint32_t>{before[0]}, chainOf("long"));
  update("long", "");
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "long", nullptr, &data));
  EXPECT_EQ("", data);
  EXPECT_EQ(std::vector<std::uint32_t>{before[0]}, chainOf("long"));

  t.Add("short", "small");
  update("short", std::string(2000, 'b'));
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "short", nullptr, &data));
  EXPECT_TRUE(t.position->page.IsCurrentLong());
  EXPECT_EQ(std::string(2000, 'b'), data);
  t.Commit();
  // The chain pages the update gave up are free once the transaction committed.
  EXPECT_FALSE(database->IsPageUsed(before[1]));
  EXPECT_FALSE(database->IsPageUsed(before[2]));
  EXPECT_TRUE(database->IsPageUsed(before[0]));
}

// Pages a transaction allocates lie beyond the data file until they are written back. A record
// whose chain has more pages than the file has yet, and a walk over more leaves than that, are
// read back whole in the transaction that wrote them: neither is taken for a loop of links.
TEST_F(BTreeTableTest, ATransactionReadsBackChainsAndLeavesBeyondTheFileItWrote) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "big");
  const std::uint32_t filePages = database->GetPageCount();
  std::string big(std::size_t{filePages + 8} * kPageSize, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  t.Add("big", big);
  std::string data;
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "big", nullptr, &data));
  EXPECT_EQ(big, data);
  ASSERT_GT(t.ChainAtPosition().size(), filePages);
  ASSERT_EQ(filePages, database->GetPageCount());  // the chain is not in the file yet

  // Small records over more leaves than the file has pages, walked both ways.
  const std::uint32_t records = 120 * (filePages + 8);
  for (std::uint32_t n = 0; n < records; ++n) t.Add(NumberKey(n), NumberKey(n) + kPayload);
  for (const auto& [first, next] :
       {std::pair{CBTreeTable::kSeekFirst, CBTreeTable::kSeekNext},
        std::pair{CBTreeTable::kSeekLast, CBTreeTable::kSeekPrevious}}) {
    std::uint32_t walked = 0;
    for (bool more = t.Find(first, ""); more; more = t.Find(next, "")) ++walked;
    EXPECT_EQ(records + 1, walked);
  }
  t.Commit();
}

TEST_F(BTreeTableTest, DeletedLongRecordFreesItsChainAtCommit) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  std::vector<std::uint32_t> chain;
  {
    TTableInTransaction t(*database, "long");
    t.Add("long", std::string(9000, 'a'));
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "long"));
    chain = t.ChainAtPosition();
    t.Commit();
  }
  ASSERT_EQ(3u, chain.size());
  for (const std::uint32_t page : chain) ASSERT_TRUE(database->IsPageUsed(page)) << page;
  TTableInTransaction t(*database, "long");
  ASSERT_TRUE(t.Delete("long"));
  t.Commit();
  for (const std::uint32_t page : chain) EXPECT_FALSE(database->IsPageUsed(page)) << page;
  TTableInTransaction check(*database, "long");
  std::uint64_t records = 1;
  EXPECT_EQ("", check.Check(&records));
  EXPECT_EQ(0u, records);
}

// A full leaf whose next neighbour under the same parent has room passes its last entry there
// instead of splitting, and the neighbour's separator becomes that entry's key.
TEST_F(BTreeTableTest, FullLeafPassesItsLastEntryToTheNextLeaf) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "neighbours");
  const std::string data(40, '-');  // 47-byte entries: 86 fill a leaf
  std::uint32_t even = 0;
  for (; TreeDepth(t) == 1; even += 2) t.Add(NumberKey(even), data);
  CPageRef root;
  t.table.GetPageRef(t.position.get(), root, t.table.GetRootPage(), false, false);
  const std::uint32_t left = root.GetFirstChild();
  const std::uint32_t right = root.GetLastChild();
  const std::uint16_t rootUsed = root.GetUsed();
  root.Release();
  // Fill the left leaf with odd keys until one more no longer fits.
  std::uint32_t odd = 1;
  for (;; odd += 2) {
    CPageRef leaf;
    t.table.GetPageRef(t.position.get(), leaf, left, false, false);
    if (!leaf.HasRoom(47)) break;
    leaf.Release();
    t.Add(NumberKey(odd), data);
  }
  CPageRef leaf;
  t.table.GetPageRef(t.position.get(), leaf, left, false, false);
  std::uint16_t at = kPageHeaderSize;
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer value;
  std::string lastKey;
  while (at != 0) {
    leaf.ReadEntryAt(at, key, value);
    lastKey = Text(key);
  }
  leaf.Release();
  t.Add(NumberKey(odd), data);
  t.table.GetPageRef(t.position.get(), root, t.table.GetRootPage(), false, false);
  EXPECT_EQ(rootUsed, root.GetUsed());  // still two children: nothing was split
  EXPECT_EQ(right, root.GetLastChild());
  VCM::CRecordBuffer separator;
  ASSERT_TRUE(root.GetSeparatorOfChild(right, separator));
  EXPECT_EQ(lastKey, Text(separator));
  root.Release();
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, lastKey));
  EXPECT_EQ(right, t.position->page.GetPageNumber());
  EXPECT_EQ("", t.Check());
}

// Growing records in place splits leaves and index pages until the tree has three levels.
TEST_F(BTreeTableTest, GrowingUpdatesSplitTheTree) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "grow");
  for (std::uint32_t i = 0; i < 4000; ++i) t.Add(NumberKey(i), "s");
  for (std::uint32_t i = 0; i < 4000; ++i) {
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, NumberKey(i), nullptr, nullptr, true));
    t.table.UpdateRecord(t.position.get(), t.position->page,
                         Buffer(std::string(300 + i % 500, 'g')), false);
  }
  std::uint64_t records = 0;
  EXPECT_EQ("", t.Check(&records));
  EXPECT_EQ(4000u, records);
  EXPECT_EQ(3u, TreeDepth(t));
  std::string data;
  ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, NumberKey(1234), nullptr, &data));
  EXPECT_EQ(std::string(300 + 1234 % 500, 'g'), data);
}

// Deleting everything takes the tree back to an empty root leaf on the same page.
TEST_F(BTreeTableTest, DeletingEveryRecordLeavesAnEmptyRootLeaf) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "shrink", CBTreeTable::kAutoNumber);
  for (std::uint32_t i = 0; i < 3000; ++i) t.Add("", std::string(40, 'r'));
  ASSERT_GE(TreeDepth(t), 2u);
  std::mt19937 generator(3);
  std::vector<std::uint32_t> order(3000);
  for (std::uint32_t i = 0; i < 3000; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), generator);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(t.Delete(NumberKey(order[i])));
    if (i % 500 == 0) {
      ASSERT_EQ("", t.Check());
    }
  }
  CPageRef root;
  t.table.GetPageRef(t.position.get(), root, t.table.GetRootPage(), false, false);
  EXPECT_EQ(kPageFlagLeaf | kPageFlagRoot, root.GetFlags());
  EXPECT_EQ(kPageHeaderSize, root.GetUsed());
  EXPECT_EQ(3000u, root.GetParent());  // the sequence counter survived every split
}

// Keys cut to 127 bytes grow to 131 with the unique suffix. Deletes that empty leaves put the
// remaining entries back into the tree; each must keep its whole key (suffix included) and its
// data, also an entry with empty data, whose length word is 0.
TEST_F(BTreeTableTest, DeletesKeepTheWholeKeysOfTheEntriesTheyMove) {
  auto database = OpenDatabase(kNoLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "suffixed", CBTreeTable::kUniqueSuffix);
  constexpr std::uint32_t kRecords = 600;
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    VCM::CRecordBuffer key = Buffer(std::string(123, 'k') + NumberKey(i));
    const std::string data = i % 2 == 0 ? std::string() : "d" + std::to_string(i);
    t.table.AddRecord(t.position.get(), t.position->page, key, Buffer(data), false);
    ASSERT_EQ(131u, key.GetLength());
    keys.push_back(Text(key));
  }
  ASSERT_GE(TreeDepth(t), 2u);
  std::vector<std::uint32_t> order(kRecords);
  for (std::uint32_t i = 0; i < kRecords; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::set<std::uint32_t> kept(order.begin() + 2 * kRecords / 3, order.end());
  for (std::uint32_t i = 0; i < 2 * kRecords / 3; ++i) {
    ASSERT_TRUE(t.Delete(keys[order[i]])) << order[i];
  }
  ASSERT_EQ("", t.Check());
  std::vector<std::string> found;
  std::string key;
  std::string data;
  for (bool more = t.Find(CBTreeTable::kSeekFirst, "", &key, &data); more;
       more = t.Find(CBTreeTable::kSeekNext, "", &key, &data)) {
    ASSERT_EQ(131u, key.size());
    const std::uint32_t i = KeyNumber(Buffer(key.substr(123, 4)));
    EXPECT_EQ(key, keys[i]);
    EXPECT_EQ(data, i % 2 == 0 ? std::string() : "d" + std::to_string(i));
    found.push_back(key);
  }
  std::vector<std::string> expected;
  for (const std::uint32_t i : kept) expected.push_back(keys[i]);
  EXPECT_EQ(expected, found);
  // Every remaining key can itself be deleted.
  for (const std::uint32_t i : kept) EXPECT_TRUE(t.Delete(keys[i])) << i;
  EXPECT_EQ("", t.Check());
}

}  // namespace
}  // namespace KORVAN::TDB

namespace KORVAN::TDB {
namespace {

using Fakes::Be16;
using Fakes::Be32;
using Fakes::ReadRaw;

// Links between pages that lead to a page of another kind are a corrupt tree (1041): a child
// link to a continuation page, a chain that reaches a bitset page. The readers never decode a
// page as the kind it is not.
class CBTreeLinkDamageTest : public Fakes::CBTreeTest {
 protected:
  // A table "t" with an index root over leaves and one long record (a chain of one page);
  // answers the root and the continuation page.
  void Build(std::uint32_t& root, std::uint32_t& chain) {
    auto database = OpenDatabase(kOpenNoLog);
    ASSERT_NE(database, nullptr);
    {
      TTableInTransaction t(*database, "t");
      for (std::uint32_t n = 0; n < 300; ++n)
        t.Add(NumberKey(n), std::string(n == 7 ? 2000 : 40, 'd'));
      t.Commit();
      root = t.table.GetRootPage();
    }
    const std::uint32_t pages = database->GetPageCount();
    database.reset();
    chain = 0;
    for (std::uint32_t page = 3; page <= pages && chain == 0; ++page) {
      const auto bytes = ReadRaw(Base() + ".tdf", (page - 1) * kPageSize, kPageSize);
      if (bytes.size() == kPageSize && Be16(bytes, kPageFlagsOffset) == kPageFlagContinuation)
        chain = page;
    }
    ASSERT_NE(chain, 0u);
    ASSERT_EQ(Be16(ReadRaw(Base() + ".tdf", (root - 1) * kPageSize, kPageSize), kPageFlagsOffset),
              kPageFlagRoot);
  }
  // Changes bytes of a page and stamps its CRC again.
  void Patch(std::uint32_t page, std::size_t offset, std::uint32_t value, std::size_t size) {
    auto bytes = ReadRaw(Base() + ".tdf", (page - 1) * kPageSize, kPageSize);
    for (std::size_t i = 0; i < size; ++i)
      bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    const bool bitset = (Be16(bytes, kPageFlagsOffset) & kPageFlagBitset) != 0;
    StampPageCrc(bytes.data(), bitset ? kPageSize : Be16(bytes, kPageUsedOffset));
    std::fstream file(Base() + ".tdf", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>((page - 1) * kPageSize));
    file.write(reinterpret_cast<const char*>(bytes.data()), kPageSize);
  }
  // A new database as Build makes it, for the next case of a table: its root, chain page and
  // the leaves of "t" go to m_root, m_chain and m_leaves.
  void BuildAgain() {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      std::filesystem::remove_all(entry.path());
    Build(m_root, m_chain);
    m_leaves = Leaves();
    ASSERT_GE(m_leaves.size(), 3u);
  }
  std::uint32_t m_root = 0;
  std::uint32_t m_chain = 0;
  std::vector<std::uint32_t> m_leaves;
  std::vector<std::uint8_t> Page(std::uint32_t page) {
    return ReadRaw(Base() + ".tdf", (page - 1) * kPageSize, kPageSize);
  }
  // The leaves of "t" in key order, from the first leaf along the next links.
  std::vector<std::uint32_t> Leaves() {
    std::uint32_t first = 0;
    for (std::uint32_t page = 3; first == 0; ++page) {
      const auto bytes = Page(page);
      if (bytes.size() != kPageSize) return {};
      if (Be16(bytes, kPageFlagsOffset) == kPageFlagLeaf && Be32(bytes, kPagePreviousOffset) == 0)
        first = page;
    }
    std::vector<std::uint32_t> leaves;
    for (std::uint32_t page = first; page != 0 && leaves.size() < 100;
         page = Be32(Page(page), kPageNextOffset))
      leaves.push_back(page);
    return leaves;
  }
  std::int32_t FindCode(int mode, std::uint32_t key) {
    auto database = OpenDatabase(kOpenNoLog);
    EXPECT_NE(database, nullptr);
    if (!database) return -1;
    TTableInTransaction t(*database, "t");
    const std::int32_t code = ErrorCodeOf([&] { t.Find(mode, NumberKey(key)); });
    t.Commit();
    return code;
  }
};

TEST_F(CBTreeLinkDamageTest, AChildLinkToAContinuationPageIsACorruptTree) {
  std::uint32_t root = 0;
  std::uint32_t chain = 0;
  Build(root, chain);
  Patch(root, kPageHeaderSize, chain, 4);  // child 0
  EXPECT_EQ(FindCode(CBTreeTable::kSeekFirst, 0), 1041);
}

// An insert goes down the tree through child links as a seek does: a child link back to the
// page itself (or to one above it) is a corrupt tree for the insert too, not a descent without
// end.
TEST_F(CBTreeLinkDamageTest, AnInsertThroughALoopOfChildLinksIsACorruptTree) {
  std::uint32_t root = 0;
  std::uint32_t chain = 0;
  Build(root, chain);
  Patch(root, kPageHeaderSize, root, 4);  // child 0 is the root itself
  auto database = OpenDatabase(kOpenNoLog);
  ASSERT_NE(database, nullptr);
  TTableInTransaction t(*database, "t");
  EXPECT_EQ(ErrorCodeOf([&] { t.Add(NumberKey(0) + "a", "d"); }), 1041);
  t.position->page.Release();
  t.transaction->Abort();
}

TEST_F(CBTreeLinkDamageTest, AChainReachingABitsetPageIsACorruptTree) {
  std::uint32_t root = 0;
  std::uint32_t chain = 0;
  Build(root, chain);
  // The long record's chain page now claims to be a bitset page: its used length is no length.
  Patch(chain, kPageFlagsOffset, kPageFlagBitset, 2);
  EXPECT_EQ(FindCode(CBTreeTable::kSeekEqual, 7), 1041);
  EXPECT_EQ(FindCode(CBTreeTable::kSeekEqual, 8), 0);
}

// A leaf linked back to one its walk has passed (here the last leaf to the first, or the first
// back to the last) would make the walk yield the same records for ever: the walk ends with a
// corrupt tree instead, after fewer steps than the file has pages.
TEST_F(CBTreeLinkDamageTest, ALoopOfLeafLinksEndsAWalkAsACorruptTree) {
  struct TCase {
    const char* name;
    int first;
    int next;
    bool fromLast;  // the last leaf's next link, else the first leaf's previous link
  };
  const TCase cases[] = {
      {"forwards", CBTreeTable::kSeekFirst, CBTreeTable::kSeekNext, true},
      {"backwards", CBTreeTable::kSeekLast, CBTreeTable::kSeekPrevious, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BuildAgain());
    if (c.fromLast)
      Patch(m_leaves.back(), kPageNextOffset, m_leaves.front(), 4);
    else
      Patch(m_leaves.front(), kPagePreviousOffset, m_leaves.back(), 4);
    auto database = OpenDatabase(kOpenNoLog);
    ASSERT_NE(database, nullptr);
    TTableInTransaction t(*database, "t");
    std::uint32_t records = 0;
    const std::int32_t code = ErrorCodeOf([&] {
      // Bounded here, so that a walk that loops fails the test instead of hanging it.
      for (bool more = t.Find(c.first, ""); more && records < 100000; more = t.Find(c.next, ""))
        ++records;
    });
    EXPECT_EQ(code, 1041);
    EXPECT_GE(records, 300u);
    EXPECT_LE(records, 300u * (database->GetPageLimit() + 1));
    t.Commit();
  }
}

// A delete that empties a leaf takes it out of its parent and joins its neighbours' links. A
// neighbour link that names a page of another kind (here the long record's chain page), or a
// parent link that names a leaf, is a corrupt tree: the delete fails without writing into the
// page that the damaged link names.
TEST_F(CBTreeLinkDamageTest, ALeafThatEmptiesBesideADamagedLinkLeavesTheLinkedPageAlone) {
  struct TCase {
    const char* name;
    std::size_t offset;  // of the first leaf's damaged link
    bool toChain;        // the link names the chain page, else the second leaf
  };
  const TCase cases[] = {
      {"next link to the chain page", kPageNextOffset, true},
      {"parent link to a leaf", kPageParentOffset, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BuildAgain());
    const std::uint32_t linked = c.toChain ? m_chain : m_leaves[1];
    Patch(m_leaves.front(), c.offset, linked, 4);
    const std::vector<std::uint8_t> linkedBefore = Page(linked);
    {
      auto database = OpenDatabase(kOpenNoLog);
      ASSERT_NE(database, nullptr);
      TTableInTransaction t(*database, "t");
      // The first leaf's records go one by one (all but the long one) until the leaf leaves
      // the tree, which needs the damaged link.
      std::int32_t code = 0;
      for (std::uint32_t n = 0; n < 300 && code == 0; ++n) {
        if (n != 7) code = ErrorCodeOf([&] { ASSERT_TRUE(t.Delete(NumberKey(n))); });
      }
      EXPECT_EQ(code, 1041);
      t.position->page.Release();
      t.transaction->Abort();
    }
    EXPECT_EQ(Page(linked), linkedBefore);
    EXPECT_EQ(FindCode(CBTreeTable::kSeekEqual, 7), 0);
  }
}

}  // namespace
}  // namespace KORVAN::TDB
