#include "vdb/CBinaryTable.h"

#include "vdb/SchemaEntries.h"

namespace KORVAN::VDB {
namespace {

constexpr TTableDescriptor kBinaryDescriptor{CBinaryTable::kName, false, false};

constexpr TFieldEntry kBinaryFields[] = {
    kFieldListEnd,
};
static_assert(CountFields(kBinaryFields) == 0);

// The one index is the table's primary key. The table has no fields to build its keys from:
// the binary peers build them from the whole triple themselves.
constexpr TIndexEntry kBinaryIndexes[] = {
    {0, 2, {0, 1}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kBinaryIndexes) == 1);

}  // namespace

const TTableDescriptor& CBinaryTable::GetDescriptor() const { return kBinaryDescriptor; }
const TFieldEntry* CBinaryTable::GetFields() const { return kBinaryFields; }
const TIndexEntry* CBinaryTable::GetIndexes() const { return kBinaryIndexes; }

}  // namespace KORVAN::VDB
