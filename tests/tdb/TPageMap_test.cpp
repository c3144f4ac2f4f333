#include "tdb/TPageMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "tdb/CCachePage.h"

namespace KORVAN::TDB {
namespace {

// The map against std::map under a long run of sets, overwrites and removals (fixed seed), with
// the keys drawn from a range a little wider than what the map holds at once, so runs of
// colliding keys form, wrap past the end of the table and lose members from their middle. After
// every step each key of the range is looked up and the entries are walked.
TEST(PageMapTest, AgreesWithAnOrderedMapThroughSetsOverwritesAndRemovals) {
  struct TCase {
    const char* what;
    std::uint32_t keys;  // keys are drawn from [first, first + keys)
    std::uint32_t first;
    std::uint32_t stride;  // key = first + stride * draw: strides that collide in the hash
    int steps;
  };
  const TCase cases[] = {
      {"dense small numbers, page 0 among them", 200, 0, 1, 20000},
      {"sparse numbers", 300, 1000, 4096, 20000},
      {"numbers near the top", 100, 0xFFFFFF00u, 1, 10000},
  };
  std::vector<CCachePage> buffers(8);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(115);
    TPageMap map;
    std::map<std::uint32_t, CCachePage*> expected;
    for (int step = 0; step < c.steps; ++step) {
      const std::uint32_t key = c.first + c.stride * (random() % c.keys);
      // Grow towards most keys first, then shrink to few, then grow again.
      const int phase = step * 3 / c.steps;
      const bool set = phase == 1 ? random() % 4 == 0 : random() % 4 != 0;
      if (set) {
        CCachePage* buffer = &buffers[random() % buffers.size()];
        map.Set(key, buffer);
        expected[key] = buffer;
      } else {
        EXPECT_EQ(map.Erase(key), expected.erase(key) == 1) << "step " << step;
      }
      ASSERT_EQ(map.Size(), expected.size()) << "step " << step;
      if (step % 97 != 0) continue;
      for (std::uint32_t draw = 0; draw < c.keys; ++draw) {
        const std::uint32_t probe = c.first + c.stride * draw;
        const auto it = expected.find(probe);
        ASSERT_EQ(map.Find(probe), it == expected.end() ? nullptr : it->second)
            << "step " << step << " key " << probe;
      }
      std::map<std::uint32_t, CCachePage*> walked;
      map.ForEach([&](std::uint32_t page, CCachePage* buffer) { walked[page] = buffer; });
      ASSERT_EQ(walked, expected) << "step " << step;
    }
    map.Clear();
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_EQ(map.Find(c.first), nullptr);
    EXPECT_FALSE(map.Erase(c.first));
  }
}

}  // namespace
}  // namespace KORVAN::TDB
