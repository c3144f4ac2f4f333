/*
 * Covers what is particular to reading from a memory block: empty input, ownership of the block,
 * and Rewind. Rewind must put back everything that depends on the position, namely the source
 * encoding, the byte count and the keyword scanner, so that a second pass delivers the same text
 * as the first. The running hash is the exception and goes on across passes.
 */
#include "streams/CMemReadStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "StreamTestSupport.h"
#include "streams/StreamFlags.h"

namespace KORVAN::VFH {
namespace {

using TestSupport::MemStream;
using TestSupport::ReadAll;
using TestSupport::Sha1;
using TestSupport::Utf16;

TEST(MemReadStreamTest, ZeroLengthDeliversNothing) {
  // A null block is accepted together with length 0. Reading gives 0 in raw and in text mode, and
  // reaching the end does not close the stream.
  CMemReadStream empty(std::unique_ptr<std::uint8_t[]>(), 0);
  char c;
  EXPECT_EQ(empty.Read(&c, 1), 0u);
  empty.SetMode(0x0001);
  empty.SetEncodings(kEncodingUtf8, kEncodingUtf16LE);
  EXPECT_EQ(empty.Read(&c, 1), 0u);
  EXPECT_TRUE(empty.IsOpen());
}

TEST(MemReadStreamTest, RewindDeliversEverythingAgain) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "ab\r\n";  // several 1024-byte blocks
  const StreamFlags modes[] = {0x0000, 0x0005, 0x0001};
  for (const StreamFlags mode : modes) {
    auto stream = MemStream(text, mode, kEncodingUtf8, kEncodingUtf16LE);
    // The passes use different buffer sizes, so a result that depended on where a call ends would
    // show up as a difference. 2800 stored bytes need three blocks.
    const std::string first = ReadAll(*stream, 100);
    EXPECT_FALSE(first.empty());
    stream->Rewind();
    EXPECT_EQ(ReadAll(*stream, 999), first) << mode;
    // The count belongs to the current pass: 2800 after the second one, not 5600.
    EXPECT_EQ(stream->GetSourceBytes(), text.size());
  }
}

TEST(MemReadStreamTest, RewindDecidesTheSourceEncodingAgain) {
  // The first pass takes UTF-16LE from the mark and strips it; the second pass must do the
  // same instead of reading the mark through as text of the encoding the first pass found.
  const std::string text = Utf16(u"\uFEFFa\u00E9b");
  // The mark outranks a source set by the caller, so UTF-8 and detection must give the same text.
  for (const int source : {kEncodingUtf8, kEncodingDetect}) {
    auto stream = MemStream(text, 0x0001, source, kEncodingUtf16LE);
    const std::string first = ReadAll(*stream, 3);
    EXPECT_EQ(first, Utf16(u"a\u00E9b")) << source;
    stream->Rewind();
    EXPECT_EQ(ReadAll(*stream, 2), first) << source;
    // What the mark revealed is kept apart from the setting, which is what Rewind can go back to.
    EXPECT_EQ(stream->GetConfiguredSourceEncoding(), source);
  }
}

TEST(MemReadStreamTest, HeapBlockIsOwnedAndRead) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(5));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "hello", 5);
  // The stream takes over the malloc block, so the test does not free it.
  CMemReadStream stream(CMemReadStream::HeapBlock(block), 5);
  stream.SetHashOn(true);
  EXPECT_EQ(ReadAll(stream), "hello");
  stream.Close();
  EXPECT_EQ(stream.FinishHash(), Sha1("hello"));
  // Memory has no file time: the value passed in comes back untouched.
  wxDateTime time(static_cast<time_t>(77));
  stream.GetModificationTime(time);
  EXPECT_EQ(time.GetTicks(), 77);
}

TEST(MemReadStreamTest, HashContinuesAcrossRewind) {
  auto stream = MemStream("abc", 0x0000, kEncodingUtf8, kEncodingUtf8);
  stream->SetHashOn(true);
  ReadAll(*stream);
  stream->Rewind();
  ReadAll(*stream);
  // The digest covers both passes; Rewind does not start it again.
  EXPECT_EQ(stream->FinishHash(), Sha1("abcabc"));
}

TEST(MemReadStreamTest, RewindRestartsTheKeywordScanner) {
  auto stream = MemStream("$NoKeywords:$ $Revision: 5 $", 0x0101, kEncodingUtf8, kEncodingUtf8);
  EXPECT_EQ(ReadAll(*stream), "$NoKeywords:$ $Revision: 5 $");
  stream->Rewind();
  EXPECT_EQ(ReadAll(*stream), "$NoKeywords:$ $Revision: 5 $");
  auto other = MemStream("$Revision: 5 $ x", 0x0101, kEncodingUtf8, kEncodingUtf16LE);
  // Eight bytes hold four UTF-16 units, which stops the read in the middle of the keyword.
  std::string half(8, '\0');
  ASSERT_EQ(other->Read(half.data(), 8), 8u);  // "$Rev" delivered, the rest of the keyword pending
  other->Rewind();
  // Pending characters of the first pass must be dropped, or they would appear in front of the
  // text.
  EXPECT_EQ(ReadAll(*other), Utf16(u"$Revision:$ x"));
}

}  // namespace
}  // namespace KORVAN::VFH
