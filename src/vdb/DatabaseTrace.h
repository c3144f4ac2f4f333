#pragma once

#include "vcm/CTrace.h"

namespace KORVAN::VDB {

// The trace channel of the database layer and its back ends.
inline const VCM::CTrace& DatabaseTrace() {
  static const VCM::CTrace trace(VCM::traceDB);
  return trace;
}

}  // namespace KORVAN::VDB
