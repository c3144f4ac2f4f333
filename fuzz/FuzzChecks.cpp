/*
 * Runs the engine's parsers and writers on fuzz input and holds their results against answers
 * worked out here: path components, directory listings, packed dates and integration lists.
 * FUZZ_CHECK states what must hold, and where an input may be refused, ExpectOneOf names the
 * allowed exception and the checks also demand that the refusal was justified. The listing check
 * goes furthest: it decodes the bytes with its own reader, compares that with a walk through the
 * class, then changes the listing and compares its new bytes with a predicted list. Its steps
 * build on each other, since each expected list is derived from the entries confirmed before it.
 */
#include "FuzzChecks.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "FuzzInput.h"
#include "vcm/CBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::Fuzz {

using namespace VCM;

// ---- paths ----

void CheckPath(const CFilePath& path, std::span<const std::uint8_t> field) {
  // Bytes after the last zero do not belong to the path: the field "a\0b" keeps 2 bytes, and a
  // field without a zero keeps none.
  std::size_t kept = field.size();
  while (kept > 0 && field[kept - 1] != 0) --kept;
  FUZZ_CHECK(path.GetLength() == kept);
  FUZZ_CHECK(kept == 0 || std::memcmp(path.GetData(), field.data(), kept) == 0);

  std::vector<std::string_view> runs;
  std::size_t start = 0;
  // Splits at zeros and skips empty runs, so "a\0\0b\0" gives "a" and "b". The kept bytes end with
  // a zero, so the last run is closed inside the loop too.
  for (std::size_t i = 0; i < kept; ++i) {
    if (field[i] != 0) continue;
    if (i > start)
      runs.emplace_back(reinterpret_cast<const char*>(field.data() + start), i - start);
    start = i + 1;
  }
  FUZZ_CHECK(path.GetCount() == runs.size());
  bool allValid = true;
  for (std::uint32_t i = 0; i < runs.size(); ++i) {
    // A component must be returned exactly when its bytes are valid UTF-8 and refused otherwise;
    // one bad component must not spoil access to the others.
    try {
      FUZZ_CHECK(path.GetComponent(i) == runs[i]);
      FUZZ_CHECK(IsValidUtf8(runs[i]));
    } catch (const EBaseException& e) {
      ExpectOneOf<EFilePathEncodingError>(e);
      FUZZ_CHECK(!IsValidUtf8(runs[i]));
      allValid = false;
    }
  }
  // The index just past the last component gives an empty name, not an exception.
  FUZZ_CHECK(path.GetComponent(static_cast<std::uint32_t>(runs.size())).empty());

  // None of these calls may throw when every component is valid. With a bad component at least one
  // must, or the allValid check at the end of the block fails.
  try {
    path.GetName();
    path.GetPath(true);
    path.ToWindowsString();
    path.GetFolderWindows();
    const CFilePath copy(path);
    FUZZ_CHECK(copy.IsEqual(path, true) && copy.IsEqual(path, false));
    FUZZ_CHECK(copy.StartsWith(path) && copy.IsSameFolder(path));
    FUZZ_CHECK(allValid);
  } catch (const EBaseException& e) {
    ExpectOneOf<EFilePathEncodingError>(e);
    FUZZ_CHECK(!allValid);
  }
}

// ---- directory data ----

namespace {

struct ListingEntry {
  std::string name;
  std::uint32_t id = 0;
  std::uint32_t revision = 0;
  std::uint32_t syncLevel = 0;
  std::uint64_t extra = 0;

  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// Ignores case, so "A" and "a" rank as equal and a stable sort leaves them in their earlier order.
bool NameLess(const ListingEntry& a, const ListingEntry& b) {
  return CompareNoCase(a.name, b.name) < 0;
}

// An independent decoder of the records, for comparison with the listing classes. Empty when a
// name is not valid UTF-8. Entries come in listing order (stable by name).
template <typename TEntry>
std::optional<std::vector<ListingEntry>> DecodeListing(std::span<const std::uint8_t> bytes) {
  constexpr bool kHasLevel = std::is_same_v<TEntry, TDirectoryEntry2>;
  std::vector<ListingEntry> entries;
  std::size_t at = 0;
  // The subtraction cannot wrap, because `at` moves on only after the whole record was found to
  // fit.
  while (bytes.size() - at >= TEntry::kHeadSize) {
    const std::uint8_t* p = bytes.data() + at;
    ListingEntry entry;
    entry.id = LoadBigEndian(p + TEntry::kIdOffset, 4);
    std::size_t trailer = 0;
    if constexpr (kHasLevel) {
      entry.revision = LoadBigEndian(p + TEntry::kRevisionOffset, 4);
      // The flag bit in the level word announces a 4-byte extra value after the name. Without the
      // flag the whole word is taken as the level.
      const std::uint32_t level = LoadBigEndian(p + TEntry::kLevelWordOffset, 4);
      const bool hasExtra = (level & TEntry::kHasExtraBit) != 0;
      entry.syncLevel = hasExtra ? level & TEntry::kSyncLevelMask : level;
      trailer = hasExtra ? 4 : 0;
    }
    const std::size_t n = p[TEntry::kNameLengthOffset];
    // A record cut short ends the listing quietly and the earlier ones stand. This comes before
    // the UTF-8 test, so a bad name in a cut record does not make the listing invalid.
    if (bytes.size() - at - TEntry::kHeadSize < n + trailer) break;
    entry.name.assign(reinterpret_cast<const char*>(p + TEntry::kHeadSize), n);
    if (!IsValidUtf8(entry.name)) return std::nullopt;
    if (trailer > 0) entry.extra = LoadBigEndian(p + TEntry::kHeadSize + n, 4);
    entries.push_back(std::move(entry));
    at += TEntry::kHeadSize + n + trailer;
  }
  std::stable_sort(entries.begin(), entries.end(), NameLess);
  return entries;
}

// These overloads let Walk serve both listing classes. Fields that the plain listing does not
// deliver stay zero, as in DecodeListing, so entries compare equal as a whole.
bool Next(CDirectoryData& listing, std::uint32_t& position, ListingEntry& e) {
  return listing.GetNext(position, e.name, e.id);
}
bool Next(CDirectoryData2& listing, std::uint32_t& position, ListingEntry& e) {
  return listing.GetNext(position, e.name, e.id, e.revision, e.syncLevel, e.extra);
}

// The entries as GetFirst/GetNext deliver them; at most `limit` of them.
template <typename Listing>
std::vector<ListingEntry> Walk(Listing& listing, std::size_t limit) {
  std::vector<ListingEntry> entries;
  for (std::uint32_t position = listing.GetFirst(); position != 0;) {
    // Stops a walk whose positions never come back to 0, the end mark.
    FUZZ_CHECK(entries.size() < limit);
    ListingEntry entry;
    FUZZ_CHECK(Next(listing, position, entry));
    entries.push_back(std::move(entry));
  }
  // Position 0 must be refused by GetNext as well.
  std::uint32_t past = 0;
  ListingEntry entry;
  FUZZ_CHECK(!Next(listing, past, entry));
  return entries;
}

// The span does not own its bytes. CheckListing is done with each one before it changes the
// listing again.
std::span<const std::uint8_t> Bytes(CDirectoryDataCmn& listing) {
  const std::uint8_t* data = listing.GetData();
  return {data, listing.GetLength()};
}

// What the writer stores of an entry: 23 bits of sync level, 32 bits of extra value.
ListingEntry Stored(ListingEntry entry, bool listing2) {
  // A level read without the flag bit may use more bits than the writer keeps, so expected entries
  // must be cut down as well. With a 23-bit mask, 0x00ABCDEF becomes 0x002BCDEF.
  if (listing2) {
    entry.syncLevel &= TDirectoryEntry2::kSyncLevelMask;
    entry.extra &= 0xFFFFFFFFu;
  }
  return entry;
}

// Reads serialised bytes into a fresh listing and compares its entries with the expected ones.
template <typename Listing>
void ExpectListing(std::span<const std::uint8_t> bytes, const std::vector<ListingEntry>& expected) {
  // The limit allows one entry too many, so that a surplus entry shows up as a difference in the
  // comparison.
  Listing fresh;
  fresh.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  FUZZ_CHECK(Walk(fresh, expected.size() + 1) == expected);
}

// Every name is found, under the id of the first entry with that name in listing order.
void CheckFind(CDirectoryData& listing, const std::vector<ListingEntry>& entries,
               std::string_view probe) {
  // Scans in listing order: with "A" under id 5 before "a" under id 7, both names are expected to
  // give 5.
  const auto firstId = [&](std::string_view name) -> std::optional<std::uint32_t> {
    for (const ListingEntry& e : entries)
      if (CompareNoCase(e.name, name) == 0) return e.id;
    return std::nullopt;
  };
  for (const ListingEntry& e : entries) {
    std::uint32_t id = 0;
    FUZZ_CHECK(listing.Find(e.name, id) && id == firstId(e.name));
  }
  std::uint32_t id = 0;
  const bool found = listing.Find(probe, id);
  const auto expected = firstId(probe);
  // The id is compared only after a hit; a miss promises nothing about it.
  FUZZ_CHECK(found == expected.has_value() && (!found || id == *expected));
}

template <typename Listing>
void CheckListing(std::span<const std::uint8_t> bytes, std::string_view probe) {
  constexpr bool kListing2 = std::is_same_v<Listing, CDirectoryData2>;
  using TEntry = std::conditional_t<kListing2, TDirectoryEntry2, TDirectoryEntry>;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // A record takes at least kHeadSize bytes, so the quotient bounds the number of records, and the
  // extra one keeps the limit above zero for short input.
  const std::size_t limit = bytes.size() / TEntry::kHeadSize + 1;
  const auto reference = DecodeListing<TEntry>(bytes);

  Listing listing;
  listing.SetData(bytes.data(), n);
  std::vector<ListingEntry> entries;
  // SetData stands outside the try: a bad name has to be reported by the walk, not while loading.
  try {
    entries = Walk(listing, limit);
    FUZZ_CHECK(reference.has_value());
  } catch (const EBaseException& e) {
    ExpectOneOf<EFilePathEncodingError>(e);
    FUZZ_CHECK(!reference.has_value());
    // The listing keeps its bytes and refuses the same way again.
    FUZZ_CHECK(SameBytes(Bytes(listing), bytes));
    bool again = false;
    try {
      listing.GetFirst();
    } catch (const EFilePathEncodingError&) {
      again = true;
    }
    FUZZ_CHECK(again);
    return;
  }
  FUZZ_CHECK(entries == *reference);
  // Reading changes nothing: the bytes are handed back as they came.
  FUZZ_CHECK(SameBytes(Bytes(listing), bytes));
  if constexpr (!kListing2) CheckFind(listing, entries, probe);

  // Add the probe; invalid names are refused with the listing unchanged.
  ListingEntry added{std::string(probe), 0xA5A5A5A5u, 0, 0, 0};
  if constexpr (kListing2) {
    added.revision = 0x5A5A5A5Au;
    added.syncLevel = 0x00ABCDEFu;
  }
  // The name alone decides: a valid probe must be added and an invalid one refused.
  try {
    if constexpr (kListing2)
      listing.Add(probe, added.id, added.revision, added.syncLevel);
    else
      listing.Add(probe, added.id);
    FUZZ_CHECK(IsValidUtf8(probe));
  } catch (const EBaseException& e) {
    ExpectOneOf<EFilePathEncodingError>(e);
    FUZZ_CHECK(!IsValidUtf8(probe));
    FUZZ_CHECK(SameBytes(Bytes(listing), bytes) && Walk(listing, limit) == entries);
    return;
  }
  // The new entry goes in last before the stable sort, so it lands behind existing entries whose
  // names differ from it at most in case.
  std::vector<ListingEntry> expected;
  for (const ListingEntry& e : entries) expected.push_back(Stored(e, kListing2));
  expected.push_back(Stored(added, kListing2));
  std::stable_sort(expected.begin(), expected.end(), NameLess);

  // A copy taken while the change is pending serialises it on the way.
  const Listing copy(listing);
  const std::span<const std::uint8_t> serialised = Bytes(listing);
  // The trailer size counts for each entry, even where the input record had no extra value, so the
  // new bytes can be longer than the input plus one record.
  std::size_t size = 0;
  for (const ListingEntry& e : expected)
    size += TEntry::kHeadSize + e.name.size() + TEntry::kTrailerSize;
  FUZZ_CHECK(serialised.size() == size);
  ExpectListing<Listing>(serialised, expected);
  // Bytes needs a listing it may modify, hence a second copy made from the const one.
  Listing copied(copy);
  FUZZ_CHECK(SameBytes(Bytes(copied), serialised));

  if constexpr (!kListing2) {
    // Remove takes out the first entry with the id in listing order.
    const auto at = std::find_if(expected.begin(), expected.end(),
                                 [&](const ListingEntry& e) { return e.id == added.id; });
    // The search cannot fail, as the added entry is in the list. An input entry that happens to
    // have the same id and sorts earlier is the one to go, here and in the listing.
    expected.erase(at);
    listing.Remove(added.id);
    ExpectListing<Listing>(Bytes(listing), expected);
    listing.Clear();
    FUZZ_CHECK(listing.GetLength() == 0 && listing.GetFirst() == 0);
  }
}

}  // namespace

void CheckDirectoryData(std::span<const std::uint8_t> bytes, std::string_view probe,
                        bool listing2) {
  if (listing2)
    CheckListing<CDirectoryData2>(bytes, probe);
  else
    CheckListing<CDirectoryData>(bytes, probe);
}

// ---- dates ----

namespace {
// Two invalid dates count as equal, and GetValue is asked of valid dates only.
bool SameDate(const wxDateTime& a, const wxDateTime& b) {
  if (!a.IsValid() || !b.IsValid()) return a.IsValid() == b.IsValid();
  return a.GetValue() == b.GetValue();
}
}  // namespace

void CheckDateRoundTrip(const wxDateTime& date) {
  CBuffer message;
  WriteDateTimeToBuffer(date, message);
  FUZZ_CHECK(message.GetLength() ==
             MessageHeader::kSize + static_cast<std::int32_t>(PackedDateTime::kSize));
  // The packed form starts with the year in two bytes; it decides below what the record reader
  // must return.
  const std::uint32_t year = LoadBigEndian(message.GetData() + MessageHeader::kSize, 2);
  // Reads from a copy, so that the message stays as written for the byte comparison with the
  // record.
  CBuffer readBack(message);
  FUZZ_CHECK(SameDate(ReadDateTimeFromBuffer(readBack), date));

  CRecordBuffer record;
  WriteDateTimeToRecord(date, record);
  FUZZ_CHECK(record.GetLength() == PackedDateTime::kSize);
  FUZZ_CHECK(std::memcmp(record.GetData(), message.GetData() + MessageHeader::kSize,
                         PackedDateTime::kSize) == 0);
  const wxDateTime fromRecord = ReadDateTimeFromRecord(record);
  // Both writers must produce the same bytes, but the record reader accepts a narrower span of
  // years: outside it, the result must be an invalid date.
  const bool recordYear =
      year >= PackedDateTime::kFirstRecordYear && year <= PackedDateTime::kLastRecordYear;
  FUZZ_CHECK(recordYear ? SameDate(fromRecord, date) : !fromRecord.IsValid());
}

// ---- integration lists ----

namespace {
// Most significant byte first: 0x01020304 appends 01 02 03 04.
void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
}  // namespace

// Four words, the last being the revision count, then the revisions: an entry with two revisions
// takes 16 + 8 = 24 bytes.
std::vector<std::uint8_t> EncodeIntegration(const TIntegration& entry) {
  std::vector<std::uint8_t> out;
  AppendBigEndian(out, entry.Stream);
  AppendBigEndian(out, entry.File);
  AppendBigEndian(out, entry.BaseRevision);
  AppendBigEndian(out, static_cast<std::uint32_t>(entry.Revisions.GetCount()));
  for (const std::uint32_t revision : entry.Revisions) AppendBigEndian(out, revision);
  return out;
}

// The count comes first, so an empty list still encodes to 4 bytes.
std::vector<std::uint8_t> EncodeIntegrations(const CArray<TIntegration>& list) {
  std::vector<std::uint8_t> out;
  AppendBigEndian(out, static_cast<std::uint32_t>(list.GetCount()));
  for (const TIntegration& entry : list) {
    const auto bytes = EncodeIntegration(entry);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Merges the list into an empty one. Entries may be joined, so the result may be shorter but never
// longer, and it must still cover each entry that says something.
void CheckIntegrationMerge(const CArray<TIntegration>& list) {
  CArray<TIntegration> merged;
  MergeIntegrationLists(merged, list);
  FUZZ_CHECK(merged.GetCount() <= list.GetCount());
  for (const TIntegration& entry : list) {
    // Without a base revision and revisions an entry records nothing, so the merge is free to drop
    // it.
    if (entry.BaseRevision == 0 && entry.Revisions.IsEmpty()) continue;
    FUZZ_CHECK(ContainsIntegration(merged, entry));
  }
}

}  // namespace KORVAN::Fuzz
