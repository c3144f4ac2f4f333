// Fuzz target of the delta kit's decoder (platform/DeltaCodec.h), fed damaged deltas.
//
// Input: the layout of FuzzInput.h (no ops, no flags); the body is
//
//   OFFSET SIZE DESCRIPTION
//      0     2  reference length r, big-endian (cut to what the body holds)
//      2     r  reference
//    2+r     …  delta
//
// Whatever the bytes, applying the delta gives success or a data or limit error, never a fault;
// a failure hands out no block. A text the decoder accepts, and the delta bytes themselves taken
// as a target, must both survive a delta made against the same reference.

#include <algorithm>
#include <cstdint>
#include <span>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "platform/DeltaCodec.h"

namespace KORVAN::Fuzz {
namespace {

using namespace Platform;

inline constexpr std::size_t kReferenceLengthSize = 2;

// Makes the delta of `target` against `reference` and applies it again: the same bytes come back.
void CheckRoundTrip(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> target) {
  std::uint8_t* delta = nullptr;
  std::size_t deltaLength = 0;
  FUZZ_CHECK(zd_compress1(reference.data(), reference.size(), target.data(), target.size(), &delta,
                          &deltaLength) == kDeltaOk);
  std::uint8_t* rebuilt = nullptr;
  std::size_t rebuiltLength = 0;
  FUZZ_CHECK(zd_uncompress1(reference.data(), reference.size(), &rebuilt, &rebuiltLength, delta,
                            deltaLength) == kDeltaOk);
  FUZZ_CHECK(SameBytes({rebuilt, rebuiltLength}, target));
  zd_free(rebuilt);
  zd_free(delta);
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN::Fuzz;
  using namespace KORVAN::Platform;
  const Input input = SplitInput(data, size);
  std::span<const std::uint8_t> body = input.body;
  std::size_t referenceLength = 0;
  if (body.size() >= kReferenceLengthSize) {
    referenceLength = LoadBigEndian(body.data(), kReferenceLengthSize);
    body = body.subspan(kReferenceLengthSize);
  }
  referenceLength = std::min(referenceLength, body.size());
  const std::span<const std::uint8_t> reference = body.first(referenceLength);
  const std::span<const std::uint8_t> delta = body.subspan(referenceLength);

  std::uint8_t* target = nullptr;
  std::size_t targetLength = 0;
  const int rc = zd_uncompress1(reference.data(), reference.size(), &target, &targetLength,
                                delta.data(), delta.size());
  if (rc == kDeltaOk) {
    FUZZ_CHECK(target != nullptr);
    CheckRoundTrip(reference, {target, targetLength});
  } else {
    FUZZ_CHECK(rc == kDeltaDataError || rc == kDeltaLimitError);
    FUZZ_CHECK(target == nullptr && targetLength == 0);
  }
  zd_free(target);
  CheckRoundTrip(reference, delta);
  return 0;
}
