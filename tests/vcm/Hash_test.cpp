/*
 * Checks the SHA-1 and SHA-256 accumulators against known digests and pins down their life cycle.
 * Both algorithms share one table of inputs, fed through FeedInPieces, and each digest is compared
 * as lowercase hex made by ToHex. The other tests fix what happens without a Reset, what Update
 * does after Finish, and, for SHA-1, how Reset reopens or empties a hash.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vcm/CSHA1Hash.h"
#include "vcm/CSHA256Hash.h"

namespace KORVAN::VCM {
namespace {

template <typename Digest>
std::string ToHex(const Digest& digest) {
  std::string out;
  // Two hex digits and the NUL that snprintf appends.
  char pair[3];
  for (std::uint8_t b : digest) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// The pointer leads into the string's own buffer. A temporary made from a literal lives until the
// end of the full expression, so it is valid for the Update call it is passed to but must not be
// stored.
const std::uint8_t* BytePointer(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Feeds the text in uneven pieces (1, 3, 64, 100, ... bytes) so block boundaries fall inside
// and across pieces.
template <typename Hash>
void FeedInPieces(Hash& hash, const std::string& text) {
  static const std::size_t kPieces[] = {1, 3, 64, 100, 4093};
  std::size_t at = 0;
  // Empty text never enters the loop, so the "empty" vector reaches Finish without a single
  // Update.
  for (std::size_t i = 0; at < text.size(); ++i) {
    // The last piece is cut to what is left: "abc" goes in as 1 and 2 bytes, the 56-byte text as
    // 1, 3 and 52.
    const std::size_t n = std::min(kPieces[i % 5], text.size() - at);
    hash.Update(BytePointer(text) + at, n);
    at += n;
  }
}

struct Vector {
  const char* name;
  std::string input;
  const char* sha1;
  const char* sha256;
};

const Vector kVectors[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(HashTest, Sha1StandardVectors) {
  for (const auto& v : kVectors) {
    CSHA1Hash hash;
    ASSERT_TRUE(hash.Reset());
    FeedInPieces(hash, v.input);
    EXPECT_EQ(ToHex(hash.Finish()), v.sha1) << v.name;
    EXPECT_TRUE(hash.IsFinished());
  }
}

TEST(HashTest, Sha256StandardVectors) {
  for (const auto& v : kVectors) {
    // Each vector needs an object of its own, because data given to a finished hash is ignored.
    CSHA256Hash hash;
    FeedInPieces(hash, v.input);
    EXPECT_EQ(ToHex(hash.Finish()), v.sha256) << v.name;
  }
}

TEST(HashTest, Sha1OfAFreshAccumulatorIsTheDigestOfEmptyInput) {
  CSHA1Hash hash;
  EXPECT_EQ(ToHex(hash.Finish()), kVectors[0].sha1);
}

TEST(HashTest, Sha1DataWithoutResetStartsTheHash) {
  CSHA1Hash hash;
  hash.Update(BytePointer("abc"), 3);
  EXPECT_EQ(ToHex(hash.Finish()), kVectors[1].sha1);
}

TEST(HashTest, Sha1FinishedDigestHoldsUntilReset) {
  CSHA1Hash hash;
  hash.Update(BytePointer("abc"), 3);
  const auto first = hash.Finish();
  hash.Update(BytePointer("more"), 4);  // ignored: the accumulator is finished
  EXPECT_EQ(hash.Finish(), first);

  ASSERT_TRUE(hash.Reset());
  EXPECT_FALSE(hash.IsFinished());
  // The digest of empty input shows that nothing of "abc" survived the Reset.
  EXPECT_EQ(ToHex(hash.Finish()), kVectors[0].sha1);
}

TEST(HashTest, Sha1ResetDropsDataOfAnOpenHash) {
  CSHA1Hash hash;
  hash.Update(BytePointer("discarded"), 9);
  ASSERT_TRUE(hash.Reset());
  hash.Update(BytePointer("abc"), 3);
  EXPECT_EQ(ToHex(hash.Finish()), kVectors[1].sha1);
}

TEST(HashTest, Sha256DigestIsComputedOnce) {
  CSHA256Hash hash;
  EXPECT_FALSE(hash.IsFinished());
  hash.Update(BytePointer("abc"), 3);
  const auto first = hash.Finish();
  hash.Update(BytePointer("more"), 4);  // ignored: the digest is fixed
  EXPECT_EQ(hash.Finish(), first);
  EXPECT_EQ(ToHex(first), kVectors[1].sha256);
}

}  // namespace
}  // namespace KORVAN::VCM
