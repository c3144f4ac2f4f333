#pragma once
// The engine's page formats are big-endian; it uses the foundation's loads and stores.

#include "vcm/Endian.h"

namespace KORVAN::TDB {

using VCM::Load16BE;
using VCM::Load32BE;
using VCM::Load64BE;
using VCM::Store16BE;
using VCM::Store32BE;
using VCM::Store64BE;

}  // namespace KORVAN::TDB
