#include "repository/CRevisionTextCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace KORVAN::VSM {
namespace {

using Key = CRevisionTextCache::Key;

std::vector<std::uint8_t> Text(std::size_t length, std::uint8_t fill) {
  return std::vector<std::uint8_t>(length, fill);
}

void Put(CRevisionTextCache& cache, const Key& key, const std::vector<std::uint8_t>& text) {
  cache.Put(key, text.data(), text.size());
}

// What Take gives, or "none".
std::string Taken(CRevisionTextCache& cache, const Key& key) {
  Platform::CHeapBuffer text;
  if (!cache.Take(key, text)) return "none";
  return std::to_string(text.GetLength()) + "x" +
         (text.GetLength() > 0 ? std::to_string(text.GetData()[0]) : std::string("-"));
}

TEST(CRevisionTextCacheTest, KeepsWithinItsRoomAndHandsEachTextOutOnce) {
  CRevisionTextCache cache(800, 100);  // texts of up to 266 bytes are kept, in chunks of 100
  Put(cache, {1, 1, 1}, Text(100, 1));
  Put(cache, {1, 1, 2}, Text(267, 2));  // beyond a third of the room: not kept
  Put(cache, {1, 1, 3}, Text(0, 0));    // an empty text is a text
  EXPECT_EQ(cache.GetCount(), 2u);
  EXPECT_EQ(cache.GetBytes(), 100u);
  EXPECT_EQ(Taken(cache, {1, 1, 2}), "none");
  EXPECT_EQ(Taken(cache, {1, 1, 3}), "0x-");
  EXPECT_EQ(Taken(cache, {1, 1, 3}), "none");

  // Seven more of 100 bytes fill the room; the next one pushes out the oldest.
  for (std::uint32_t r = 10; r < 17; ++r)
    Put(cache, {2, 1, r}, Text(100, static_cast<std::uint8_t>(r)));
  EXPECT_EQ(cache.GetBytes(), 800u);
  Put(cache, {2, 1, 17}, Text(100, 17));
  EXPECT_EQ(cache.GetBytes(), 800u);
  EXPECT_EQ(Taken(cache, {1, 1, 1}), "none");
  EXPECT_EQ(Taken(cache, {2, 1, 10}), "100x10");
  // A key put again holds the newer text.
  Put(cache, {2, 1, 11}, Text(50, 99));
  EXPECT_EQ(Taken(cache, {2, 1, 11}), "50x99");
  EXPECT_EQ(cache.GetCount(), 6u);
  EXPECT_EQ(cache.GetBytes(), 600u);
}

// A text is kept in whole chunks, which count in the room, and comes out byte for byte whatever
// its length against the chunks'; the chunks taken from the heap never go beyond the room.
TEST(CRevisionTextCacheTest, KeepsTextsInWholeChunksWithinItsRoom) {
  const auto pattern = [](std::size_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> text(length);
    for (std::size_t i = 0; i < length; ++i)
      text[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + i / 16);
    return text;
  };
  const auto whole = [](const Platform::CHeapBuffer& text) {
    return std::vector<std::uint8_t>(text.GetData(), text.GetData() + text.GetLength());
  };
  const struct {
    std::size_t length;
    std::size_t bytes;  // what it takes of the room
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {33, 48}, {64, 64}};
  CRevisionTextCache cache(512, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<std::uint8_t> text = pattern(c.length, 3);
    cache.Put({1, 1, 1}, text.data(), text.size());
    EXPECT_EQ(cache.GetBytes(), c.bytes);
    Platform::CHeapBuffer out;
    ASSERT_TRUE(cache.Copy({1, 1, 1}, out));
    EXPECT_EQ(whole(out), text);
    ASSERT_TRUE(cache.Take({1, 1, 1}, out));
    EXPECT_EQ(whole(out), text);
    EXPECT_EQ(cache.GetBytes(), 0u);
  }

  // Texts of every length up to a third of the room come and go; the room is never exceeded,
  // and neither is what the cache holds from the heap.
  std::uint32_t seed = 0;
  for (std::uint32_t round = 0; round < 200; ++round) {
    const std::size_t length = (round * 37) % 65;
    const std::vector<std::uint8_t> text = pattern(length, ++seed);
    cache.Put({round % 5, 1, round}, text.data(), text.size());
    EXPECT_LE(cache.GetBytes(), 512u);
    EXPECT_LE(cache.GetHeldBytes(), 512u);
    Platform::CHeapBuffer out;
    if (round % 3 == 0) {
      ASSERT_TRUE(cache.Take({round % 5, 1, round}, out)) << round;
      EXPECT_EQ(whole(out), text) << round;
    }
  }
  EXPECT_GT(cache.GetCount(), 0u);
  // A room smaller than a chunk keeps only empty texts.
  CRevisionTextCache small(100, 128);
  const std::vector<std::uint8_t> text = pattern(10, 1);
  small.Put({1, 1, 1}, text.data(), text.size());
  small.Put({1, 1, 2}, text.data(), 0);
  EXPECT_EQ(small.GetCount(), 1u);
  EXPECT_EQ(small.GetHeldBytes(), 0u);
}

// A cache that counts entries counts for each text its chunks and what its entry takes: small
// texts fill the room sooner than their chunks alone would, the room is never exceeded, and a
// text taken out gives back all it counted.
TEST(CRevisionTextCacheTest, CountedEntriesTakeTheirShareOfTheRoom) {
  constexpr std::size_t kChunk = 64;
  const std::size_t perText = kChunk + CRevisionTextCache::EntryBytes(1);
  const std::size_t room = 10 * perText;
  CRevisionTextCache counting(room, kChunk, true);
  CRevisionTextCache chunksOnly(room, kChunk);
  // Texts of one chunk each, every one in a chain of its own: the chains used longest ago go.
  for (std::uint32_t file = 1; file <= 40; ++file) {
    Put(counting, {file, 1, 1}, Text(50, static_cast<std::uint8_t>(file)));
    Put(chunksOnly, {file, 1, 1}, Text(50, static_cast<std::uint8_t>(file)));
    EXPECT_LE(counting.GetBytes(), room);
  }
  EXPECT_EQ(counting.GetCount(), 10u);
  EXPECT_EQ(counting.GetBytes(), room);
  EXPECT_EQ(chunksOnly.GetCount(), 40u);
  EXPECT_EQ(Taken(counting, {30, 1, 1}), "none");
  EXPECT_EQ(Taken(counting, {31, 1, 1}), "50x31");
  EXPECT_EQ(counting.GetBytes(), 9 * perText);

  // A text of three chunks counts them and an entry that lists three.
  CRevisionTextCache alone(room, kChunk, true);
  Put(alone, {1, 1, 1}, Text(150, 7));
  EXPECT_GT(CRevisionTextCache::EntryBytes(3), CRevisionTextCache::EntryBytes(1));
  EXPECT_EQ(alone.GetBytes(), 3 * kChunk + CRevisionTextCache::EntryBytes(3));
  EXPECT_EQ(Taken(alone, {1, 1, 1}), "150x7");
  EXPECT_EQ(alone.GetBytes(), 0u);
}

// A walk down to revision r keeps the kSpan texts right above r, then every kSpan-th up to
// kSpan^2 above it, every kSpan^2-th up to kSpan^3, and so on; nothing at or below r.
TEST(CRevisionTextCacheTest, KeepsTheTextsRightAboveThenSparserLevelByLevel) {
  static_assert(CRevisionTextCache::kSpan == 8);
  struct TCase {
    std::uint32_t Above;
    bool Kept;
  };
  const TCase cases[] = {{0, false},   {1, true},    {7, true},    {8, true},    {9, false},
                         {12, false},  {16, true},   {56, true},   {60, false},  {64, true},
                         {72, false},  {128, true},  {192, true},  {200, false}, {512, true},
                         {520, false}, {1024, true}, {4096, true}, {4608, false}};
  for (const std::uint32_t requested : {1u, 1000u}) {
    for (const TCase& c : cases) {
      EXPECT_EQ(CRevisionTextCache::Keeps(requested, requested + c.Above), c.Kept)
          << requested << " + " << c.Above;
    }
  }
  EXPECT_FALSE(CRevisionTextCache::Keeps(10, 9));
}

// A walk starts from a kept text by copying it (it stays for its own read); the read of a
// revision takes its text out.
TEST(CRevisionTextCacheTest, ACopyLeavesTheTextKeptATakeRemovesIt) {
  CRevisionTextCache cache(1 << 20);
  Put(cache, {1, 1, 5}, Text(30, 5));
  Platform::CHeapBuffer text;
  ASSERT_TRUE(cache.Copy({1, 1, 5}, text));
  EXPECT_EQ(text.GetLength(), 30u);
  EXPECT_EQ(text.GetData()[0], 5);
  EXPECT_EQ(cache.GetCount(), 1u);
  EXPECT_FALSE(cache.Copy({1, 1, 4}, text));
  EXPECT_EQ(text.GetLength(), 30u);  // untouched
  EXPECT_EQ(Taken(cache, {1, 1, 5}), "30x5");
  EXPECT_EQ(cache.GetCount(), 0u);
  EXPECT_EQ(cache.GetBytes(), 0u);
}

// When room is needed, the chain (file and stream) used longest ago gives up its newest text
// first: an oldest-first reader needs that one last, and the texts right above its next read
// stay.
TEST(CRevisionTextCacheTest, RoomIsMadeFromTheNewestTextOfTheChainUsedLongestAgo) {
  CRevisionTextCache cache(800, 100);
  for (std::uint32_t r = 1; r <= 4; ++r) Put(cache, {1, 1, r}, Text(100, 1));
  for (std::uint32_t r = 1; r <= 4; ++r) Put(cache, {2, 1, r}, Text(100, 2));
  // Chain 1/1 was used last now: chain 2/1 gives up its texts, the newest first.
  Platform::CHeapBuffer text;
  ASSERT_TRUE(cache.Copy({1, 1, 2}, text));
  Put(cache, {1, 1, 9}, Text(100, 1));
  Put(cache, {1, 2, 1}, Text(100, 3));
  EXPECT_EQ(cache.GetCount(), 8u);
  EXPECT_EQ(Taken(cache, {2, 1, 4}), "none");
  EXPECT_EQ(Taken(cache, {2, 1, 3}), "none");
  EXPECT_EQ(Taken(cache, {2, 1, 2}), "100x2");
  // A chain that empties leaves the order: the next room comes from chain 1/1, the one used
  // longest ago now, again its newest text first.
  EXPECT_EQ(Taken(cache, {2, 1, 1}), "100x2");
  Put(cache, {1, 2, 2}, Text(100, 3));
  Put(cache, {1, 2, 3}, Text(100, 3));
  Put(cache, {1, 2, 4}, Text(100, 3));
  EXPECT_EQ(Taken(cache, {1, 1, 9}), "none");
  for (std::uint32_t r = 1; r <= 4; ++r) EXPECT_EQ(Taken(cache, {1, 1, r}), "100x1") << r;
  for (std::uint32_t r = 1; r <= 4; ++r) EXPECT_EQ(Taken(cache, {1, 2, r}), "100x3") << r;
  EXPECT_EQ(cache.GetCount(), 0u);
}

// A stretch noted for a chain joins the one noted before when they meet or touch, and replaces it
// when they lie apart; chains are noted apart from each other and from the texts.
TEST(CRevisionTextCacheTest, NotesOneStretchOfDeltaRevisionsPerChain) {
  struct TNote {
    std::uint32_t First;
    std::uint32_t Last;
    std::uint32_t NotedFrom;  // the stretch noted afterwards (0 for none)
    std::uint32_t NotedTo;
  };
  const TNote notes[] = {
      {5, 9, 5, 9},                      // the first
      {10, 12, 5, 12},                   // touches it above
      {3, 4, 3, 12},                     // touches it below
      {7, 20, 3, 20},                    // overlaps it
      {30, 31, 30, 31},                  // apart: replaces it
      {33, 32, 30, 31},                  // empty: nothing noted
      {0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu},  // every revision
  };
  CRevisionTextCache cache(0);
  for (const TNote& note : notes) {
    cache.NoteDeltaRevisions({7, 2, note.First}, note.Last);
    for (const std::uint32_t r :
         {0u, 2u, 3u, 4u, 5u, 9u, 12u, 13u, 20u, 21u, 29u, 30u, 31u, 32u, 0xFFFFFFFFu}) {
      EXPECT_EQ(cache.IsDeltaRevision({7, 2, r}), r >= note.NotedFrom && r <= note.NotedTo)
          << note.First << ".." << note.Last << " then " << r;
    }
  }
  EXPECT_FALSE(cache.IsDeltaRevision({7, 3, 5}));
  EXPECT_FALSE(cache.IsDeltaRevision({8, 2, 5}));
  EXPECT_EQ(cache.GetCount(), 0u);
}

// The notes stay small: one chain beyond the limit forgets all noted before.
TEST(CRevisionTextCacheTest, NotesAtMostALimitedNumberOfChains) {
  CRevisionTextCache cache(0);
  constexpr auto kChains = static_cast<std::uint32_t>(CRevisionTextCache::kNotedChains);
  for (std::uint32_t file = 1; file <= kChains; ++file) cache.NoteDeltaRevisions({file, 1, 2}, 4);
  EXPECT_TRUE(cache.IsDeltaRevision({1, 1, 3}));
  EXPECT_TRUE(cache.IsDeltaRevision({kChains, 1, 3}));
  // A chain noted already may note again.
  cache.NoteDeltaRevisions({1, 1, 5}, 6);
  EXPECT_TRUE(cache.IsDeltaRevision({1, 1, 6}));
  cache.NoteDeltaRevisions({kChains + 1, 1, 2}, 4);
  EXPECT_FALSE(cache.IsDeltaRevision({1, 1, 3}));
  EXPECT_FALSE(cache.IsDeltaRevision({kChains, 1, 3}));
  EXPECT_TRUE(cache.IsDeltaRevision({kChains + 1, 1, 3}));
}

// Bytes of a text that tell texts apart: its length and a seed.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> text(length);
  for (std::size_t i = 0; i < length; ++i)
    text[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + i / 16);
  return text;
}

std::vector<std::uint8_t> Whole(const Platform::CHeapBuffer& text) {
  return std::vector<std::uint8_t>(text.GetData(), text.GetData() + text.GetLength());
}

std::unique_ptr<Platform::CSpillFile> NewSpill(const KORVAN::Test::TempDir& temp) {
  std::unique_ptr<Platform::CSpillFile> spill = Platform::CSpillFile::Create(temp.Path().string());
  EXPECT_TRUE(spill);
  return spill;
}

// A room of a few texts with a spill: chains put one after the other go to the spill whole as
// room is needed (the one with more texts than a run holds in several runs), and every text
// comes back byte for byte, also empty ones, once for a Take, as often as asked for a Copy. A
// key put again holds the newer text. Once all are taken, the same texts again take no more of
// the file: its space is reused. All the same whether the spill is read through a map of its
// file (the file growing as it is read, runs written after the map was made read too) or, where
// no map can be made, with reads.
TEST(CRevisionTextCacheTest, TextsTheRoomLetsGoOfComeBackFromTheSpill) {
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    KORVAN::Test::TempDir temp;
    constexpr std::size_t kRoom = 16384;
    CRevisionTextCache cache(kRoom, 16);
    const std::string path = (temp.Path() / "spill").string();
    cache.SetSpill(
        mapped ? NewSpill(temp)
               : std::make_unique<Platform::CSpillFile>(
                     ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), false),
        std::uint64_t{1} << 30);
    // Chains 1..19 of five texts each of lengths 0 to 300 (runs read whole), chain 20 of five of
    // about 2,000 (a run read table first, then text), chain 21 of 150 texts of a byte.
    const auto lengthOf = [](std::uint32_t file, std::uint32_t r) -> std::size_t {
      return file == 21 ? 1 : file == 20 ? 2000 + r : (file * 37 + r * 11) % 301;
    };
    const auto countOf = [](std::uint32_t file) -> std::uint32_t { return file == 21 ? 150 : 5; };
    const auto putAll = [&] {
      for (std::uint32_t file = 1; file <= 21; ++file) {
        for (std::uint32_t r = 1; r <= countOf(file); ++r) {
          const std::vector<std::uint8_t> text = Pattern(lengthOf(file, r), file * 1000 + r);
          cache.Put({file, 1, r}, text.data(), text.size());
          ASSERT_LE(cache.GetBytes(), kRoom);
        }
      }
      // Chain 21 goes to the spill too.
      const std::vector<std::uint8_t> text = Pattern(1500, 5);
      for (std::uint32_t r = 1; r <= 10; ++r) cache.Put({22, 1, r}, text.data(), text.size());
    };
    ASSERT_NO_FATAL_FAILURE(putAll());
    EXPECT_GT(cache.GetSpilledCount(), 150u);
    const std::uint64_t end = cache.GetSpillEnd();
    EXPECT_GT(end, 0u);

    Platform::CHeapBuffer out;
    ASSERT_TRUE(cache.Copy({3, 1, 2}, out));
    ASSERT_TRUE(cache.Copy({3, 1, 2}, out));
    EXPECT_EQ(Whole(out), Pattern(lengthOf(3, 2), 3002));
    const std::vector<std::uint8_t> newer = Pattern(33, 77);
    cache.Put({4, 1, 3}, newer.data(), newer.size());
    for (int round = 0; round < 2; ++round) {
      for (std::uint32_t file = 1; file <= 21; ++file) {
        for (std::uint32_t r = 1; r <= countOf(file); ++r) {
          SCOPED_TRACE(std::to_string(file) + "/" + std::to_string(r));
          ASSERT_TRUE(cache.Take({file, 1, r}, out));
          EXPECT_EQ(Whole(out), file == 4 && r == 3 && round == 0
                                    ? newer
                                    : Pattern(lengthOf(file, r), file * 1000 + r));
          EXPECT_FALSE(cache.Take({file, 1, r}, out));
        }
      }
      for (std::uint32_t r = 1; r <= 10; ++r) ASSERT_TRUE(cache.Take({22, 1, r}, out));
      EXPECT_EQ(cache.GetSpilledCount(), 0u);
      EXPECT_EQ(cache.GetCount(), 0u);
      EXPECT_EQ(cache.GetBytes(), 0u);  // no run left either
      if (round == 0) {
        ASSERT_NO_FATAL_FAILURE(putAll());
      }
    }
    EXPECT_EQ(cache.GetSpillEnd(), end);
    EXPECT_FALSE(cache.HasSpillFailed());
  }
}

// A spill that cannot take the texts (its limit reached, or its writes refused as by a full
// disk) leaves them dropped as without one: the texts in the room still come, the others do not,
// and nothing is counted for them. A refused write ends the writing for good.
TEST(CRevisionTextCacheTest, ASpillThatCannotTakeTheTextsDropsThemAsWithoutOne) {
  KORVAN::Test::TempDir temp;
  const std::string path = (temp.Path() / "file").string();
  { std::ofstream(path) << "x"; }
  const struct {
    const char* name;
    bool refusing;
    std::uint64_t limit;
  } cases[] = {{"limit reached", false, 300}, {"writes refused", true, std::uint64_t{1} << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CRevisionTextCache cache(800, 100);
    cache.SetSpill(c.refusing ? std::make_unique<Platform::CSpillFile>(
                                    ::open(path.c_str(), O_RDONLY | O_CLOEXEC))
                              : NewSpill(temp),
                   c.limit);
    // Chain 1 fits a run within the limit, chain 2 does not; chains 3 and 4 make them go.
    for (std::uint32_t file = 1; file <= 3; ++file)
      for (std::uint32_t r = 1; r <= (file == 1 ? 2u : 4u); ++r)
        Put(cache, {file, 1, r}, Text(100, static_cast<std::uint8_t>(file)));
    Put(cache, {4, 1, 1}, Text(100, 4));
    Put(cache, {4, 1, 2}, Text(100, 4));
    Put(cache, {4, 1, 3}, Text(100, 4));
    EXPECT_LE(cache.GetBytes(), 800u);
    EXPECT_EQ(cache.HasSpillFailed(), c.refusing);
    EXPECT_EQ(Taken(cache, {1, 1, 1}), c.refusing ? "none" : "100x1");
    EXPECT_EQ(Taken(cache, {2, 1, 4}), "none");
    EXPECT_EQ(Taken(cache, {4, 1, 3}), "100x4");
    EXPECT_EQ(cache.GetSpilledCount(), c.refusing ? 0u : 1u);
    // A run of two texts of 100 bytes takes the smallest class, 256 bytes, whether its write
    // went through or not.
    EXPECT_EQ(cache.GetSpillEnd(), 256u);
  }
}

}  // namespace
}  // namespace KORVAN::VSM
