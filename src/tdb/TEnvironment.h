#pragma once
// What the native engine takes from its surroundings: the file system its files live on and
// the clock its waits and growth rules measure time with. Production code keeps the defaults;
// tests hand in a fault-injecting file system and a manual clock.

#include "platform/Clock.h"
#include "platform/RandomAccessFile.h"

namespace KORVAN::TDB {

struct TEnvironment {
  Platform::IFileSystem* fileSystem = &Platform::GetPosixFileSystem();
  Platform::IClock* clock = &Platform::GetSystemClock();
};

}  // namespace KORVAN::TDB
