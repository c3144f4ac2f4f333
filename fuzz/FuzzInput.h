#pragma once
// The shape of a fuzz input, shared by the fuzz targets and the seed corpus generator, and the
// checks every target makes.
//
// A fuzz input is a small read program followed by the bytes the decoder reads:
//
//   OFFSET SIZE DESCRIPTION
//      0     1  bits 0-3: op count k (0-15); bits 4-7: flags, their meaning per target
//      1     k  ops, one per field read, each taken modulo the target's number of field kinds
//    1+k     …  the body: the bytes handed to the decoder
//
// An input shorter than its op count has no body and only the ops it holds. The ops repeat in
// passes over the body while a pass moves the read position, so a short program still walks a
// long body; kMaxPasses bounds the walk.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "vcm/Assert.h"
#include "vcm/EBaseException.h"

namespace KORVAN::Fuzz {

inline constexpr std::size_t kHeaderOffset = 0;
inline constexpr std::size_t kOpsOffset = 1;
inline constexpr std::uint8_t kOpCountMask = 0x0F;
inline constexpr std::uint8_t kFlagsShift = 4;
inline constexpr int kMaxPasses = 16;

struct Input {
  std::uint8_t flags = 0;  // bits 4-7 of the header byte, shifted down
  std::span<const std::uint8_t> ops;
  std::span<const std::uint8_t> body;
};

inline Input SplitInput(const std::uint8_t* data, std::size_t size) {
  Input input;
  if (size == 0) return input;
  const std::uint8_t header = data[kHeaderOffset];
  input.flags = static_cast<std::uint8_t>(header >> kFlagsShift);
  const std::size_t count = std::min<std::size_t>(header & kOpCountMask, size - kOpsOffset);
  input.ops = {data + kOpsOffset, count};
  input.body = {data + kOpsOffset + count, size - kOpsOffset - count};
  return input;
}

// The inverse of SplitInput, for the corpus generator.
inline std::vector<std::uint8_t> MakeInput(std::uint8_t flags, const std::vector<std::uint8_t>& ops,
                                           std::span<const std::uint8_t> body) {
  VCM_ASSERT(ops.size() <= kOpCountMask && flags < 16);
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>((flags << kFlagsShift) | ops.size()));
  out.insert(out.end(), ops.begin(), ops.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A finding: prints what was expected and stops the process, which libFuzzer reports as a crash
// together with the input.
#define FUZZ_CHECK(condition) VCM_ASSERT(condition)

// An exception a decoder raised: only the listed kinds are expected; anything else is a finding.
template <typename... Allowed>
void ExpectOneOf(const EBaseException& e) {
  if (((dynamic_cast<const Allowed*>(&e) != nullptr) || ...)) return;
  std::fprintf(stderr, "unexpected exception: %s\n", e.GetMessageText().c_str());
  VCM_BUG("a decoder raised an exception of an unexpected kind");
}

// Runs the ops in passes: each op is read(kind) with kind = op modulo kinds. A pass that leaves
// the position where it found it ends the walk. read catches and checks its own exceptions.
template <typename Read, typename Position>
void RunOps(std::span<const std::uint8_t> ops, std::uint8_t kinds, Read read, Position position) {
  if (ops.empty()) return;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const auto before = position();
    for (const std::uint8_t op : ops) read(static_cast<std::uint8_t>(op % kinds));
    if (position() == before) return;
  }
}

// Big-endian words of a field, for comparing a field with its re-encoding.
inline std::uint32_t LoadBigEndian(const std::uint8_t* p, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// The field kinds of the buffer targets, in op order.
enum class RecordKind : std::uint8_t {
  UInt32,
  UInt64,
  String1,
  String2,
  String4,
  PropertyList,
  FilePath,
  UInt32Array,
  Integration,
  Integrations,
  DateTime,
  Count
};
enum class MessageKind : std::uint8_t {
  Bool,
  UInt8,
  UInt16,
  UInt32,
  SHA1,
  String,
  PropertyList,
  FilePath,
  DirectoryData,
  UInt32Array,
  Integration,
  Integrations,
  CompressedBytes,
  DateTime,
  Count
};

// Flags of the targets (bits 4-7 of the header byte, shifted down).
inline constexpr std::uint8_t kMessageListing2Flag =
    1;  // directory data fields are CDirectoryData2
inline constexpr std::uint8_t kDirectoryListing2Flag = 1;  // the body is a CDirectoryData2 listing
inline constexpr std::uint8_t kPropertyCaseFlag = 1;       // text searches are case-sensitive
inline constexpr std::uint8_t kIntegrationEntryFlag = 1;   // one entry is read before the list

}  // namespace KORVAN::Fuzz
