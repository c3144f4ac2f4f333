/*
 * Turns pieces of revision data into stored fragments and back. On the way in, Encode hashes the
 * piece, compresses it into the thread's shared buffer and keeps the shorter form. On the way out,
 * Decode refuses unknown types, restores the bytes into the caller's buffer and compares their
 * hash last.
 */
#include "vdb/RevisionFragments.h"

#include <snappy.h>

#include "vcm/TextUtils.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"

namespace KORVAN::VDB::RevisionFragments {

namespace {

// The snappy form of a piece lives only until its piece is stored, so one buffer per thread
// serves every writer of the thread instead of a 128 KB block made and freed per writer.
VCM::CByteBuffer& CompressionBuffer() {
  thread_local VCM::CByteBuffer buffer;
  return buffer;
}

[[noreturn]] void Fail(const std::string& table, const char* message) {
  throw EDatabaseError(table, message);
}

}  // namespace

THash Sha256(std::span<const std::uint8_t> bytes) {
  VCM::CSHA256Hash digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.Finish();
}

std::span<const std::uint8_t> Compress(std::span<const std::uint8_t> bytes) {
  // snappy is given a real address even for no bytes.
  static constexpr char kNothing = 0;
  const char* input = bytes.empty() ? &kNothing : reinterpret_cast<const char*>(bytes.data());
  VCM::CByteBuffer& buffer = CompressionBuffer();
  // RawCompress does not check the room it has, so the buffer is sized for snappy's worst case;
  // the real length comes back in `length`.
  auto* output = reinterpret_cast<char*>(buffer.Resize(
      static_cast<std::uint32_t>(snappy::MaxCompressedLength(bytes.size())), false));
  std::size_t length = 0;
  snappy::RawCompress(input, bytes.size(), output, &length);
  return {buffer.GetData(), length};
}

TEncodedPiece Encode(std::span<const std::uint8_t> piece) {
  TEncodedPiece encoded{Sha256(piece), kStoredPlain, piece};
  const std::span<const std::uint8_t> snappyForm = Compress(piece);
  // A tie stays plain: 100 bytes that compress to 100 keep type 0, and Stored still points at the
  // caller's bytes, which must outlive the result.
  if (snappyForm.size() < piece.size()) {
    encoded.Type = kStoredSnappy;
    encoded.Stored = snappyForm;
  }
  return encoded;
}

void Uncompress(const std::string& table, std::span<const std::uint8_t> stored,
                VCM::CByteBuffer& into) {
  static constexpr char kNothing = 0;
  const char* compressed =
      stored.empty() ? &kNothing : reinterpret_cast<const char*>(stored.data());
  std::size_t decodedLength = 0;
  // The length is bounded before `into` is resized, so a damaged header cannot ask for a huge
  // block: 262143 passes, 262144 fails.
  if (!snappy::GetUncompressedLength(compressed, stored.size(), &decodedLength) ||
      decodedLength >= kMaxDecodedLength)
    Fail(table, Messages::kDecompressionError);
  // For an empty result the body is still checked, against a dummy byte, before `into` is emptied.
  char none = 0;
  char* out =
      decodedLength == 0
          ? &none
          : reinterpret_cast<char*>(into.Resize(static_cast<std::uint32_t>(decodedLength), false));
  if (!snappy::RawUncompress(compressed, stored.size(), out))
    Fail(table, Messages::kDecompressionError);
  if (decodedLength == 0) into.SetLength(0);
}

void CheckType(const std::string& table, std::int32_t type) {
  if (type == kStoredPlain || type == kStoredSnappy) return;
  std::string message;
  throw EDatabaseError(table, VCM::Printf(message, Messages::kUnknownCompressType, table));
}

void Decode(const std::string& table, std::int32_t type, std::span<const std::uint8_t> stored,
            const THash& hash, VCM::CByteBuffer& into) {
  CheckType(table, type);
  if (type == kStoredSnappy) {
    Uncompress(table, stored, into);
  } else {
    into.SetData(stored.data(), static_cast<std::uint32_t>(stored.size()));
  }
  // The hash is of the decoded bytes, so it holds for either form; on a mismatch `into` already
  // contains the bad bytes.
  if (Sha256({into.GetData(), into.GetLength()}) != hash)
    Fail(table, Messages::kFragmentHashMismatch);
}

}  // namespace KORVAN::VDB::RevisionFragments
