#include "vdb/CBinaryTable.h"

namespace KORVAN::VDB {
namespace {

constexpr TTableDescriptor kBinaryDescriptor{CBinaryTable::kName, false, false};

constexpr TFieldEntry kBinaryFields[] = {
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kBinaryFields) == 0);

// The one index is the table's primary key. The table has no fields to build its keys from:
// the binary peers build them from the whole triple themselves.
constexpr TIndexEntry kBinaryIndexes[] = {
    {0, 2, {0, 1}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kBinaryIndexes) == 1);

}  // namespace

const TTableDescriptor& CBinaryTable::GetDescriptor() const { return kBinaryDescriptor; }
const TFieldEntry* CBinaryTable::GetFields() const { return kBinaryFields; }
const TIndexEntry* CBinaryTable::GetIndexes() const { return kBinaryIndexes; }

}  // namespace KORVAN::VDB
