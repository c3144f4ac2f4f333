#pragma once
// The values the submit's per-item operations store: file revision Options bits, change item
// types and properties, and the lock flags of review items. They are stored data, read by the
// revision reader, the exporter and every client. Also the holder of the delta kit's blocks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/DeltaCodec.h"

namespace KORVAN::VSO::SubmitItem {

// File revision Options bits.
inline constexpr std::uint32_t kRevFullText = 0x2;      // full text in the "revision" store
inline constexpr std::uint32_t kRevReverseDelta = 0x4;  // reverse delta in "revdelta"
inline constexpr std::uint32_t kRevForwardDelta = 0x8;  // forward delta in "fwddelta"
inline constexpr std::uint32_t kRevByReference = 0x10;  // content of the first integration's
// Set by GetRevisionStoreOptions when the "revision" store keeps shared fragments.
inline constexpr std::uint32_t kRevSharedFragments = 0x100;

// Change item types (Type of "citems" and of review items).
inline constexpr std::uint16_t kFileAdded = 0;
inline constexpr std::uint16_t kFileEdited = 1;
inline constexpr std::uint16_t kFolderAdded = 2;
inline constexpr std::uint16_t kFileDeleted = 3;
inline constexpr std::uint16_t kFolderDeleted = 4;

// Change item properties (u32): the base revision and the revision the item made.
inline constexpr std::uint16_t kPropBaseRevision = 1;
inline constexpr std::uint16_t kPropNewRevision = 2;

// Lock flags of every review item.
inline constexpr std::uint32_t kReviewLockFlags = 24;

// Numbers in event texts.
inline std::string Decimal(std::uint32_t n) { return std::to_string(n); }

// A block the delta kit handed out, released with it.
struct TKitBlock {
  std::uint8_t* Bytes = nullptr;
  std::size_t Length = 0;
  TKitBlock() = default;
  TKitBlock(const TKitBlock&) = delete;
  TKitBlock& operator=(const TKitBlock&) = delete;
  ~TKitBlock() { Platform::zd_free(Bytes); }
};

}  // namespace KORVAN::VSO::SubmitItem
