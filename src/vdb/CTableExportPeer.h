#pragma once
// CTableExportPeer: reads one table out of a back end for the database dump, which owns it.
// Ordinary tables give their rows as encoded records (VCM::CRecordBuffer, in field-list order,
// in primary-key order). Revision-data tables give either their revisions with a read stream
// each, or (HasFragments) their fragment rows and the fragment store.

#include <cstdint>

#include "vcm/CSHA256Hash.h"

namespace KORVAN::VCM {
class CByteBuffer;
class CRecordBuffer;
}  // namespace KORVAN::VCM

namespace KORVAN::VFH {
class CReadStream;
}

namespace KORVAN::VDB {

class CTableExportPeer {
 public:
  virtual ~CTableExportPeer() = default;

  // The first row as an encoded record; false when the table is empty.
  virtual bool GetFirstRow(VCM::CRecordBuffer& row) = 0;
  virtual bool GetNextRow(VCM::CRecordBuffer& row) = 0;
  // The first row of a revision-data table, with a read stream on its data owned by the caller.
  virtual bool GetFirstRevision(std::uint32_t& fileId, std::uint32_t& streamId,
                                std::uint32_t& revision, VFH::CReadStream*& stream) = 0;
  virtual bool GetNextRevision(std::uint32_t& fileId, std::uint32_t& streamId,
                               std::uint32_t& revision, VFH::CReadStream*& stream) = 0;
  virtual bool UsesAutoInc() = 0;
  // The id the table would assign next.
  virtual std::uint32_t GetNextAutoIncValue() = 0;
  // The table peer's HasFragments.
  virtual bool HasFragments() = 0;
  // The next fragment row, in the order of file id, stream id, revision and fragment number;
  // false after the last.
  virtual bool GetNextFragmentRow(std::uint32_t& fileId, std::uint32_t& streamId,
                                  std::uint32_t& revision, std::uint32_t& fragment,
                                  VCM::CSHA256Hash::Digest& hash, std::uint32_t& length) = 0;
  // The next row of the fragment store, in hash order; false after the last.
  virtual bool GetNextFragment(VCM::CSHA256Hash::Digest& hash, VCM::CByteBuffer& data,
                               std::uint16_t& type, std::int32_t& referenceCount) = 0;

 protected:
  CTableExportPeer() = default;
  CTableExportPeer(const CTableExportPeer&) = delete;
  CTableExportPeer& operator=(const CTableExportPeer&) = delete;
};

}  // namespace KORVAN::VDB
