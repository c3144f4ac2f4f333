// Fuzz target of the directory listings (vcm/CDirectoryData.h, vcm/CDirectoryData2.h).
//
// Input: the layout of FuzzInput.h; the body is a listing's serialised bytes, the ops are the
// bytes of a probe name, and flag 1 reads the body as CDirectoryData2 instead of CDirectoryData.
// The listing is walked with GetFirst/GetNext and compared with an independent decoding; every
// name and the probe are looked up with Find; the probe is added and the re-serialised bytes
// must read back as the old entries plus the new one, in name order (see FuzzChecks.h).

#include <cstdint>
#include <string_view>

#include "FuzzChecks.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  const std::string_view probe(reinterpret_cast<const char*>(input.ops.data()), input.ops.size());
  CheckDirectoryData(input.body, probe, (input.flags & kDirectoryListing2Flag) != 0);
  return 0;
}
