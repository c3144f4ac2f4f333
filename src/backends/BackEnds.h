#pragma once
// Registers every database back end this build contains with the connection-string factory.
// Called explicitly from each program's main and from the test main: a static registrar in a
// static library would be dropped by the linker.

namespace KORVAN::VDB {

void RegisterBackEnds();

}  // namespace KORVAN::VDB
