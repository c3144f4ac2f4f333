/*
 * Compresses and inflates text through deliberately small buffers, then checks that both contexts
 * can be used again and that bad input is reported. The Deflate helper collects what the deflater
 * hands to its sink, and the Inflate helper feeds that result back until the inflater reports the
 * end.
 */
#include "streams/CDeflater.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/CInflater.h"
#include "streams/StreamExceptions.h"

namespace KORVAN::VFH {
namespace {

// Multiplying by 7919 scatters the row numbers (0, 919, 838, ...), and they repeat after 1000
// rows. The result is 15780 bytes, enough to need several pieces of 4096.
std::string Text() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i * 7919 % 1000) + ";";
  return text;
}

// Compresses in pieces of `piece` bytes through an output area of `area` bytes.
std::string Deflate(CDeflater& deflater, const std::string& text, std::size_t piece,
                    std::uint32_t area) {
  std::string out;
  VCM::CByteBuffer areaBuffer;
  const auto sink = [&out](const std::uint8_t* bytes, std::uint32_t count) {
    EXPECT_GT(count, 0u);
    out.append(reinterpret_cast<const char*>(bytes), count);
  };
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string part = text.substr(at, piece);
    deflater.Deflate(reinterpret_cast<const std::uint8_t*>(part.data()),
                     static_cast<std::uint32_t>(part.size()), false, areaBuffer, area, sink);
  }
  // This call brings no input and only ends the stream. Without it the inflater would never report
  // its end.
  deflater.Deflate(nullptr, 0, true, areaBuffer, area, sink);
  return out;
}

// Inflates with an output room of `room` bytes per run, feeding `chunk` bytes at a time.
std::string Inflate(CInflater& inflater, const std::string& packed, std::size_t chunk,
                    std::uint32_t room) {
  std::string out;
  std::string buffer(room, '\0');
  std::size_t at = 0;
  while (!inflater.IsAtEnd()) {
    // New input is given only once the last chunk is used up and no output can be waiting. With
    // little room, one chunk takes many runs to drain.
    if (!inflater.HasInput() && !inflater.MayHaveOutput()) {
      // Leaves the loop on input that stops early, instead of spinning forever.
      if (at >= packed.size()) break;
      const std::size_t n = std::min(chunk, packed.size() - at);
      inflater.SetInput(reinterpret_cast<const std::uint8_t*>(packed.data() + at),
                        static_cast<std::uint32_t>(n));
      at += n;
    }
    const std::uint32_t got =
        inflater.Inflate(reinterpret_cast<std::uint8_t*>(buffer.data()), room);
    out.append(buffer.data(), got);
  }
  return out;
}

TEST(DeflaterTest, SmallAreasAndPiecesRoundTrip) {
  const std::string text = Text();
  const struct {
    std::size_t piece;
    std::uint32_t area;
    std::size_t chunk;
    std::uint32_t room;
  } cases[] = {{4096, 256, 512, 4096}, {13, 16, 1, 7}, {text.size(), 8192, 100000, 1}};
  for (const auto& c : cases) {
    CDeflater deflater(3);
    const std::string packed = Deflate(deflater, text, c.piece, c.area);
    CInflater inflater;
    EXPECT_TRUE(Inflate(inflater, packed, c.chunk, c.room) == text) << c.piece << " " << c.area;
    EXPECT_TRUE(inflater.IsAtEnd());
  }
}

TEST(DeflaterTest, ResetContextsGiveTheSameStreamAgain) {
  const std::string text = Text();
  CDeflater deflater(1);
  const std::string first = Deflate(deflater, text, 4096, 300);
  deflater.Reset();
  EXPECT_EQ(Deflate(deflater, text, 4096, 300), first);
  deflater.End();
  EXPECT_FALSE(deflater.IsInitialised());
  // Used again after End: set up anew.
  EXPECT_EQ(Deflate(deflater, text, 4096, 300), first);

  CInflater inflater;
  EXPECT_TRUE(Inflate(inflater, first, 1000, 4096) == text);
  inflater.Reset();
  // Were the end mark still set, the helper's loop would not run at all and would return an empty
  // text.
  EXPECT_FALSE(inflater.IsAtEnd());
  EXPECT_TRUE(Inflate(inflater, first, 333, 999) == text);
}

TEST(DeflaterTest, GarbageIsAnInflateError) {
  CInflater inflater;
  const std::string garbage = "this is not zlib data";
  try {
    Inflate(inflater, garbage, 100, 100);
    ADD_FAILURE() << "no exception";
  } catch (const EInflateException& e) {
    // -3 is zlib's Z_DATA_ERROR. The first two bytes, "th", are 0x7468 = 29800, which is not a
    // multiple of 31 as a zlib header must be.
    EXPECT_EQ(e.GetCode(), -3);
  }
}

}  // namespace
}  // namespace KORVAN::VFH
