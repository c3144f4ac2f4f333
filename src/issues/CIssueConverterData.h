#pragma once
// CIssueConverterData: the id maps of one issue-type conversion, old id -> new id.

#include <cstdint>

#include "vcm/CMap.h"

namespace KORVAN::VSO {

using IdMap = CMap<std::uint32_t, std::uint32_t>;

class CIssueConverterData {
 public:
  virtual ~CIssueConverterData() = default;

  IdMap FieldMap;
  IdMap StateMap;
  IdMap ActionMap;
  IdMap FormMap;
  IdMap TypeMap;
};

}  // namespace KORVAN::VSO
