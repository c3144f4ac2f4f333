#pragma once

#include "vcm/CTrace.h"

namespace KORVAN::VSM {

// The channel the application, its listener and its service frame trace on.
inline const VCM::CTrace kServerTrace(VCM::traceSERVER);

}  // namespace KORVAN::VSM
