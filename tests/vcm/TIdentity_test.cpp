#include "vcm/TIdentity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace KORVAN::VCM {
namespace {

std::string ToHex(const TIdentity& id) {
  std::string out;
  char pair[3];
  for (std::uint8_t b : id.GetBytes()) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

constexpr std::array<std::uint8_t, 8> kOneToEight = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(TIdentityTest, DefaultIsNullAndBytesRoundTrip) {
  const TIdentity none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(TIdentity::GetLength(), 20u);

  std::uint8_t bytes[20] = {};
  bytes[19] = 1;
  const TIdentity one(bytes);
  EXPECT_FALSE(one.IsNull());
  EXPECT_EQ(one.GetData()[19], 1);
  EXPECT_NE(one, none);
  EXPECT_EQ(one, TIdentity(one.GetData()));
}

// Golden digests: SHA-1 over the host name's UTF-16LE units followed by the random bytes.
TEST(TIdentityTest, MakeHashesHostNameAsUtf16LittleEndianThenRandomBytes) {
  struct Case {
    const char* name;
    std::string host;
    std::array<std::uint8_t, 8> random;
    const char* sha1;
  };
  const Case cases[] = {
      // "h\0o\0s\0t\0" + eight zero bytes
      {"ascii", "host", {}, "0fe7fed2ed58036a269759eb1cb34b24d6315f4e"},
      // e-acute is the unit 0x00E9: bytes E9 00
      {"latin", "build-h\xC3\xA9.example", kOneToEight, "9fc7579ab0bd4da125671aab1799e7f73fe0eb81"},
      // U+1F600 is the surrogate pair D83D DE00: bytes 3D D8 00 DE
      {"surrogate pair", "a\xF0\x9F\x98\x80", kOneToEight,
       "f93f8ade27b8c3a60d3828d2102df63841041e19"},
      // not UTF-8: each byte is one unit, 0xFF becomes FF 00
      {"invalid byte", "a\xFF", kOneToEight, "596b759191b9d1aaf2b432982453e5fb6d7bd79b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(TIdentity::Make(c.host, c.random)), c.sha1) << c.name;
  }
}

TEST(TIdentityTest, GenerateGivesDistinctNonNullIdentities) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const TIdentity id = TIdentity::Generate();
    EXPECT_FALSE(id.IsNull());
    seen.insert(ToHex(id));
  }
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace KORVAN::VCM
