#pragma once
// CIssuePropBag: the property bag of one issue record. It reads the record it was built around
// (not owned; it must outlive the bag and every condition bound to it), so a walk that reads
// each issue into that record evaluates every issue through the same bag.
//
// Issue field values are FieldValues items (NUL-terminated UTF-8). GetInt reads an item as an
// integer only when it is exactly 4 bytes (big-endian), which is what SetInt stores; a text
// value is read as a number only by a condition that declares the field as text.

#include "issues/IExpressionPropBag.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VDB {

class CIssuePropBag : public VCE::IExpressionPropBag {
 public:
  explicit CIssuePropBag(TIssueRecord& record) : m_record(&record) {}

  bool GetBool(std::uint32_t field) override;
  std::int32_t GetInt(std::uint32_t field) override;
  std::string GetString(std::uint32_t field) override;
  void SetInt(std::uint32_t field, std::uint32_t value) override;
  // Index 3 for Type and User, 4 for Type and State, 2 for Type, 0 for ID.
  bool ChooseIndex(const CArray<std::uint32_t>& keyFields, std::uint32_t& index,
                   CArray<std::uint32_t>& orderedKeys) override;

 private:
  TIssueRecord* m_record;
};

}  // namespace KORVAN::VDB
