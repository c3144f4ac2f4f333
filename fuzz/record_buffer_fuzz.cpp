// Fuzz target of the record buffer readers (vcm/CRecordBuffer.h and the date reader).
//
// Input: the read program of FuzzInput.h; each op reads one field of kind RecordKind (op modulo
// the number of kinds) from the body. The body is read twice, once copied into the buffer and
// once attached to it, and both runs must see the same fields and failures. Every field read
// whole is written again with the writers and must give back the bytes it was read from (a text
// holding a zero byte ends there, so it is compared up to it). Failures must be EDataCorruption
// or EBufferEncodingError and leave the read position inside the data.

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "vcm/CArray.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"
#include "vcm/TIntegration.h"
#include "vcm/Utf8.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VCM;

// Reads a text field; the re-encoding is exact unless the field holds a zero byte, which ends
// the text.
void ReadText(CRecordBuffer& record, RecordKind kind, CRecordBuffer& out, bool& exact) {
  const std::uint32_t from = record.GetReadPosition();
  std::string text;
  std::uint32_t prefix = 0;
  if (kind == RecordKind::String1) {
    text = record.ReadString1();
    prefix = RecordField::kString1PrefixSize;
    out.WriteString1(text);
  } else if (kind == RecordKind::String2) {
    text = record.ReadString2();
    prefix = RecordField::kString2PrefixSize;
    out.WriteString2(text);
  } else {
    text = record.ReadString4();
    prefix = RecordField::kString4PrefixSize;
    out.WriteString4(text);
  }
  FUZZ_CHECK(IsValidUtf8(text));
  const auto field = Slice(record.GetData(), from + prefix, record.GetReadPosition());
  const auto* zero = std::memchr(field.data(), 0, field.size());
  exact = zero == nullptr;
  const auto* bytes = reinterpret_cast<const char*>(field.data());
  const std::size_t kept =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : field.size();
  FUZZ_CHECK(text == std::string_view(bytes, kept));
}

// Reads one field, checks it and appends what happened to the trace.
void ReadField(CRecordBuffer& record, RecordKind kind, std::string& trace) {
  const std::uint32_t from = record.GetReadPosition();
  trace.push_back(static_cast<char>(kind));
  try {
    CRecordBuffer out;
    bool exact = true;
    switch (kind) {
      case RecordKind::UInt32: out.WriteUInt32(record.ReadUInt32()); break;
      case RecordKind::UInt64: out.WriteUInt64(record.ReadUInt64()); break;
      case RecordKind::String1:
      case RecordKind::String2:
      case RecordKind::String4: ReadText(record, kind, out, exact); break;
      case RecordKind::PropertyList: {
        CPropertyList list;
        record.ReadPropertyList(list);
        out.WritePropertyList(list);
        break;
      }
      case RecordKind::FilePath: {
        CFilePath path;
        record.ReadFilePath(path);
        const auto field = Slice(record.GetData(), from + RecordField::kFilePathPrefixSize,
                                 record.GetReadPosition());
        CheckPath(path, field);
        out.WriteFilePath(path);
        exact = path.GetLength() == field.size();
        break;
      }
      case RecordKind::UInt32Array: {
        CArray<std::uint32_t> values;
        values.Add(0xDEADBEEFu);  // an array is emptied before it is read into
        record.ReadUInt32Array(values);
        out.WriteUInt32(static_cast<std::uint32_t>(values.GetCount()));
        for (const std::uint32_t value : values) out.WriteUInt32(value);
        break;
      }
      case RecordKind::Integration: {
        TIntegration entry;
        record.ReadIntegration(entry);
        const auto bytes = EncodeIntegration(entry);
        out.Append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        break;
      }
      case RecordKind::Integrations: {
        CArray<TIntegration> list;
        record.ReadIntegrations(list);
        const auto bytes = EncodeIntegrations(list);
        out.Append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        CheckIntegrationMerge(list);
        break;
      }
      case RecordKind::DateTime:
        CheckDateRoundTrip(ReadDateTimeFromRecord(record));
        // Fields that form no date read as no date, so the bytes need not come back.
        exact = false;
        break;
      case RecordKind::Count: VCM_BUG("not a field kind");
    }
    const std::uint32_t to = record.GetReadPosition();
    FUZZ_CHECK(to > from && to <= record.GetLength());
    if (exact)
      FUZZ_CHECK(SameBytes({out.GetData(), out.GetLength()}, Slice(record.GetData(), from, to)));
    trace.append(reinterpret_cast<const char*>(record.GetData() + from), to - from);
  } catch (const EBaseException& e) {
    ExpectOneOf<EDataCorruption, EBufferEncodingError>(e);
    FUZZ_CHECK(record.GetReadPosition() >= from && record.GetReadPosition() <= record.GetLength());
    trace += "!" + e.GetMessageText();
  }
  trace += std::to_string(record.GetReadPosition()) + ";";
}

std::string ReadAll(const Input& input, bool attach) {
  const auto n = static_cast<std::uint32_t>(input.body.size());
  CRecordBuffer record;
  record.SetAttachMode(attach);
  record.SetData(input.body.data(), n);
  FUZZ_CHECK(record.GetLength() == n);
  if (attach && n > 0) FUZZ_CHECK(record.GetData() == input.body.data());
  std::string trace;
  RunOps(
      input.ops, static_cast<std::uint8_t>(RecordKind::Count),
      [&](std::uint8_t kind) { ReadField(record, static_cast<RecordKind>(kind), trace); },
      [&] { return record.GetReadPosition(); });
  // Readers never write: attached bytes stay where they are.
  if (attach && n > 0) FUZZ_CHECK(record.GetData() == input.body.data());
  return trace;
}

// Key order over the body: Compare is unsigned byte order with a prefix first, and a copy
// matches its source.
void CheckOrder(std::span<const std::uint8_t> body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  CRecordBuffer whole;
  whole.SetData(body.data(), n);
  const CRecordBuffer copy(whole);
  FUZZ_CHECK(copy.GetReadPosition() == 4);
  FUZZ_CHECK(copy.Matches(whole) && !copy.Differs(whole) && copy.Compare(whole) == 0);

  const std::uint32_t half = n / 2;
  CRecordBuffer front;
  CRecordBuffer back;
  front.SetData(body.data(), half);
  back.SetData(body.data() + half, n - half);
  const auto expected = std::lexicographical_compare_three_way(body.begin(), body.begin() + half,
                                                               body.begin() + half, body.end());
  const int order = expected < 0 ? -1 : (expected > 0 ? 1 : 0);
  FUZZ_CHECK(front.Compare(back) == order && back.Compare(front) == -order);
  FUZZ_CHECK(front.Matches(back) == (order == 0));
  FUZZ_CHECK(front.Compare(whole) == (half < n ? -1 : 0));
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  const std::string copied = ReadAll(input, false);
  const std::string attached = ReadAll(input, true);
  FUZZ_CHECK(copied == attached);
  CheckOrder(input.body);
  return 0;
}
