#pragma once
// Checks the fuzz targets share: what must hold for a value a decoder produced from arbitrary
// bytes. Each check stops the process (FUZZ_CHECK) when it finds a fault.

#include <wx/datetime.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/TIntegration.h"

namespace KORVAN::VCM {
class CFilePath;
}

namespace KORVAN::Fuzz {

// A path read from its serialised field bytes: the bytes after the last zero are dropped, every
// non-empty run is a component, and the text forms either work or refuse invalid UTF-8.
void CheckPath(const VCM::CFilePath& path, std::span<const std::uint8_t> field);

// The full walk of a listing's bytes as CDirectoryData (or CDirectoryData2 with listing2):
// SetData, GetFirst/GetNext, Find of every name and of the probe, then Add of the probe and the
// re-serialised bytes read back, a copy, and (CDirectoryData) Remove and Clear.
void CheckDirectoryData(std::span<const std::uint8_t> bytes, std::string_view probe, bool listing2);

// A date read from a record or message writes and reads back as the same date in both forms.
void CheckDateRoundTrip(const wxDateTime& date);

// The record and message bytes of an integration list (they are the same).
std::vector<std::uint8_t> EncodeIntegrations(const CArray<VCM::TIntegration>& list);
std::vector<std::uint8_t> EncodeIntegration(const VCM::TIntegration& entry);

// Merging a decoded list into another makes every entry of it contained in the result.
void CheckIntegrationMerge(const CArray<VCM::TIntegration>& list);

// The bytes [from, to) of a buffer.
inline std::span<const std::uint8_t> Slice(const std::uint8_t* data, std::uint64_t from,
                                           std::uint64_t to) {
  return {data + from, static_cast<std::size_t>(to - from)};
}

inline bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace KORVAN::Fuzz
