#include "streams/CBase64Decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KORVAN::VFH {
namespace {

std::string Decoded(const CBase64Decoder& decoder) {
  return std::string(reinterpret_cast<const char*>(decoder.GetData()), decoder.GetLength());
}

std::string DecodeChunks(const std::vector<std::string>& chunks) {
  CBase64Decoder decoder;
  for (const auto& chunk : chunks)
    EXPECT_GE(decoder.Decode(chunk.data(), static_cast<std::uint32_t>(chunk.size())), 0);
  return Decoded(decoder);
}

TEST(Base64DecoderTest, DecodeTable) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {"one group", {"TWFu"}, "Man"},
      {"two chunks", {"TW", "Fu"}, "Man"},
      {"line feed between chunks", {"TW", "\n", "Fu"}, "Man"},
      {"line feed inside", {"TW\nFu"}, "Man"},
      {"one byte", {"QQ=="}, "A"},
      {"two bytes", {"QUI="}, "AB"},
      {"padding split from its group", {"QU", "I="}, "AB"},
      {"outside the alphabet skipped", {"T W\r\n-F*u!"}, "Man"},
      {"full stop counts as zero", {"...."}, std::string(3, '\0')},
      {"all digits", {"+/+/"}, "\xFB\xFF\xBF"},
      {"nothing after padding", {"QQ==TWFu"}, "A"},
      {"empty chunk", {""}, ""},
      {"incomplete group waits", {"TWF"}, ""},
      {"long text", {"SGVsbG8sIHdvcmxkIQ=="}, "Hello, world!"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeChunks(c.chunks), c.expected) << c.name;
}

TEST(Base64DecoderTest, ResultsCountWhatWasNotDecoded) {
  CBase64Decoder decoder;
  EXPECT_EQ(decoder.Decode(nullptr, 4), -1);
  EXPECT_EQ(decoder.GetLength(), 0u);
  EXPECT_EQ(decoder.Decode("TWF", 3), 3);  // three digits wait
  EXPECT_EQ(decoder.Decode("u", 1), 0);
  EXPECT_EQ(decoder.Decode("QQ==xyz", 7), 4);  // the second '=' and "xyz" are not decoded
  EXPECT_EQ(Decoded(decoder), "ManA");
}

TEST(Base64DecoderTest, ResetDropsOutputAndPendingDigits) {
  CBase64Decoder decoder;
  decoder.Decode("TWFuTW", 6);
  decoder.Reset();
  EXPECT_EQ(decoder.GetLength(), 0u);
  decoder.Decode("Fu", 2);  // "TW" is gone, so "Fu" alone waits
  EXPECT_EQ(decoder.GetLength(), 0u);
  decoder.Decode("QQ", 2);
  EXPECT_EQ(Decoded(decoder), std::string("\x16\xE4\x10", 3));
}

// The next chunk of the same text goes on where the last stopped: only the output is dropped.
TEST(Base64DecoderTest, DiscardOutputKeepsPendingDigits) {
  CBase64Decoder decoder;
  decoder.Decode("TWFuTW", 6);
  decoder.DiscardOutput();
  EXPECT_EQ(decoder.GetLength(), 0u);
  decoder.Decode("Fu", 2);  // completes "TWFu"
  EXPECT_EQ(Decoded(decoder), "Man");
}

TEST(Base64DecoderTest, NeverReadsPastTheGivenLength) {
  // The length cuts the text; what lies beyond is not looked at.
  const char text[] = "TWFuTWFu";
  CBase64Decoder decoder;
  EXPECT_EQ(decoder.Decode(text, 5), 1);
  EXPECT_EQ(Decoded(decoder), "Man");
}

}  // namespace
}  // namespace KORVAN::VFH
