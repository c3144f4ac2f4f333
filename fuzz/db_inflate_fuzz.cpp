// Fuzz target of the inflate path of the database read stream (streams/CDBReadStream.h) over
// the in-memory binary peers (tests/support/CMemoryBinaryStore.h).
//
// Input: the layout of FuzzInput.h; the body is a revision's stored bytes, read back as a
// compressed revision (mode 0x0042); each op picks the size of one Read (the ops repeat). Flag
// 1: the reader stops at 500-byte pages, as the native reader does. Flag 2: the inflated bytes
// are read as UTF-8 text converted to UTF-16.
//
// What must hold for any stored bytes: the only failure is EInflateException (and, for text,
// the conversion exceptions); the stream reads the revision whole exactly when zlib finds one
// complete zlib stream that uses every stored byte, and then gives zlib's bytes, their SHA-1,
// and the same bytes again after Rewind.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "FuzzInput.h"
#include "StreamFuzz.h"
#include "streams/CDBReadStream.h"
#include "streams/StreamExceptions.h"
#include "support/CMemoryBinaryStore.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::Fuzz {
namespace {

using VDB::Test::CMemoryBinaryStore;

constexpr std::uint8_t kPagedFlag = 1;
constexpr std::uint8_t kTextFlag = 2;
constexpr CMemoryBinaryStore::Key kKey{1, 1, 1};
// Deflate expands at most about 1032 times; UTF-16 doubles UTF-8 at most.
constexpr std::size_t kBound = 2 * 1100 * 4096;

// zlib's own reading of the bytes: the inflated data when they are exactly one complete zlib
// stream, else none.
std::optional<std::string> InflateWhole(std::span<const std::uint8_t> stored) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  std::string out;
  int result = Z_OK;
  do {
    Bytef area[16384];
    stream.next_out = area;
    stream.avail_out = sizeof area;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(area), sizeof area - stream.avail_out);
  } while (result == Z_OK);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  const bool text = (input.flags & kTextFlag) != 0;
  CMemoryBinaryStore store({(input.flags & kPagedFlag) ? 500u : 0u, 0});
  store.Store(kKey, {input.body.begin(), input.body.end()});

  const std::optional<std::string> expected = InflateWhole(input.body);
  VFH::CDBReadStream stream;
  const VFH::StreamFlags mode = text ? VFH::StreamFlag::kTextMode | VFH::StreamFlag::kCompressed |
                                           VFH::StreamFlag::kDetectLineEnds
                                     : VFH::StreamFlag::kRawAccess | VFH::StreamFlag::kCompressed;
  FUZZ_CHECK(stream.Open(store.NewReadPeer(kKey), mode));
  stream.SetEncodings(VFH::kEncodingUtf8, text ? VFH::kEncodingUtf16LE : VFH::kEncodingUtf8);
  stream.SetHashOn(true);
  std::string read;
  try {
    read = ReadToEnd(stream, input.ops, 700, text ? 2 : 0, kBound);
  } catch (const EBaseException& e) {
    if (text) {
      // Text that detects as an encoding the line reader does not read (UTF-16 or UTF-32
      // big-endian) is refused by its encoding pair.
      ExpectOneOf<VFH::EInflateException, VFH::EConversionException, VFH::EEncodingException>(e);
    } else {
      ExpectOneOf<VFH::EInflateException>(e);
    }
    // Corrupt data never reads as a whole revision; bad text may sit in a good one.
    if (dynamic_cast<const VFH::EInflateException*>(&e)) FUZZ_CHECK(!expected);
    return 0;
  }
  FUZZ_CHECK(expected.has_value());
  if (!text) {
    FUZZ_CHECK(read == *expected);
    stream.Close();
    VCM::CSHA1Hash hash;
    hash.Reset();
    hash.Update(reinterpret_cast<const std::uint8_t*>(read.data()), read.size());
    FUZZ_CHECK(stream.FinishHash() == hash.Finish());
    FUZZ_CHECK(stream.Open(store.NewReadPeer(kKey), mode));
  }
  stream.Rewind();
  FUZZ_CHECK(ReadToEnd(stream, {}, 700, text ? 2 : 0, kBound) == read);
  FUZZ_CHECK(store.GetCounters().largestReadRequest <= VFH::CDBReadStream::kPeerChunk);
  return 0;
}
