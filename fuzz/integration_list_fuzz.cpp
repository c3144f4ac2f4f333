// Fuzz target of the integration list readers of both buffers (ReadIntegration and
// ReadIntegrations of vcm/CRecordBuffer.h and vcm/CBuffer.h).
//
// Input: the layout of FuzzInput.h (no ops); the body is an integration list, and with flag 1 a
// single entry in front of it. The record and the message form of a list are the same bytes, so
// both readers must accept the same inputs, end at the same place and give the same entries,
// which encode back to the bytes read (the list read into is emptied first). A decoded list
// merged into an empty one must contain each of its entries.

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "vcm/CBuffer.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/Exceptions.h"
#include "vcm/TIntegration.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VCM;

struct Outcome {
  bool read = false;
  std::uint64_t end = 0;  // bytes of the body read
  std::vector<std::uint8_t> encoded;
  CArray<TIntegration> list;
};

template <typename Buffer, typename Corruption>
Outcome Read(Buffer& buffer, bool entryFirst, std::uint64_t start) {
  Outcome outcome;
  TIntegration marker;
  marker.Stream = 0xFFFFFFFFu;
  outcome.list.Add(marker);
  try {
    if (entryFirst) {
      TIntegration entry;
      buffer.ReadIntegration(entry);
      outcome.encoded = EncodeIntegration(entry);
    }
    buffer.ReadIntegrations(outcome.list);
    const auto bytes = EncodeIntegrations(outcome.list);
    outcome.encoded.insert(outcome.encoded.end(), bytes.begin(), bytes.end());
    outcome.read = true;
  } catch (const EBaseException& e) {
    ExpectOneOf<Corruption>(e);
  }
  outcome.end = static_cast<std::uint64_t>(buffer.GetReadPosition()) - start;
  return outcome;
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN::Fuzz;
  using namespace KORVAN::VCM;
  const Input input = SplitInput(data, size);
  const bool entryFirst = (input.flags & kIntegrationEntryFlag) != 0;
  const auto n = static_cast<std::uint32_t>(input.body.size());

  CRecordBuffer record;
  record.SetData(input.body.data(), n);
  const Outcome fromRecord = Read<CRecordBuffer, EDataCorruption>(record, entryFirst, 0);

  CBuffer message;
  std::uint8_t* storage = message.Allocate(MessageHeader::kSize + static_cast<std::int32_t>(n));
  if (n > 0) std::memcpy(storage + MessageHeader::kSize, input.body.data(), n);
  const Outcome fromMessage =
      Read<CBuffer, EBufferCorruption>(message, entryFirst, MessageHeader::kSize);

  FUZZ_CHECK(fromRecord.read == fromMessage.read);
  if (!fromRecord.read) return 0;
  FUZZ_CHECK(fromRecord.end == fromMessage.end && fromRecord.encoded == fromMessage.encoded);
  FUZZ_CHECK(SameBytes(fromRecord.encoded, Slice(input.body.data(), 0, fromRecord.end)));
  CheckIntegrationMerge(fromRecord.list);
  return 0;
}
