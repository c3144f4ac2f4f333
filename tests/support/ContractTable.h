#pragma once
// The table the back-end contract runs on: one field of every member type (codes 0 to 16), an
// auto-increment id, a secondary index that allows duplicates, a unique one, a two-field one,
// and a stored-procedure index after them.
//
//   index 0  Id            unique (primary)
//   index 1  Group         duplicates
//   index 2  Name          unique
//   index 3  Group, Name   duplicates
//   index 4  procedure "ByGroup" (Group)

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB::Test {

enum ContractField : std::int32_t {
  kFieldId,
  kFieldGroup,
  kFieldName,
  kFieldFlag,
  kFieldSmall,
  kFieldMedium,
  kFieldText2,
  kFieldText4,
  kFieldNumbers,
  kFieldData,
  kFieldHash,
  kFieldListing,
  kFieldStamp,
  kFieldPath,
  kFieldProperties,
  kFieldOwner,
  kFieldIntegrations,
  kFieldListing2,
  kContractFieldCount,
};

enum ContractIndex : std::int32_t {
  kIndexId,
  kIndexGroup,
  kIndexName,
  kIndexGroupName,
  kContractIndexCount,  // ordinary indexes
};

struct TContractRecord : TRecord<TContractRecord> {
  std::uint32_t Id = 0;
  std::uint32_t Group = 0;
  std::string Name;
  bool Flag = false;
  std::uint8_t Small = 0;
  std::uint16_t Medium = 0;
  std::string Text2;
  std::string Text4;
  CArray<std::uint32_t> Numbers;
  VCM::CByteBuffer Data;
  VCM::CSHA1Hash::Digest Hash{};
  VCM::CDirectoryData Listing;
  wxDateTime Stamp;
  VCM::CFilePath Path;
  VCM::CPropertyList Properties;
  VCM::TIdentity Owner;
  CArray<VCM::TIntegration> Integrations;
  VCM::CDirectoryData2 Listing2;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CContractTable : public CTable {
 public:
  static constexpr const char* kName = "contract_items";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// A record with only its name set.
TContractRecord NamedRecord(const char* name);

// Adds records with these groups and names in one committed transaction; answers their ids.
std::vector<std::uint32_t> AddContractItems(
    CDatabase& database, CContractTable& table,
    const std::vector<std::pair<std::uint32_t, std::string>>& items);
std::vector<std::uint32_t> AddContractItems(
    CDatabase& database, CContractTable& table,
    std::initializer_list<std::pair<std::uint32_t, const char*>> items);

// The names read by `first` and then `next` until one answers false. At most kMaxWalkSteps
// are read: a back end that loops fails the test instead of hanging it.
inline constexpr std::size_t kMaxWalkSteps = 1000;
using IteratorStep = bool (CIterator::*)(TRecordBase&, bool);
std::vector<std::string> WalkNames(CIterator& iterator, IteratorStep first, IteratorStep next);

}  // namespace KORVAN::VDB::Test
