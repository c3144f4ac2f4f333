// The main of every test binary: registers the database back ends explicitly, as the programs'
// own mains do, then runs the tests.

#include <gtest/gtest.h>

#include "backends/BackEnds.h"

int main(int argc, char** argv) {
  KORVAN::VDB::RegisterBackEnds();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
