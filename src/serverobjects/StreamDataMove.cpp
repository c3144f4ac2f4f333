// The item target's requests that change items. Add, modify and delete run the operations of
// StreamDataChanges.cpp on the target's view; they live apart from those operations so that
// code using the operations alone does not link the target.

#include "serverobjects/CStreamDataEnum.h"

namespace KORVAN::VSO {

std::uint8_t CStreamDataEnum::Add(VRO::TStreamData& item) { return AddProjectItem(m_view, item); }

std::uint8_t CStreamDataEnum::Modify(VRO::TStreamData& item) {
  return ModifyProjectItem(m_view, item);
}

std::uint8_t CStreamDataEnum::Delete(std::uint32_t id) { return DeleteProjectItem(m_view, id); }

}  // namespace KORVAN::VSO
