#pragma once
// IExpressionPropBag: how condition trees read and set the values of the record under test and
// choose the index a query walks. Values are addressed by field numbers (IssueFieldNumbers).

#include <cstdint>
#include <string>

#include "vcm/CArray.h"

namespace KORVAN::VCE {

// Field numbers of an issue's values: up to kLastIssueField the issue field of that id.
namespace IssueFieldNumber {
inline constexpr std::uint32_t kLastIssueField = 0xFFFF;
inline constexpr std::uint32_t kID = 0x10000;
inline constexpr std::uint32_t kType = 0x20000;
inline constexpr std::uint32_t kState = 0x30000;
inline constexpr std::uint32_t kUser = 0x40000;
}  // namespace IssueFieldNumber

class IExpressionPropBag {
 public:
  virtual ~IExpressionPropBag() = default;
  virtual bool GetBool(std::uint32_t field) = 0;
  virtual std::int32_t GetInt(std::uint32_t field) = 0;
  virtual std::string GetString(std::uint32_t field) = 0;
  virtual void SetInt(std::uint32_t field, std::uint32_t value) = 0;
  // Picks the index that serves the key fields: true with the index and its key fields in index
  // order; false (outputs untouched) when no index serves them.
  virtual bool ChooseIndex(const CArray<std::uint32_t>& keyFields, std::uint32_t& index,
                           CArray<std::uint32_t>& orderedKeys) = 0;
};

}  // namespace KORVAN::VCE
