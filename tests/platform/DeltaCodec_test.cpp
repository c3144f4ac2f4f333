#include "platform/DeltaCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace KORVAN::Platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Owns a block the kit handed out.
struct Block {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  ~Block() { zd_free(data); }
  Bytes ToBytes() const { return Bytes(data, data + length); }
};

Bytes MakeDelta(const Bytes& reference, const Bytes& target) {
  Block delta;
  const int rc = zd_compress1(reference.data(), reference.size(), target.data(), target.size(),
                              &delta.data, &delta.length);
  EXPECT_EQ(rc, kDeltaOk);
  return delta.ToBytes();
}

// Applies a delta; the result code, and the text on success.
int Apply(const Bytes& reference, const Bytes& delta, Bytes* text) {
  Block target;
  const int rc = zd_uncompress1(reference.data(), reference.size(), &target.data, &target.length,
                                delta.data(), delta.size());
  if (rc == kDeltaOk) {
    EXPECT_NE(target.data, nullptr);
    *text = target.ToBytes();
  } else {
    EXPECT_EQ(target.data, nullptr);
    EXPECT_EQ(target.length, 0u);
  }
  return rc;
}

struct RoundTripCase {
  const char* name;
  Bytes reference;
  Bytes target;
};

TEST(DeltaCodecTest, DeltasRebuildTheirTargetExactly) {
  const Bytes text = FromText("line one\nline two\nline three\n");
  const Bytes random = RandomBytes(50000, 1);
  Bytes edited = random;
  edited[25000] ^= 0xFF;
  edited.insert(edited.begin() + 100, {1, 2, 3});
  const RoundTripCase cases[] = {
      {"both empty", {}, {}},
      {"empty reference", {}, text},
      {"empty target", text, {}},
      {"same text", text, text},
      {"one line changed", text, FromText("line one\nline 2\nline three\n")},
      {"unrelated binary", RandomBytes(3000, 2), RandomBytes(5000, 3)},
      {"small edits in binary", random, edited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes delta = MakeDelta(c.reference, c.target);
    Bytes rebuilt;
    ASSERT_EQ(Apply(c.reference, delta, &rebuilt), kDeltaOk);
    EXPECT_EQ(rebuilt, c.target);
  }
}

// A thread keeps its compression context from one delta to the next: each delta is still byte
// for byte the one a fresh context makes, whatever the thread compressed before it (a larger
// window, a text that matched the reference, texts of other sizes).
TEST(DeltaCodecTest, ADeltaDoesNotDependOnTheDeltasMadeBeforeIt) {
  const Bytes text = FromText("line one\nline two\nline three\n");
  const Bytes big = RandomBytes(3 << 20, 11);
  Bytes bigEdited = big;
  bigEdited[1 << 20] ^= 0x5A;
  const std::vector<std::pair<Bytes, Bytes>> pairs = {
      {text, FromText("line one\nline 2\nline three\n")},
      {big, bigEdited},
      {{}, text},
      {RandomBytes(3000, 12), RandomBytes(5000, 13)},
      {text, text},
      {{}, {}},
  };
  // Each alone on a new thread, whose first delta takes a new context.
  std::vector<Bytes> fresh(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::thread([&, i] { fresh[i] = MakeDelta(pairs[i].first, pairs[i].second); }).join();
  }
  // All on this thread, forwards and backwards.
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t n = 0; n < pairs.size(); ++n) {
      const std::size_t i = round == 0 ? n : pairs.size() - 1 - n;
      SCOPED_TRACE(i);
      EXPECT_EQ(MakeDelta(pairs[i].first, pairs[i].second), fresh[i]);
    }
  }
}

// The target is the reference's two halves swapped: only a window spanning reference and target
// lets the second half find its match 2 MB back. Random bytes do not compress on their own.
TEST(DeltaCodecTest, MatchesReachBackAcrossTheWholeReference) {
  const std::size_t half = 1 << 20;
  const Bytes first = RandomBytes(half, 4);
  const Bytes second = RandomBytes(half, 5);
  const Bytes reference = Concat(first, second);
  const Bytes target = Concat(second, first);
  const Bytes delta = MakeDelta(reference, target);
  EXPECT_LT(delta.size(), target.size() / 100);
  Bytes rebuilt;
  ASSERT_EQ(Apply(reference, delta, &rebuilt), kDeltaOk);
  EXPECT_EQ(rebuilt, target);
}

TEST(DeltaCodecTest, AnotherReferenceOfTheSameLengthIsRejected) {
  const Bytes reference = RandomBytes(20000, 6);
  Bytes target = reference;
  target[10] = 'x';
  const Bytes delta = MakeDelta(reference, target);
  Bytes rebuilt;
  EXPECT_EQ(Apply(RandomBytes(20000, 7), delta, &rebuilt), kDeltaDataError);
  EXPECT_EQ(Apply({}, delta, &rebuilt), kDeltaDataError);
}

// Every truncation and every single-bit flip of a delta either gives an error code or the
// exact target (a flip in an unused header bit may be harmless); it never faults.
TEST(DeltaCodecTest, DamagedDeltasGiveAnErrorCodeNotAWrongText) {
  const Bytes reference = FromText("alpha beta gamma delta epsilon zeta eta theta iota kappa\n");
  const Bytes target = FromText("alpha beta GAMMA delta epsilon zeta eta theta iota lambda mu\n");
  const Bytes delta = MakeDelta(reference, target);

  for (std::size_t n = 0; n < delta.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(delta.begin(), delta.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes rebuilt;
    EXPECT_EQ(Apply(reference, cut, &rebuilt), kDeltaDataError);
  }
  Bytes longer = delta;
  longer.push_back(0);
  Bytes rebuilt;
  EXPECT_EQ(Apply(reference, longer, &rebuilt), kDeltaDataError);

  std::size_t rejected = 0;
  for (std::size_t bit = 0; bit < delta.size() * 8; ++bit) {
    Bytes flipped = delta;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Bytes text;
    const int rc = Apply(reference, flipped, &text);
    if (rc == kDeltaOk) {
      EXPECT_EQ(text, target) << "bit " << bit;
    } else {
      EXPECT_TRUE(rc == kDeltaDataError || rc == kDeltaLimitError) << rc;
      ++rejected;
    }
  }
  EXPECT_GT(rejected, delta.size() * 8 * 9 / 10);
}

TEST(DeltaCodecTest, ForeignFramesAndGarbageAreRejected) {
  const Bytes garbage = RandomBytes(200, 8);
  // A plain zstd frame as another writer makes it, with a content size and no checksum: not a
  // delta of this kit (a damaged size field must never size the output). Bytes: magic, header
  // byte 0x20 (single segment, one-byte content size), size 5, a raw last block "hello".
  const Bytes sized = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x05, 0x29, 0x00, 0x00,
                       'h',  'e',  'l',  'l',  'o'};
  const Bytes empty;
  for (const Bytes* delta : {&garbage, &sized, &empty}) {
    Bytes text;
    EXPECT_EQ(Apply({}, *delta, &text), kDeltaDataError);
  }
}

// A reverse chain rebuilt the way revision reads do it: each text from the one after it, into
// two buffers that take turns, a failed delta in between. Every text comes out exact, the
// failure leaves nothing behind for the next call, and a buffer that is large enough keeps its
// block.
TEST(DeltaCodecTest, ChainsRebuildIntoReusedBuffers) {
  std::vector<Bytes> texts = {RandomBytes(300000, 9)};
  for (std::uint32_t i = 1; i < 6; ++i) {
    Bytes older = texts.back();
    older[i * 1000] ^= 0x5A;
    older.resize(older.size() - 997 * i);
    texts.push_back(older);
  }
  CHeapBuffer newer;
  std::memcpy(newer.Reserve(texts[0].size()), texts[0].data(), texts[0].size());
  newer.SetLength(texts[0].size());
  CHeapBuffer text;
  const std::uint8_t* block = nullptr;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes delta = MakeDelta(texts[i - 1], texts[i]);
    Bytes damaged = delta;
    damaged[damaged.size() / 2] ^= 0x10;
    EXPECT_EQ(zd_uncompress_into(newer.GetData(), newer.GetLength(), text, damaged.data(),
                                 damaged.size()),
              kDeltaDataError);
    EXPECT_EQ(text.GetLength(), 0u);
    ASSERT_EQ(
        zd_uncompress_into(newer.GetData(), newer.GetLength(), text, delta.data(), delta.size()),
        kDeltaOk);
    EXPECT_EQ(Bytes(text.GetData(), text.GetData() + text.GetLength()), texts[i]);
    // From the third text on, both buffers held a longer text before.
    if (i >= 3) {
      EXPECT_EQ(text.GetData(), block);
    }
    block = newer.GetData();
    newer.Swap(text);
  }
}

TEST(DeltaCodecTest, MissingPointersAreParameterErrors) {
  std::uint8_t* out = nullptr;
  std::size_t length = 0;
  const std::uint8_t byte = 0;
  EXPECT_EQ(zd_compress1(nullptr, 1, &byte, 1, &out, &length), kDeltaParameterError);
  EXPECT_EQ(zd_compress1(&byte, 1, nullptr, 1, &out, &length), kDeltaParameterError);
  EXPECT_EQ(zd_compress1(&byte, 1, &byte, 1, nullptr, &length), kDeltaParameterError);
  EXPECT_EQ(zd_uncompress1(nullptr, 1, &out, &length, &byte, 1), kDeltaParameterError);
  EXPECT_EQ(zd_uncompress1(&byte, 1, &out, nullptr, &byte, 1), kDeltaParameterError);
  EXPECT_EQ(zd_uncompress1(&byte, 1, &out, &length, nullptr, 1), kDeltaParameterError);
  EXPECT_EQ(out, nullptr);
  zd_free(nullptr);
}

}  // namespace
}  // namespace KORVAN::Platform
