// Fuzz target of the message buffer readers (vcm/CBuffer.h and the date reader).
//
// Input: the read program of FuzzInput.h; each op reads one field of kind MessageKind (op modulo
// the number of kinds). The body is a whole received message, header included, and is read
// through a copy that shares the original's storage, which must not change. Every field read
// whole is written again with the writers and must give back its bytes (a text holding a zero
// byte ends there; a compressed byte field must compress and read back to the same bytes).
// Directory data fields go through the full listing check, as CDirectoryData2 with flag 1.
// Failures must be EBufferCorruption or EBufferEncodingError and leave the read position inside
// the message.

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"
#include "vcm/TIntegration.h"
#include "vcm/Utf8.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VCM;

// The probe name the listing check looks up and adds.
constexpr std::string_view kListingProbe = "Probe";

// The field bytes after a prefix: [from + prefix, read position).
std::span<const std::uint8_t> Field(const CBuffer& message, std::int32_t from,
                                    std::int32_t prefix) {
  return Slice(message.GetData(), static_cast<std::uint64_t>(from + prefix),
               static_cast<std::uint64_t>(message.GetReadPosition()));
}

std::span<const std::uint8_t> Fields(const CBuffer& message) {
  return Slice(message.GetData(), MessageHeader::kSize,
               static_cast<std::uint64_t>(message.GetLength()));
}

// A byte field: stored bytes as they are, or a snappy stream whose content must survive a
// compress and read back. Returns whether the re-encoding in out is exact.
bool ReadByteField(CBuffer& message, CBuffer& out) {
  const std::int32_t from = message.GetReadPosition();
  CByteBuffer bytes;
  const std::uint32_t stored = message.ReadCompressedBytes(bytes);
  const std::uint32_t word =
      LoadBigEndian(message.GetData() + from, MessageField::kByteFieldWordSize);
  FUZZ_CHECK(stored == (word & MessageField::kMaxStoredBytes));
  FUZZ_CHECK(message.GetReadPosition() - from ==
             MessageField::kByteFieldWordSize + static_cast<std::int32_t>(stored));
  if ((word & MessageField::kCompressedFlag) == 0) {
    FUZZ_CHECK(bytes.GetLength() == stored);
    out.WriteCompressedBytes(bytes, false);
    return true;
  }
  FUZZ_CHECK(bytes.GetLength() <= MessageField::kMaxUncompressedBytes);
  CBuffer again;
  try {
    again.WriteCompressedBytes(bytes, true);
  } catch (const EBufferSizeError&) {
    return false;  // its snappy form is larger than the one received: nothing to compare
  }
  CByteBuffer back;
  again.ReadCompressedBytes(back);
  FUZZ_CHECK(back.IsEqual(bytes));
  return false;
}

void ReadField(CBuffer& message, MessageKind kind, bool listing2) {
  const std::int32_t from = message.GetReadPosition();
  try {
    CBuffer out;
    bool exact = true;
    switch (kind) {
      case MessageKind::Bool: {
        const bool value = message.ReadBool();
        const std::uint8_t byte = message.GetData()[from];
        FUZZ_CHECK(value == (byte != 0));
        out.WriteBool(value);
        exact = byte <= 1;
        break;
      }
      case MessageKind::UInt8: out.WriteUInt8(message.ReadUInt8()); break;
      case MessageKind::UInt16: out.WriteUInt16(message.ReadUInt16()); break;
      case MessageKind::UInt32: out.WriteUInt32(message.ReadUInt32()); break;
      case MessageKind::SHA1: out.WriteSHA1(message.ReadSHA1()); break;
      case MessageKind::String: {
        const std::string text = message.ReadString();
        FUZZ_CHECK(IsValidUtf8(text));
        out.WriteString(text);
        const auto field = Field(message, from, MessageField::kTextPrefixSize);
        const auto* zero = std::memchr(field.data(), 0, field.size());
        exact = zero == nullptr;
        FUZZ_CHECK(text.size() == (zero ? static_cast<std::size_t>(
                                              static_cast<const std::uint8_t*>(zero) - field.data())
                                        : field.size()));
        FUZZ_CHECK(std::memcmp(text.data(), field.data(), text.size()) == 0);
        break;
      }
      case MessageKind::PropertyList: {
        CPropertyList list;
        message.ReadPropertyList(list);
        out.WritePropertyList(list);
        break;
      }
      case MessageKind::FilePath: {
        CFilePath path;
        message.ReadFilePath(path);
        const auto field = Field(message, from, MessageField::kFilePathPrefixSize);
        CheckPath(path, field);
        out.WriteFilePath(path);
        exact = path.GetLength() == field.size();
        break;
      }
      case MessageKind::DirectoryData: {
        if (listing2) {
          CDirectoryData2 listing;
          message.ReadDirectoryData(listing);
          out.WriteDirectoryData(listing);
        } else {
          CDirectoryData listing;
          message.ReadDirectoryData(listing);
          out.WriteDirectoryData(listing);
        }
        CheckDirectoryData(Field(message, from, MessageField::kDirectoryDataPrefixSize),
                           kListingProbe, listing2);
        break;
      }
      case MessageKind::UInt32Array: {
        CArray<std::uint32_t> values;
        values.Add(0xDEADBEEFu);  // an array is emptied before it is read into
        message.ReadUInt32Array(values);
        out.WriteUInt32Array(values);
        break;
      }
      case MessageKind::Integration: {
        TIntegration entry;
        message.ReadIntegration(entry);
        const auto bytes = EncodeIntegration(entry);
        FUZZ_CHECK(SameBytes(bytes, Field(message, from, 0)));
        exact = false;  // compared just now; messages have no single-entry writer
        break;
      }
      case MessageKind::Integrations: {
        CArray<TIntegration> list;
        message.ReadIntegrations(list);
        out.WriteIntegrations(list);
        CheckIntegrationMerge(list);
        break;
      }
      case MessageKind::CompressedBytes: exact = ReadByteField(message, out); break;
      case MessageKind::DateTime:
        CheckDateRoundTrip(ReadDateTimeFromBuffer(message));
        // Fields that form no date read as no date, so the bytes need not come back.
        exact = false;
        break;
      case MessageKind::Count: VCM_BUG("not a field kind");
    }
    const std::int32_t to = message.GetReadPosition();
    FUZZ_CHECK(to > from && to <= message.GetLength());
    if (exact) FUZZ_CHECK(SameBytes(Fields(out), Field(message, from, 0)));
  } catch (const EBaseException& e) {
    ExpectOneOf<EBufferCorruption, EBufferEncodingError>(e);
    const std::int32_t at = message.GetReadPosition();
    FUZZ_CHECK(at >= from && (at <= message.GetLength() || at == from));
  }
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN::Fuzz;
  using namespace KORVAN::VCM;
  const Input input = SplitInput(data, size);
  const auto n = static_cast<std::int32_t>(input.body.size());
  CBuffer received;
  std::uint8_t* storage = received.Allocate(n);
  if (n > 0) std::memcpy(storage, input.body.data(), input.body.size());
  FUZZ_CHECK(received.GetLength() == n && received.GetReadPosition() == MessageHeader::kSize);

  CBuffer message(received);
  const bool listing2 = (input.flags & kMessageListing2Flag) != 0;
  RunOps(
      input.ops, static_cast<std::uint8_t>(MessageKind::Count),
      [&](std::uint8_t kind) { ReadField(message, static_cast<MessageKind>(kind), listing2); },
      [&] { return message.GetReadPosition(); });
  // Reading takes no private copy and writes nothing.
  FUZZ_CHECK(
      received.GetLength() == n &&
      (n == 0 || std::memcmp(received.GetData(), input.body.data(), input.body.size()) == 0));
  if (n > CBuffer::kInlineSize) FUZZ_CHECK(message.GetData() == received.GetData());
  return 0;
}
