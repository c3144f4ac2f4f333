#pragma once
// Fixed message texts of the native back end. Tests compare them exactly.

namespace KORVAN::VDB::NativeMessages {

// An operation whose native peer this build does not contain yet.
inline constexpr const char kNativeNotBuilt[] = "Operation not available on a native database";

}  // namespace KORVAN::VDB::NativeMessages
