#pragma once
// CTableImportPeer: writes one restored table into a back end; the restore owns it. A row is
// BeginRecord, one Put per field in field-list order, EndRecord.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <wx/datetime.h>

#include "vcm/CArray.h"
#include "vcm/CSHA256Hash.h"

namespace KORVAN::VCM {
class CByteBuffer;
class CDirectoryData;
class CDirectoryData2;
class CFilePath;
class CPropertyList;
struct TIntegration;
}  // namespace KORVAN::VCM

namespace KORVAN::VFH {
class CWriteStream;
}

namespace KORVAN::VDB {

class CTableImportPeer {
 public:
  static constexpr std::size_t kHash20Size = 20;

  virtual ~CTableImportPeer() = default;

  // Records the table's fields and indexes in the catalogue and creates the table.
  virtual void WriteSchema() = 0;
  // Starts a new row: the values gathered so far are dropped.
  virtual void BeginRecord() = 0;
  // Each appends the next field's value.
  virtual void PutInt8(std::int8_t value) = 0;
  virtual void PutUInt8(std::uint8_t value) = 0;
  virtual void PutUInt16(std::uint16_t value) = 0;
  virtual void PutUInt32(std::uint32_t value) = 0;
  virtual void PutString1(std::string_view text) = 0;
  virtual void PutString2(std::string_view text) = 0;
  virtual void PutString4(std::string_view text) = 0;
  virtual void PutTimestamp(const wxDateTime& value) = 0;
  virtual void PutFilePath(const VCM::CFilePath& value) = 0;
  virtual void PutBinary(const VCM::CByteBuffer& value) = 0;
  // SHA-1 hashes and identities.
  virtual void PutHash20(std::span<const std::uint8_t, kHash20Size> value) = 0;
  virtual void PutUInt32Array(const CArray<std::uint32_t>& values) = 0;
  // Listings serialise pending changes when asked for their bytes, hence not const.
  virtual void PutDirectoryData(VCM::CDirectoryData& value) = 0;
  virtual void PutDirectoryData2(VCM::CDirectoryData2& value) = 0;
  virtual void PutProperties(const VCM::CPropertyList& value) = 0;
  virtual void PutIntegrations(const CArray<VCM::TIntegration>& value) = 0;
  // Writes the row assembled since BeginRecord.
  virtual void EndRecord() = 0;
  // A write stream for one revision's data, owned by the caller.
  virtual VFH::CWriteStream* CreateRevisionStream(std::uint32_t fileId, std::uint32_t streamId,
                                                  std::uint32_t revision) = 0;
  // One fragment row (SQL back ends); native nothing.
  virtual void AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                              std::uint32_t fragment, const VCM::CSHA256Hash::Digest& hash,
                              std::uint32_t length) = 0;
  // One row of the fragment store (SQL back ends); native nothing.
  virtual void AddFragment(const VCM::CSHA256Hash::Digest& hash, const VCM::CByteBuffer& data,
                           std::uint16_t type, std::int32_t referenceCount) = 0;

 protected:
  CTableImportPeer() = default;
  CTableImportPeer(const CTableImportPeer&) = delete;
  CTableImportPeer& operator=(const CTableImportPeer&) = delete;
};

}  // namespace KORVAN::VDB
