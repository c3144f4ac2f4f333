#pragma once
// RevisionFragments: how the SQL back ends turn a piece of revision data into a stored fragment
// and back, shared by the SQLite and the ODBC fragment peers.
//
// A revision's data is cut into pieces of at most kPieceSize bytes. Each piece is addressed by
// the SHA-256 of its bytes and stored once per table, in one of two forms:
//
//   type  stored bytes
//     0   the piece as it is
//     1   the raw snappy form of the piece (no framing); used only when strictly shorter than
//         the piece. Its uncompressed length must be below kMaxDecodedLength.
//
// Any other type is refused on reading. Decoding always checks the SHA-256 of the decoded bytes
// against the fragment's hash before any byte is handed on.

#include <cstdint>
#include <span>
#include <string>

#include "vcm/CByteBuffer.h"
#include "vcm/CSHA256Hash.h"

namespace KORVAN::VDB::RevisionFragments {

inline constexpr std::uint32_t kPieceSize = 65536;
inline constexpr std::int32_t kStoredPlain = 0;
inline constexpr std::int32_t kStoredSnappy = 1;
// A snappy fragment must decode to fewer bytes than this.
inline constexpr std::uint32_t kMaxDecodedLength = 0x40000;

using THash = VCM::CSHA256Hash::Digest;

// A piece ready to be stored: its hash, its stored type and bytes.
struct TEncodedPiece {
  THash Hash;
  std::int32_t Type;
  // The piece itself (type 0) or its snappy form in the calling thread's compression buffer
  // (type 1), valid until the thread's next Compress or Encode.
  std::span<const std::uint8_t> Stored;
};

THash Sha256(std::span<const std::uint8_t> bytes);
// The raw snappy form of `bytes` in the calling thread's compression buffer: one buffer serves
// every writer of the thread, valid until the thread's next Compress or Encode.
std::span<const std::uint8_t> Compress(std::span<const std::uint8_t> bytes);
TEncodedPiece Encode(std::span<const std::uint8_t> piece);

// The snappy bytes uncompressed into `into`. Throws EDatabaseError for `table`,
// "Decompression Error", for a length that cannot be read, one of kMaxDecodedLength or more,
// or a damaged body.
void Uncompress(const std::string& table, std::span<const std::uint8_t> stored,
                VCM::CByteBuffer& into);
// Stored bytes of `type` decoded into `into` and checked against `hash`. Throws EDatabaseError
// for `table`: "Unknown compress type for fragment in table '<table>'", "Decompression Error",
// "Data fragment hash mismatch".
void Decode(const std::string& table, std::int32_t type, std::span<const std::uint8_t> stored,
            const THash& hash, VCM::CByteBuffer& into);
// Throws "Unknown compress type ..." unless `type` is 0 or 1.
void CheckType(const std::string& table, std::int32_t type);

}  // namespace KORVAN::VDB::RevisionFragments
