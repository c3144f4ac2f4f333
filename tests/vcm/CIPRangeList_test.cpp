#include "vcm/CIPRangeList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vcm/CTrace.h"

namespace KORVAN::VCM {
namespace {

using Range = std::pair<std::uint32_t, std::uint32_t>;  // network, mask

std::vector<Range> RangesOf(const CIPRangeList& list) {
  std::vector<Range> out;
  for (std::int32_t i = 0; i < list.GetCount(); ++i) {
    out.emplace_back(list.GetNetwork(i), list.GetMask(i));
  }
  return out;
}

struct ParseCase {
  const char* text;
  bool ok;
  std::vector<Range> ranges;  // what the list holds afterwards
};

TEST(CIPRangeListTest, ParseTable) {
  const ParseCase cases[] = {
      {"192.168.1.0/24", true, {{0xC0A80100, 0xFFFFFF00}}},
      {"10.0.0.0/8; 192.168.0.0/16", true, {{0x0A000000, 0xFF000000}, {0xC0A80000, 0xFFFF0000}}},
      {"192.0.0.0/8;10.1.0.0/16", true, {{0xC0000000, 0xFF000000}, {0x0A010000, 0xFFFF0000}}},
      // any run of punctuation and white space separates entries
      {" ,;\t1.2.3.4/32 ./ 5.6.7.8/30,",
       true,
       {{0x01020304, 0xFFFFFFFF}, {0x05060708, 0xFFFFFFFC}}},
      {"", true, {}},
      {" ; ", true, {}},
      {"0.0.0.0/0", true, {{0, 0}}},
      {"255.255.255.255/32", true, {{0xFFFFFFFF, 0xFFFFFFFF}}},
      {"001.02.3.0/08", true, {{0x01020300, 0xFF000000}}},
      // blanks around entries and on either side of the slash
      {"10.0.0.0/8, 192.168.1.0 /24", true, {{0x0A000000, 0xFF000000}, {0xC0A80100, 0xFFFFFF00}}},
      {" 192.168.1.0 / 24 ", true, {{0xC0A80100, 0xFFFFFF00}}},
      {"192.168.1.0\t/\t24", true, {{0xC0A80100, 0xFFFFFF00}}},
      // a network with bits outside its prefix is kept as written (it matches nothing)
      {"10.1.2.3/8", true, {{0x0A010203, 0xFF000000}}},
      {"10.1.2.3/0", true, {{0x0A010203, 0}}},
      // an address without a prefix is kept as an entry that matches nothing
      {"10.0.0.0", true, {{0xFFFFFFFF, 0}}},
      {"0.0.0.0", true, {{0xFFFFFFFF, 0}}},
      {"10.0.0.0;11.0.0.0/8", true, {{0xFFFFFFFF, 0}, {0x0B000000, 0xFF000000}}},
      {"10.1.1.1 10.2.0.0/16", true, {{0xFFFFFFFF, 0}, {0x0A020000, 0xFFFF0000}}},
      // malformed entries: earlier ranges stay
      {"1234.0.0.0/8", false, {}},
      {"10.0.0.0/8;1.2.3.1234/8", false, {{0x0A000000, 0xFF000000}}},
      {"300.0.0.0/8", false, {}},
      {"10.0.0.0/8;1.2.256.0/24", false, {{0x0A000000, 0xFF000000}}},
      {"10.0.0.0/33", false, {}},
      {"10.0.0.0/100", false, {}},
      // a slash without digits is not read as /0, which would match every address
      {"10.0.0.0/", false, {}},
      {"0.0.0.0/", false, {}},
      {"0.0.0.0/ ;1.0.0.0/8", false, {}},
      {"10.1.1.1x/8", false, {}},
      {"10.1.1.1x", false, {}},
      {"10.0.0.0/8;300.1.1.1", false, {{0x0A000000, 0xFF000000}}},
      {"10.0.0/8", false, {}},
      {"10..0.0/8", false, {}},
      {"a.b.c.d/8", false, {}},
      {"10.0.0.0/8x", false, {{0x0A000000, 0xFF000000}}},
  };
  for (const auto& c : cases) {
    CIPRangeList list;
    EXPECT_EQ(list.Parse(c.text), c.ok) << c.text;
    EXPECT_EQ(RangesOf(list), c.ranges) << c.text;
  }
}

TEST(CIPRangeListTest, ParseReplacesEarlierRanges) {
  CIPRangeList list;
  ASSERT_TRUE(list.Parse("10.0.0.0/8;11.0.0.0/8"));
  ASSERT_TRUE(list.Parse("12.0.0.0/8"));
  EXPECT_EQ(RangesOf(list), (std::vector<Range>{{0x0C000000, 0xFF000000}}));
}

struct ContainsCase {
  const char* text;
  CIPRangeList::Address address;
  bool defaultValue;
  bool contained;
};

TEST(CIPRangeListTest, ContainsTable) {
  const ContainsCase cases[] = {
      {"192.168.1.0/24", {192, 168, 1, 77}, false, true},
      {"192.168.1.0/24", {192, 168, 2, 1}, true, false},
      {"10.0.0.0/8; 192.168.0.0/16", {10, 5, 6, 7}, false, true},
      {"10.0.0.0/8; 192.168.0.0/16", {192, 168, 9, 9}, false, true},
      {"10.0.0.0/8; 192.168.0.0/16", {11, 0, 0, 1}, true, false},
      // an empty list answers the caller's default
      {"", {1, 2, 3, 4}, false, false},
      {"", {1, 2, 3, 4}, true, true},
      // a /0 entry matches every address, in a deny list (default false) as in an allow list
      {"0.0.0.0/0", {8, 8, 8, 8}, true, true},
      {"0.0.0.0/0", {8, 8, 8, 8}, false, true},
      {"0.0.0.0/0", {0, 0, 0, 0}, false, true},
      // a host address given with a shorter prefix matches nothing: reading it as its whole
      // range would widen a stored list
      {"192.168.1.5/24", {192, 168, 1, 200}, false, false},
      {"192.168.1.5/24", {192, 168, 1, 5}, true, false},
      {"1.2.3.4/32", {1, 2, 3, 4}, false, true},
      {"1.2.3.4/32", {1, 2, 3, 5}, false, false},
      {"128.0.0.0/1", {200, 0, 0, 1}, false, true},
      {"128.0.0.0/1", {127, 255, 255, 255}, false, false},
      // entries without a prefix and networks with bits outside their prefix match nothing,
      // and a list of only such entries does not answer the caller's default
      {"10.1.1.1", {10, 1, 1, 1}, true, false},
      {"0.0.0.0", {0, 0, 0, 0}, true, false},
      {"0.0.0.0", {8, 8, 8, 8}, false, false},
      {"10.1.2.3/8", {10, 1, 2, 3}, false, false},
      {"10.1.2.3/8", {10, 0, 0, 1}, true, false},
      {"10.1.2.3/0", {10, 1, 2, 3}, true, false},
      {"10.1.2.3/0", {8, 8, 8, 8}, false, false},
  };
  for (const auto& c : cases) {
    CIPRangeList list;
    ASSERT_TRUE(list.Parse(c.text)) << c.text;
    EXPECT_EQ(list.Contains(c.address, c.defaultValue), c.contained)
        << c.text << " " << int(c.address[0]) << "." << int(c.address[1]) << "."
        << int(c.address[2]) << "." << int(c.address[3]) << " default " << c.defaultValue;
  }
}

// What the listener sees: a stored policy text with odd entries still parses, its good entries
// are enforced (the deny list asked with default false, the allow list with default true), the
// odd ones match nobody, and each odd entry is named on the server trace.
TEST(CIPRangeListTest, StoredListWithOddEntriesStillEnforcesItsGoodEntries) {
  std::vector<std::string> trace;
  CTrace::ResetForTesting();
  CTrace::SetDebugOutput([&trace](std::string_view line) { trace.emplace_back(line); });
  CTrace::SetTraceMask(traceSERVER);

  const char* stored = "10.0.0.0/8, 192.168.1.0 /24;10.1.1.1; 172.16.5.5/12";
  CIPRangeList deny;
  CIPRangeList allow;
  const bool denyParsed = deny.Parse(stored);
  const bool allowParsed = allow.Parse(stored);
  CTrace::ResetForTesting();
  ASSERT_TRUE(denyParsed);
  ASSERT_TRUE(allowParsed);

  const struct {
    CIPRangeList::Address address;
    bool listed;
  } cases[] = {
      {{10, 5, 6, 7}, true},     {{192, 168, 1, 9}, true}, {{10, 1, 1, 1}, true},
      {{192, 168, 2, 1}, false}, {{172, 16, 5, 5}, false}, {{172, 16, 0, 1}, false},
      {{8, 8, 8, 8}, false},     {{0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deny.Contains(c.address, false), c.listed) << int(c.address[0]);
    EXPECT_EQ(allow.Contains(c.address, true), c.listed) << int(c.address[0]);
  }
  const std::string withoutPrefix =
      "traceSERVER: IP range entry '10.1.1.1' has no prefix length; it matches no address\n";
  const std::string notAligned =
      "traceSERVER: IP range entry '172.16.5.5/12' has address bits outside its prefix; it "
      "matches no address\n";
  EXPECT_EQ(trace,
            (std::vector<std::string>{withoutPrefix, notAligned, withoutPrefix, notAligned}));
}

}  // namespace
}  // namespace KORVAN::VCM
