/*
 * Converts records to stored bytes and back, and builds and compares index keys. VisitField maps a
 * run-time type code to the record's member and passes a tag carrying that type as a constant, so
 * each `if constexpr` chain compiles only the branch that fits the member. Stored data carries no
 * type marks, so PackField and UnpackField must agree on every width and on the field order.
 * AppendKeyField produces the bytes both for BuildKey and for KeyFieldsMatch, which keeps lookups
 * and the check on found records consistent.
 */
#include "vdb_native/NativeRecordLayout.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "vcm/DateTime.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::VDB {

namespace {

// Depends on a template parameter so that the static_assert using it fires only when its branch is
// instantiated; a plain false could be rejected even if no type ever reached it.
template <typename>
[[maybe_unused]] inline constexpr bool kNoMember = false;

// The n bytes at the read position, which then moves past them; EDataCorruption when fewer
// remain.
const std::uint8_t* TakeBytes(VCM::CRecordBuffer& data, std::uint32_t n) {
  // The position moves only after the check, so a failed read leaves it in place. At position 10
  // of a 12-byte buffer, asking for 4 bytes compares 14 with 12 and throws. The returned pointer
  // refers to the buffer's own memory and must be used before the buffer changes.
  const std::uint32_t position = data.GetReadPosition();
  if (static_cast<std::uint64_t>(position) + n > data.GetLength()) throw VCM::EDataCorruption();
  data.SetReadPosition(position + n);
  return data.GetData() + position;
}

// The cast keeps 32 bits, so `size` must be at most 4.
std::uint32_t TakeUInt(VCM::CRecordBuffer& data, std::uint32_t size) {
  return static_cast<std::uint32_t>(VCM::LoadBE(TakeBytes(data, size), size));
}

// The values 7 and 9 take 12 bytes: the count 2, then the two numbers. An empty array still writes
// its four-byte count.
void WriteUInt32List(VCM::CRecordBuffer& out, const CArray<std::uint32_t>& values) {
  out.WriteUInt32(static_cast<std::uint32_t>(values.GetCount()));
  for (const std::uint32_t value : values) out.WriteUInt32(value);
}

void PackField(FieldType type, const TRecordBase& record, std::int32_t field,
               VCM::CRecordBuffer& out) {
  VisitField(record, field, type, [&](auto tag, const auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (kType == FieldType::Bool || kType == FieldType::UInt8) {
      out.WriteUInt8(static_cast<std::uint8_t>(member));
    } else if constexpr (kType == FieldType::UInt16) {
      out.WriteUInt16(member);
    } else if constexpr (kType == FieldType::UInt32) {
      out.WriteUInt32(member);
    } else if constexpr (kType == FieldType::String1) {
      out.WriteString1(member);
    } else if constexpr (kType == FieldType::String2) {
      out.WriteString2(member);
    } else if constexpr (kType == FieldType::String4) {
      out.WriteString4(member);
    } else if constexpr (kType == FieldType::UInt32Array) {
      WriteUInt32List(out, member);
    } else if constexpr (kType == FieldType::Binary) {
      out.WriteByteBuffer(member);
    } else if constexpr (kType == FieldType::SHA1) {
      out.WriteSHA1(member);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      // The listing serialises pending changes when asked for its bytes; its value is unchanged.
      out.WriteDirectoryData(const_cast<Member&>(member));
    } else if constexpr (kType == FieldType::Timestamp) {
      VCM::WriteDateTimeToRecord(member, out);
    } else if constexpr (kType == FieldType::FilePath) {
      out.WriteFilePath(member);
    } else if constexpr (kType == FieldType::Properties) {
      out.WritePropertyList(member);
    } else if constexpr (kType == FieldType::Identity) {
      // Written without a length, while UnpackField takes exactly kSha1Size bytes; an identity of
      // another length would shift every field after it.
      out.Append(member.GetData(), static_cast<std::uint32_t>(member.GetLength()));
    } else if constexpr (kType == FieldType::Integrations) {
      // Entries vary in size, so the counts are what lets a reader find the next one. One entry
      // with two revisions takes 4 + 12 + 4 + 8 = 28 bytes.
      out.WriteUInt32(static_cast<std::uint32_t>(member.GetCount()));
      for (const VCM::TIntegration& entry : member) {
        out.WriteUInt32(entry.Stream);
        out.WriteUInt32(entry.File);
        out.WriteUInt32(entry.BaseRevision);
        WriteUInt32List(out, entry.Revisions);
      }
    } else {
      static_assert(kNoMember<decltype(tag)>, "every field type with a member is packed");
    }
  });
}

void UnpackField(FieldType type, VCM::CRecordBuffer& data, TRecordBase& record,
                 std::int32_t field) {
  VisitField(record, field, type, [&](auto tag, auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    if constexpr (kType == FieldType::Bool) {
      // Any nonzero byte reads as true, though packing a flag writes only 0 or 1.
      member = TakeUInt(data, 1) != 0;
    } else if constexpr (kType == FieldType::UInt8) {
      member = static_cast<std::uint8_t>(TakeUInt(data, 1));
    } else if constexpr (kType == FieldType::UInt16) {
      member = static_cast<std::uint16_t>(TakeUInt(data, 2));
    } else if constexpr (kType == FieldType::UInt32) {
      member = data.ReadUInt32();
    } else if constexpr (kType == FieldType::String1) {
      data.ReadString1(member);
    } else if constexpr (kType == FieldType::String2) {
      data.ReadString2(member);
    } else if constexpr (kType == FieldType::String4) {
      data.ReadString4(member);
    } else if constexpr (kType == FieldType::UInt32Array) {
      data.ReadUInt32Array(member);
    } else if constexpr (kType == FieldType::Binary) {
      // The prefix is read first and moves the position to the bytes themselves. A count larger
      // than what remains throws in TakeBytes before the member is touched.
      const std::uint32_t n = TakeUInt(data, VCM::RecordField::kByteBufferPrefixSize);
      member.SetData(TakeBytes(data, n), n);
    } else if constexpr (kType == FieldType::SHA1) {
      std::memcpy(member.data(), TakeBytes(data, VCM::RecordField::kSha1Size),
                  VCM::RecordField::kSha1Size);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      const std::uint32_t n = TakeUInt(data, VCM::RecordField::kDirectoryDataPrefixSize);
      member.SetData(TakeBytes(data, n), n);
    } else if constexpr (kType == FieldType::Timestamp) {
      member = VCM::ReadDateTimeFromRecord(data);
    } else if constexpr (kType == FieldType::FilePath) {
      data.ReadFilePath(member);
    } else if constexpr (kType == FieldType::Properties) {
      data.ReadPropertyList(member);
    } else if constexpr (kType == FieldType::Identity) {
      member = VCM::TIdentity(TakeBytes(data, VCM::RecordField::kSha1Size));
    } else if constexpr (kType == FieldType::Integrations) {
      data.ReadIntegrations(member);
    } else {
      static_assert(kNoMember<decltype(tag)>, "every field type with a member is unpacked");
    }
  });
}

// Appends the key bytes of one field. False when `emptyStops` and the value is the field's
// empty value.
bool AppendKeyField(const TFieldEntry& entry, const TRecordBase& record, std::int32_t field,
                    bool emptyStops, VCM::CRecordBuffer& key) {
  // Set by the visit below. SHA-1 values, identities and types without a branch leave it false and
  // so never stop a key. Unlike packing, this chain has no final static_assert: a type without a
  // branch is accepted and adds no bytes.
  bool empty = false;
  VisitField(record, field, entry.Type, [&](auto tag, const auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    if constexpr (kType == FieldType::Bool || kType == FieldType::UInt8) {
      empty = !member;
      if (!(emptyStops && empty)) key.WriteUInt8(static_cast<std::uint8_t>(member));
    } else if constexpr (kType == FieldType::UInt16) {
      empty = member == 0;
      if (!(emptyStops && empty)) key.WriteUInt16(member);
    } else if constexpr (kType == FieldType::UInt32) {
      empty = member == 0;
      if (!(emptyStops && empty)) key.WriteUInt32(member);
    } else if constexpr (kType == FieldType::String1) {
      // Only short texts are key fields; the other text types are not part of keys.
      empty = member.empty();
      // Leaves only the lambda; the function's last line then turns `empty` into the false result.
      if (emptyStops && empty) return;
      // Folding applies to stored and lookup keys alike, so "Main" and "MAIN" meet at the same key
      // while the record data keeps its own spelling.
      if ((entry.Options & kFieldOptionLowerCaseKey) != 0) {
        key.WriteKeyString(VCM::FoldCaseText(member));
      } else {
        key.WriteKeyString(member);
      }
    } else if constexpr (kType == FieldType::Binary) {
      empty = member.GetLength() == 0;
      // The length prefix comes first in the comparison, so shorter buffers sort before longer
      // ones whatever they hold: the single byte FF precedes the two bytes 00 00.
      if (!(emptyStops && empty)) key.WriteByteBuffer(member);
    } else if constexpr (kType == FieldType::SHA1) {
      key.WriteSHA1(member);
    } else if constexpr (kType == FieldType::Identity) {
      key.Append(member.GetData(), static_cast<std::uint32_t>(member.GetLength()));
    } else if constexpr (kType == FieldType::Timestamp) {
      empty = VCM::IsNullDateTime(member);
      if (!(emptyStops && empty)) VCM::WriteDateTimeToRecord(member, key);
    }
  });
  return !(emptyStops && empty);
}

}  // namespace

void PackRecord(const TFieldEntry* fields, const TRecordBase& record, VCM::CRecordBuffer& data) {
  data.Allocate(0);
  data.SetReadPosition(0);
  // The loop counter is also the field number given to VisitField, so the list's order is the
  // stored order. Inserting, removing or moving an entry makes existing rows unreadable under the
  // new list unless they are rewritten.
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    PackField(fields[field].Type, record, field, data);
  }
}

void UnpackRecord(const TFieldEntry* fields, VCM::CRecordBuffer& data, TRecordBase& record) {
  // Starting from 0 lets the same buffer be unpacked again. Bytes left after the last field are
  // not reported.
  data.SetReadPosition(0);
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    UnpackField(fields[field].Type, data, record, field);
  }
}

bool BuildKey(const TFieldEntry* fields, const TIndexEntry& index, bool primary,
              const TRecordBase& record, std::int32_t fieldCount, VCM::CRecordBuffer& key) {
  key.Allocate(0);
  key.SetReadPosition(0);
  // kAllKeyFields is merely larger than a real field count: with three key fields, min(999, 3)
  // gives 3. A count of 0 yields an empty key and true.
  const std::int32_t n = std::min<std::int32_t>(fieldCount, index.FieldCount);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t field = index.Fields[i];
    // Every record needs a primary entry, so the option counts only for the other indexes. A
    // 32-bit field holding 0 writes four zero bytes into a primary key, but under the option it
    // makes any other index return false.
    const bool emptyStops = !primary && (fields[field].Options & kFieldOptionNoEmptyKeys) != 0;
    if (!AppendKeyField(fields[field], record, field, emptyStops, key)) return false;
  }
  // The cut comes after all fields are appended, so it may fall inside a field: a 130-byte key
  // loses its last three bytes. The copy is there because SetData would otherwise be given a
  // pointer into the very buffer it rewrites.
  if (key.GetLength() > kMaxKeyLength) {
    const VCM::CRecordBuffer whole = key;
    key.SetData(whole.GetData(), kMaxKeyLength);
  }
  return true;
}

bool KeyFieldsMatch(const TFieldEntry* fields, const TIndexEntry& index,
                    const TRecordBase& stored, const TRecordBase& requested,
                    std::int32_t fieldCount) {
  const std::int32_t n = std::min<std::int32_t>(fieldCount, index.FieldCount);
  VCM::CRecordBuffer left;
  VCM::CRecordBuffer right;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t field = index.Fields[i];
    // Clearing both buffers for each field keeps the field borders in the comparison. For ("ab",
    // "c") against ("a", "bc") the joined keys are equal, but here the first round compares "ab"
    // with "a" and returns false.
    left.Allocate(0);
    right.Allocate(0);
    // With `emptyStops` false an empty value is written like any other, so two empty fields match
    // and the return value can be ignored.
    AppendKeyField(fields[field], stored, field, false, left);
    AppendKeyField(fields[field], requested, field, false, right);
    if (left.Differs(right)) return false;
  }
  return true;
}

}  // namespace KORVAN::VDB
