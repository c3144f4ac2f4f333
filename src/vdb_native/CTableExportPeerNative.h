#pragma once
// CTableExportPeerNative: reads one table of a native database for the database dump, as the
// table-directory walk (CDatabaseNative::GetNextExportTable) hands it out. It reads without a
// transaction and takes no write locks: one engine position walks the table's B-tree in key
// order.
//
// Record tables: each row's data is the packed record (NativeRecordLayout.h), already in the
// engine-neutral record form, handed over as it is stored. Revision-data tables: each row is
//
//   OFFSET SIZE DESCRIPTION (key)        OFFSET SIZE DESCRIPTION (data)
//      0     4  file id                     0     8  first page of the revision's chain
//      4     4  stream id                   8     4  byte length
//      8     4  revision
//
// and comes with a read stream on the chain from the installed revision stream factory. A row
// whose data cannot be opened as a stream (no binary file, a stream that does not open)
// answers true with no stream, so that the dump counts the revision as left out and goes on
// with the next one; only the end of the table answers false.
//
// The auto-increment state is the engine table's: option bit 0x1 as the table directory
// recorded it, and the sequence counter, the word at offset 12 of the root page.

#include <cstdint>
#include <memory>

#include "tdb/CBTreeTable.h"
#include "tdb/CTablePosition.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CTableExportPeer.h"

namespace KORVAN::VDB {

class CTableExportPeerNative : public CTableExportPeer {
 public:
  // Takes over the engine table object, opened by the caller.
  explicit CTableExportPeerNative(std::unique_ptr<TDB::CBTreeTable> table);
  ~CTableExportPeerNative() override;

  bool GetFirstRow(VCM::CRecordBuffer& row) override;
  bool GetNextRow(VCM::CRecordBuffer& row) override;
  bool GetFirstRevision(std::uint32_t& fileId, std::uint32_t& streamId, std::uint32_t& revision,
                        VFH::CReadStream*& stream) override;
  bool GetNextRevision(std::uint32_t& fileId, std::uint32_t& streamId, std::uint32_t& revision,
                       VFH::CReadStream*& stream) override;
  bool UsesAutoInc() override;
  std::uint32_t GetNextAutoIncValue() override;
  // Revision data is kept as page chains, never as fragments.
  bool HasFragments() override { return false; }
  bool GetNextFragmentRow(std::uint32_t&, std::uint32_t&, std::uint32_t&, std::uint32_t&,
                          VCM::CSHA256Hash::Digest&, std::uint32_t&) override {
    return false;
  }
  bool GetNextFragment(VCM::CSHA256Hash::Digest&, VCM::CByteBuffer&, std::uint16_t&,
                       std::int32_t&) override {
    return false;
  }

 private:
  bool Seek(int mode, VCM::CRecordBuffer& data);
  bool SeekRevision(int mode, std::uint32_t& fileId, std::uint32_t& streamId,
                    std::uint32_t& revision, VFH::CReadStream*& stream);

  std::unique_ptr<TDB::CBTreeTable> m_table;
  TDB::CTablePosition m_position;
  VCM::CRecordBuffer m_key;
  VCM::CRecordBuffer m_revisionData;
};

}  // namespace KORVAN::VDB
