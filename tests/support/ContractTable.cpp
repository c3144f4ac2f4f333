/*
 * Defines the contract table as constant lists of fields and indexes, which the table class hands
 * out by pointer, and maps each field number to a member of the record. The helpers below fill
 * such a table through an iterator inside one transaction and read names back by stepping an
 * iterator. Field numbers tie the parts together: the enum, the field list and the address switch
 * must agree.
 */
#include "support/ContractTable.h"

#include "vdb/CTransaction.h"

namespace KORVAN::VDB::Test {

namespace {

constexpr TTableDescriptor kDescriptor{CContractTable::kName, true, false};

// An entry's position is its field number, so the order must follow ContractField; the null name
// ends the list.
constexpr TFieldEntry kFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"GroupID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Flag", FieldType::Bool, 0},
    {"Small", FieldType::UInt8, 0},
    {"Medium", FieldType::UInt16, 0},
    {"Text2", FieldType::String2, 0},
    {"Text4", FieldType::String4, 0},
    {"Numbers", FieldType::UInt32Array, 0},
    {"Data", FieldType::Binary, 0},
    {"Hash", FieldType::SHA1, 0},
    {"Listing", FieldType::Directory, 0},
    {"Stamp", FieldType::Timestamp, 0},
    {"Path", FieldType::FilePath, 0},
    {"Properties", FieldType::Properties, 0},
    {"Owner", FieldType::Identity, 0},
    {"Integrations", FieldType::Integrations, 0},
    {"Listing2", FieldType::Directory2, 0},
    {nullptr, FieldType::Bool, 0},
};
// This checks the count only: two swapped entries would still compile.
static_assert(CountFields(kFields) == kContractFieldCount);

// The first number is 0 for a unique index and 1 where duplicates are allowed. The entry with no
// fields ends the list.
constexpr TIndexEntry kIndexes[] = {
    {0, 1, {kFieldId}, nullptr, nullptr, nullptr},
    {1, 1, {kFieldGroup}, nullptr, nullptr, nullptr},
    {0, 1, {kFieldName}, nullptr, nullptr, nullptr},
    {1, 2, {kFieldGroup, kFieldName}, nullptr, nullptr, nullptr},
    {1,
     1,
     {kFieldGroup},
     "ByGroup",
     "SELECT * FROM @prefixcontract_items WHERE GroupID = @p1",
     "SELECT * FROM contract_items WHERE GroupID = @p1"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
// The four ordinary indexes come first, so kContractIndexCount (4) is also the position of
// "ByGroup".
static_assert(CountOrdinaryIndexes(kIndexes) == kContractIndexCount);

}  // namespace

// The pointer carries no type, so each member's type must fit the FieldType at the same position
// in kFields. A number outside the list gives null.
void* TContractRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kFieldId: return &Id;
    case kFieldGroup: return &Group;
    case kFieldName: return &Name;
    case kFieldFlag: return &Flag;
    case kFieldSmall: return &Small;
    case kFieldMedium: return &Medium;
    case kFieldText2: return &Text2;
    case kFieldText4: return &Text4;
    case kFieldNumbers: return &Numbers;
    case kFieldData: return &Data;
    case kFieldHash: return &Hash;
    case kFieldListing: return &Listing;
    case kFieldStamp: return &Stamp;
    case kFieldPath: return &Path;
    case kFieldProperties: return &Properties;
    case kFieldOwner: return &Owner;
    case kFieldIntegrations: return &Integrations;
    case kFieldListing2: return &Listing2;
    default: return nullptr;
  }
}

const TTableDescriptor& CContractTable::GetDescriptor() const { return kDescriptor; }
const TFieldEntry* CContractTable::GetFields() const { return kFields; }
const TIndexEntry* CContractTable::GetIndexes() const { return kIndexes; }

TContractRecord NamedRecord(const char* name) {
  TContractRecord record;
  record.Name = name;
  return record;
}

std::vector<std::uint32_t> AddContractItems(
    CDatabase& database, CContractTable& table,
    const std::vector<std::pair<std::uint32_t, std::string>>& items) {
  std::vector<std::uint32_t> ids;
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&table, kIndexId, &transaction);
  for (const auto& [group, name] : items) {
    TContractRecord record;
    record.Group = group;
    record.Name = name;
    iterator.Add(record);
    // Id was 0 before Add, which puts the table's auto-increment value into the record.
    ids.push_back(record.Id);
  }
  iterator.Close();
  transaction.Commit();
  return ids;
}

std::vector<std::uint32_t> AddContractItems(
    CDatabase& database, CContractTable& table,
    std::initializer_list<std::pair<std::uint32_t, const char*>> items) {
  std::vector<std::pair<std::uint32_t, std::string>> list;
  for (const auto& [group, name] : items) list.emplace_back(group, name);
  // The list now holds std::string, so this picks the vector overload and does not call itself.
  return AddContractItems(database, table, list);
}

std::vector<std::string> WalkNames(CIterator& iterator, IteratorStep first, IteratorStep next) {
  std::vector<std::string> names;
  TContractRecord record;
  // The limit is tested after the read: with 1000 names stored, one more record is read and
  // dropped.
  for (bool found = (iterator.*first)(record, false); found && names.size() < kMaxWalkSteps;
       found = (iterator.*next)(record, false))
    names.push_back(record.Name);
  return names;
}

}  // namespace KORVAN::VDB::Test
