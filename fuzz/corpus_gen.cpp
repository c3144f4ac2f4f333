// Writes the seed corpora of the fuzz targets with the real writers, so that every field kind
// and listing form starts out covered:
//
//   korvan_fuzz_corpus <folder>    (normally fuzz/corpus; one sub-folder per target)
//
// Each seed is a read program and a body in the layout of FuzzInput.h. A few seeds are made by
// hand where no writer produces the bytes (invalid UTF-8, lying counts, truncation).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/DeltaCodec.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/TIntegration.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VCM;
using Bytes = std::vector<std::uint8_t>;

// Root of the corpus tree. main sets it once, before the first generator runs, and Seed reads it
// for each file it writes.
std::filesystem::path g_root;

// Writes one seed as the file <g_root>/<target>/<name>. MakeInput joins flags, ops and body into
// one input. What an op byte means depends on the target: a field kind for the record and message
// buffers, a property id for property lists, a byte of the searched name for directory data. The
// integration and delta seeds pass no ops.
void Seed(const char* target, const std::string& name, std::uint8_t flags, const Bytes& ops,
          std::span<const std::uint8_t> body) {
  const auto folder = g_root / target;
  std::filesystem::create_directories(folder);
  const Bytes input = MakeInput(flags, ops, body);
  // Truncating makes a rerun replace a seed of the same name instead of leaving an old tail behind
  // it. Binary mode keeps bytes such as 0x0A unchanged on every platform.
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
  // A failed open leaves the stream in the failed state too, so this one test covers both open and
  // write. The exit stops the whole run, and seeds written before it stay in the folder.
  if (!out) {
    std::fprintf(stderr, "korvan_fuzz_corpus: cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

Bytes Of(const CRecordBuffer& record) {
  return {record.GetData(), record.GetData() + record.GetLength()};
}
Bytes Of(const CBuffer& message) {
  return {message.GetData(), message.GetData() + message.GetLength()};
}
// The parameter is a non-const reference, so a temporary does not bind to it. Callers therefore
// keep the listing in a named variable first.
Bytes Of(CDirectoryDataCmn& listing) {
  const std::uint8_t* data = listing.GetData();
  return {data, data + listing.GetLength()};
}
// Keeps the first half, rounded down: 9 bytes become 4. The argument is a copy, so the caller's
// bytes stay whole and can be used for further seeds.
Bytes Truncated(Bytes bytes) {
  bytes.resize(bytes.size() / 2);
  return bytes;
}
// An op byte is the plain enum value of the kind, the same number the loops over all kinds use as
// their counter.
std::uint8_t Op(RecordKind kind) { return static_cast<std::uint8_t>(kind); }
std::uint8_t Op(MessageKind kind) { return static_cast<std::uint8_t>(kind); }

// ---- values every buffer seed uses ----

CPropertyList SampleProperties() {
  // One entry through each of four calls: number, string, path and raw bytes. PropertySeeds looks
  // these ids up by number, so a changed id here must be changed there too.
  CPropertyList list;
  list.SetUInt32(1, 0x00012345u);
  list.SetString(2, "Main line");
  list.SetPathProperty("src/vcm/CBuffer.cpp");
  const std::uint8_t word[2] = {0x12, 0x34};
  list.AddProperty(3, word, sizeof word);
  return list;
}

CFilePath SamplePath() {
  CFilePath path;
  path.SetPath("src/vcm/Ä.txt");
  return path;
}

// Four values that include the largest 32-bit number.
CArray<std::uint32_t> SampleArray() {
  CArray<std::uint32_t> values;
  for (const std::uint32_t value : {1u, 2u, 7u, 0xFFFFFFFFu}) values.Add(value);
  return values;
}

CArray<TIntegration> SampleIntegrations() {
  CArray<TIntegration> list;
  TIntegration first;
  // Every revision added to this entry makes it 4 bytes longer. kFirstEntrySize counts exactly
  // two, so it has to change together with the Revisions.Add calls below.
  first.Stream = 1;
  first.File = 42;
  first.BaseRevision = 3;
  first.Revisions.Add(5);
  first.Revisions.Add(9);
  TIntegration second;
  // An entry without revisions and with its base revision left at the default. IntegrationSeeds
  // spells out the same entry by hand, so the two must stay equal.
  second.Stream = 2;
  second.File = 42;
  // This entry has to come first: both single-entry forms are cut from the front of the written
  // list with kFirstEntrySize.
  list.Add(first);
  list.Add(second);
  return list;
}

// The first entry of SampleIntegrations: Stream, File, BaseRevision, count, two revisions.
constexpr std::uint32_t kFirstEntrySize = 16 + 2 * 4;

// A fixed moment, so that a rerun gives the same bytes.
wxDateTime SampleDate() { return MakeDateTimeUTC(2023, 2, 28, 13, 45, 30, 250); }

CDirectoryData SampleListing() {
  // The names are added out of name order and in mixed case, which exercises the ordering of the
  // listing. DirectorySeeds relies on the result being in name order.
  CDirectoryData listing;
  listing.Add("gamma", 3);
  listing.Add("Alpha", 1);
  listing.Add("beta", 2);
  return listing;
}

CDirectoryData2 SampleListing2() {
  CDirectoryData2 listing;
  listing.Add("main.c", 10, 4, 2);
  listing.Add("Makefile", 11, 1, 0x7FFFFF);
  listing.Add("ß.txt", 12, 9, 0);
  return listing;
}

// ---- record buffer ----

void WriteRecordField(CRecordBuffer& record, RecordKind kind) {
  // Appends one field of the given kind to whatever the record already holds. RecordSeeds uses
  // this twice per kind: on a fresh record and on the one that collects all kinds.
  switch (kind) {
    case RecordKind::UInt32: record.WriteUInt32(0x01020304u); break;
    case RecordKind::UInt64: record.WriteUInt64(0x0102030405060708ull); break;
    case RecordKind::String1: record.WriteString1("short"); break;
    case RecordKind::String2: record.WriteString2("text ü"); break;
    case RecordKind::String4: record.WriteString4("long text €"); break;
    case RecordKind::PropertyList: record.WritePropertyList(SampleProperties()); break;
    case RecordKind::FilePath: record.WriteFilePath(SamplePath()); break;
    // The array is a count followed by its values, written one by one: 4, then 1, 2, 7 and
    // 0xFFFFFFFF.
    case RecordKind::UInt32Array: {
      const auto values = SampleArray();
      record.WriteUInt32(static_cast<std::uint32_t>(values.GetCount()));
      for (const std::uint32_t value : values) record.WriteUInt32(value);
      break;
    }
    case RecordKind::Integration:
    case RecordKind::Integrations: {
      // The record form of a list is the message form without the header; an entry is the
      // first one of a list, after its count.
      CBuffer message;
      message.WriteIntegrations(SampleIntegrations());
      // For a list only the message header is skipped, so its count stays in front. For a single
      // entry the 4 bytes of the count are skipped as well, and kFirstEntrySize (24 bytes) ends
      // the copy before the second entry.
      const std::uint32_t skip = MessageHeader::kSize + (kind == RecordKind::Integration ? 4 : 0);
      const auto size =
          kind == RecordKind::Integration ? kFirstEntrySize : message.GetLength() - skip;
      record.Append(message.GetData() + skip, static_cast<std::uint32_t>(size));
      break;
    }
    case RecordKind::DateTime: WriteDateTimeToRecord(SampleDate(), record); break;
    // Count is the number of kinds and not a field, so nothing is written.
    case RecordKind::Count: break;
  }
}

void RecordSeeds() {
  constexpr const char* kTarget = "record_buffer_fuzz";
  // Indexed by the enum value, so the names must stand in the order of RecordKind. The assertion
  // below compares only the number of names, not their order.
  static const char* const kNames[] = {"uint32",      "uint64",        "string1",   "string2",
                                       "string4",     "property-list", "file-path", "uint32-array",
                                       "integration", "integrations",  "date-time"};
  constexpr auto kCount = static_cast<std::uint8_t>(RecordKind::Count);
  static_assert(std::size(kNames) == kCount);
  Bytes all;
  CRecordBuffer every;
  for (std::uint8_t k = 0; k < kCount; ++k) {
    const auto kind = static_cast<RecordKind>(k);
    CRecordBuffer record;
    WriteRecordField(record, kind);
    Seed(kTarget, kNames[k], 0, {k}, Of(record));
    // The op list and the collected record grow in step, so op n of "all-kinds" reads the field
    // that was written as number n.
    all.push_back(k);
    WriteRecordField(every, kind);
  }
  Seed(kTarget, "all-kinds", 0, all, Of(every));
  // The op list stays complete while the body is halved, so the reads run out of bytes partway
  // through the program.
  Seed(kTarget, "all-kinds-truncated", 0, all, Truncated(Of(every)));

  CRecordBuffer zero;
  // The explicit length 3 is needed: a view made from the literal alone would end at the zero and
  // hold only "a".
  zero.WriteString2(std::string_view("a\0b", 3));
  zero.WriteKeyString("key");
  Seed(kTarget, "string2-zero-inside", 0, {Op(RecordKind::String2), Op(RecordKind::String1)},
       Of(zero));
  // First a one-byte length 2 with C3 28, where 28 cannot continue the sequence that C3 starts.
  // Then a four-byte length 2 with E2 82, a three-byte sequence that lacks its last byte.
  const Bytes invalid = {0x02, 0xC3, 0x28, 0x00, 0x00, 0x00, 0x02, 0xE2, 0x82};
  Seed(kTarget, "string1-invalid-utf8", 0, {Op(RecordKind::String1), Op(RecordKind::String4)},
       invalid);
  // The count claims 4294967295 values, but only 8 bytes, enough for two, follow it.
  const Bytes lying = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2};
  Seed(kTarget, "array-lying-count", 0, {Op(RecordKind::UInt32Array), Op(RecordKind::Integrations)},
       lying);
}

// ---- message buffer ----

void WriteMessageField(CBuffer& message, MessageKind kind, bool listing2, bool plainBytes = false) {
  // Appends one field of the given kind. listing2 matters only for DirectoryData and plainBytes
  // only for CompressedBytes; other kinds ignore both.
  switch (kind) {
    case MessageKind::Bool: message.WriteBool(true); break;
    case MessageKind::UInt8: message.WriteUInt8(0xA5); break;
    case MessageKind::UInt16: message.WriteUInt16(0xBEEF); break;
    case MessageKind::UInt32: message.WriteUInt32(0x01020304u); break;
    case MessageKind::SHA1: {
      std::array<std::uint8_t, MessageField::kSha1Size> hash{};
      // The largest product for the 20 bytes of a SHA-1 is 19 * 13 = 247, so no value wraps and
      // all bytes differ.
      for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 13);
      message.WriteSHA1(hash);
      break;
    }
    case MessageKind::String: message.WriteString("Grüße"); break;
    case MessageKind::PropertyList: message.WritePropertyList(SampleProperties()); break;
    case MessageKind::FilePath: message.WriteFilePath(SamplePath()); break;
    case MessageKind::DirectoryData:
      // Both listing forms share one kind, so the op byte cannot tell them apart. A seed written
      // with listing2 must carry kMessageListing2Flag.
      if (listing2) {
        auto listing = SampleListing2();
        message.WriteDirectoryData(listing);
      } else {
        auto listing = SampleListing();
        message.WriteDirectoryData(listing);
      }
      break;
    case MessageKind::UInt32Array: message.WriteUInt32Array(SampleArray()); break;
    case MessageKind::Integration: {
      // No single-entry writer: the first entry of a written list, after its count.
      CBuffer list;
      list.WriteIntegrations(SampleIntegrations());
      const std::uint8_t* entry = list.GetData() + MessageHeader::kSize + 4;
      // Copies the entry as six 32-bit values: 1, 42, 3, the count 2, then 5 and 9. Each is loaded
      // big-endian and written again as a number, so it goes through the message's own writer.
      for (std::uint32_t at = 0; at < kFirstEntrySize; at += 4)
        message.WriteUInt32(LoadBigEndian(entry + at, 4));
      break;
    }
    case MessageKind::Integrations: message.WriteIntegrations(SampleIntegrations()); break;
    case MessageKind::CompressedBytes: {
      CByteBuffer bytes;
      // Ten repeats of "abc" give the compressor something to shorten, and the tail "-xyz" occurs
      // only once.
      const std::string text = "abcabcabcabcabcabcabcabcabcabc-xyz";
      bytes.SetData(text.data(), static_cast<std::uint32_t>(text.size()));
      message.WriteCompressedBytes(bytes, !plainBytes);
      break;
    }
    case MessageKind::DateTime: WriteDateTimeToBuffer(SampleDate(), message); break;
    case MessageKind::Count: break;
  }
}

CBuffer NewMessage() {
  // A message with fixed header values and no fields. Used as it is, it also serves the seeds
  // whose fields are made by hand or missing.
  CBuffer message;
  message.SetRequestId(0x11223344u);
  message.SetTargetId(3);
  message.SetMessageId(17);
  return message;
}

void MessageSeeds() {
  constexpr const char* kTarget = "message_buffer_fuzz";
  // Indexed by the enum value, in the order of MessageKind; the assertion below checks only the
  // number of names.
  static const char* const kNames[] = {"bool",
                                       "uint8",
                                       "uint16",
                                       "uint32",
                                       "sha1",
                                       "string",
                                       "property-list",
                                       "file-path",
                                       "directory-data",
                                       "uint32-array",
                                       "integration",
                                       "integrations",
                                       "byte-field-snappy",
                                       "date-time"};
  constexpr auto kCount = static_cast<std::uint8_t>(MessageKind::Count);
  static_assert(std::size(kNames) == kCount);
  Bytes all;
  CBuffer every = NewMessage();
  // Holds the same kinds in the same order as the first message and differs only in the listing
  // form, so one op list serves both seeds.
  CBuffer every2 = NewMessage();
  for (std::uint8_t k = 0; k < kCount; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    CBuffer message = NewMessage();
    WriteMessageField(message, kind, false);
    Seed(kTarget, kNames[k], 0, {k}, Of(message));
    all.push_back(k);
    WriteMessageField(every, kind, false);
    WriteMessageField(every2, kind, true);
  }
  Seed(kTarget, "all-kinds", 0, all, Of(every));
  Seed(kTarget, "all-kinds-listing2", kMessageListing2Flag, all, Of(every2));
  Seed(kTarget, "all-kinds-truncated", 0, all, Truncated(Of(every)));

  CBuffer plain = NewMessage();
  WriteMessageField(plain, MessageKind::CompressedBytes, false, true);
  Seed(kTarget, "byte-field-plain", 0, {Op(MessageKind::CompressedBytes)}, Of(plain));

  CBuffer listing2 = NewMessage();
  WriteMessageField(listing2, MessageKind::DirectoryData, true);
  Seed(kTarget, "directory-data2", kMessageListing2Flag, {Op(MessageKind::DirectoryData)},
       Of(listing2));

  // A snappy field whose stated length (a varint of 2^32 - 1) lies.
  Bytes lying = Of(NewMessage());
  // The last six bytes are the field's content: the five-byte varint, whose 4 * 7 + 4 bits are all
  // ones, and a single byte after it.
  for (const std::uint8_t b : {0x80, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}) lying.push_back(b);
  Seed(kTarget, "byte-field-lying-size", 0, {Op(MessageKind::CompressedBytes)}, lying);
  // The message has no fields, so half of it ends inside the header, before the UInt32 that the op
  // asks for.
  Seed(kTarget, "header-only", 0, {Op(MessageKind::UInt32)}, Truncated(Of(NewMessage())));
}

// ---- property list ----

void PropertySeeds() {
  constexpr const char* kTarget = "property_list_fuzz";
  const CPropertyList list = SampleProperties();
  const Bytes bytes(list.GetData(), list.GetData() + list.GetLength());
  // The ops are property ids. SampleProperties sets no property under 9, which adds a lookup for
  // an id it did not choose.
  Seed(kTarget, "items", 0, {1, 2, kPathPropertyId, 3, 9}, bytes);
  Seed(kTarget, "items-case-sensitive", kPropertyCaseFlag, {2}, bytes);
  Seed(kTarget, "items-truncated", 0, {kPathPropertyId}, Truncated(bytes));
  Seed(kTarget, "empty", 0, {1}, {});

  CPropertyList duplicates;
  const std::uint8_t a[1] = {'a'};
  const std::uint8_t bc[2] = {'b', 'c'};
  // The two values under id 5 differ in length and content, so the result of a lookup shows which
  // entry it came from.
  duplicates.AddProperty(5, a, sizeof a);
  duplicates.AddProperty(5, bc, sizeof bc);
  Seed(kTarget, "duplicate-ids", 0, {5},
       Bytes(duplicates.GetData(), duplicates.GetData() + duplicates.GetLength()));
}

// ---- directory data ----

void DirectorySeeds() {
  constexpr const char* kTarget = "directory_data_fuzz";
  // For this target the op bytes are the name to look up, not a list of kinds.
  const auto probe = [](std::string_view name) { return Bytes(name.begin(), name.end()); };

  auto listing = SampleListing();
  const Bytes sorted = Of(listing);
  // The probe differs from the stored "beta" only in case.
  Seed(kTarget, "listing", 0, probe("BETA"), sorted);
  Seed(kTarget, "listing-truncated", 0, probe("alpha"), Truncated(sorted));

  // Records out of name order, as bytes from elsewhere may be.
  CDirectoryData single;
  single.Add("zeta", 9);
  Bytes unsorted = Of(single);
  // Listings can be joined byte by byte because a listing is just its records one after the other.
  // Here "zeta" lands in front of "Alpha".
  unsorted.insert(unsorted.end(), sorted.begin(), sorted.end());
  Seed(kTarget, "listing-unsorted", 0, probe("Zeta"), unsorted);

  Bytes invalid = sorted;
  // One more record in the layout of the listing: the value 4 in four bytes, the name length 2,
  // and the name C3 28, which is not valid UTF-8.
  const Bytes bad = {0, 0, 0, 4, 2, 0xC3, 0x28};
  invalid.insert(invalid.end(), bad.begin(), bad.end());
  Seed(kTarget, "listing-invalid-name", 0, probe("x"), invalid);

  auto listing2 = SampleListing2();
  const Bytes bytes2 = Of(listing2);
  // No entry of SampleListing2 is called "readme", so this is a search without a match.
  Seed(kTarget, "listing2", kDirectoryListing2Flag, probe("readme"), bytes2);
  // Records without the extra value: bit 31 of the level word clear.
  const Bytes plain = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0x12, 0x34, 0x56, 1,   'a', 0,
                       0, 0, 3, 0, 0, 0, 4, 0, 0, 0,    0,    2,    'b', 'c'};
  // The bytes hold two records, each with three 32-bit values, a length byte and a name: "a" (14
  // bytes) and "bc" (15 bytes). The probe "B" is, apart from case, only the beginning of "bc" and
  // equals neither name.
  Seed(kTarget, "listing2-no-extra", kDirectoryListing2Flag, probe("B"), plain);
}

// ---- integration lists ----

void IntegrationSeeds() {
  constexpr const char* kTarget = "integration_list_fuzz";
  CBuffer message;
  message.WriteIntegrations(SampleIntegrations());
  // Without the header the body starts at the count of the list: 4 bytes, then entries of 24 and
  // 16 bytes, 44 in all.
  const Bytes list(message.GetData() + MessageHeader::kSize,
                   message.GetData() + message.GetLength());
  Seed(kTarget, "list", 0, {}, list);
  // Half of the 44 bytes is 22: the count, the 16 fixed bytes of the first entry and 2 bytes of
  // its first revision.
  Seed(kTarget, "list-truncated", 0, {}, Truncated(list));
  // One entry (the second of the list) in front of the list.
  const Bytes entry = {0, 0, 0, 2, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes both = entry;
  both.insert(both.end(), list.begin(), list.end());
  // The flag announces the single entry in front. Without it the entry's leading 2 would stand
  // where the count of a list is expected.
  Seed(kTarget, "entry-then-list", kIntegrationEntryFlag, {}, both);
  Seed(kTarget, "empty-list", 0, {}, Bytes{0, 0, 0, 0});
  // The count is 0x10000000, or 268435456 entries, with just 4 bytes behind it.
  Seed(kTarget, "lying-count", 0, {}, Bytes{0x10, 0, 0, 0, 0, 0, 0, 1});
}

// Deltas made by the kit, whole and damaged: the body is the reference length (2 bytes,
// big-endian), the reference and the delta.
void DeltaSeeds() {
  constexpr const char* kTarget = "delta_decode_fuzz";
  // Makes a real delta from reference to target, lets the caller damage it and writes the seed.
  // The damage reaches only the delta; the length and the reference in front of it stay intact.
  const auto seed = [&](const std::string& name, const std::string& reference,
                        const std::string& target, const auto& damage) {
    std::uint8_t* delta = nullptr;
    std::size_t deltaLength = 0;
    VCM_ASSERT(Platform::zd_compress1(reinterpret_cast<const std::uint8_t*>(reference.data()),
                                      reference.size(),
                                      reinterpret_cast<const std::uint8_t*>(target.data()),
                                      target.size(), &delta, &deltaLength) == Platform::kDeltaOk);
    // The block belongs to the kit, so it is copied and then given back with zd_free. Damage and
    // body work on the copy.
    Bytes bytes(delta, delta + deltaLength);
    Platform::zd_free(delta);
    damage(bytes);
    // High byte first. Two bytes limit a reference to 65535 bytes; the sample text has 46, which
    // gives 0 and 46. The target is not bound by this, as its length is not stored here.
    Bytes body = {static_cast<std::uint8_t>(reference.size() >> 8),
                  static_cast<std::uint8_t>(reference.size())};
    body.insert(body.end(), reference.begin(), reference.end());
    body.insert(body.end(), bytes.begin(), bytes.end());
    Seed(kTarget, name, 0, {}, body);
  };
  const auto whole = [](Bytes&) {};
  const std::string text = "first line\nsecond line\nthird line\nfourth line\n";
  // One word changed in the middle and one line added at the end, with unchanged lines around
  // them.
  const std::string edited = "first line\nsecond LINE\nthird line\nfourth line\nfifth\n";
  seed("text-edit", text, edited, whole);
  seed("empty-reference", "", edited, whole);
  seed("empty-target", text, "", whole);
  seed("both-empty", "", "", whole);
  seed("text-edit-truncated", text, edited, [](Bytes& b) { b.resize(b.size() / 2); });
  // Flips a single bit in the middle byte, so the delta keeps its length and only its content is
  // wrong.
  seed("text-edit-bit-flipped", text, edited, [](Bytes& b) { b[b.size() / 2] ^= 0x10; });
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += text;
  // A target of 200 * 46 = 9200 bytes that consists only of copies of the 46-byte reference.
  seed("repeated-text", text, repeated, whole);
}

}  // namespace
}  // namespace KORVAN::Fuzz

// Exit codes: 2 for a wrong number of arguments, 1 from Seed when a file cannot be written, 0 when
// all seeds are written.
int main(int argc, char** argv) {
  using namespace KORVAN::Fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvan_fuzz_corpus <corpus folder>\n");
    return 2;
  }
  // Must come before the generators, since Seed builds every path from it. The generators
  // themselves can run in any order: each writes to a sub-folder of its own.
  g_root = argv[1];
  RecordSeeds();
  MessageSeeds();
  PropertySeeds();
  DirectorySeeds();
  IntegrationSeeds();
  DeltaSeeds();
  return 0;
}
