/*
 * Loads a system library by name, looks up symbols in it, and checks that a moved-from, closed or
 * failed object reports nothing loaded.
 */
#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>

namespace KORVAN::Platform {
namespace {

TEST(SharedLibraryTest, LoadsALibraryAndFindsAnExportedSymbol) {
  CSharedLibrary lib;
  ASSERT_TRUE(lib.Open("libz.so.1"));
  EXPECT_NE(lib.Symbol("zlibVersion"), nullptr);
  EXPECT_EQ(lib.Symbol("no_such_symbol_in_zlib"), nullptr);
  CSharedLibrary moved(std::move(lib));
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  // Asking a closed object for a symbol is allowed and gives null.
  moved.Close();
  EXPECT_EQ(moved.Symbol("zlibVersion"), nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryLeavesNothingLoaded) {
  CSharedLibrary lib;
  EXPECT_FALSE(lib.Open("libkorvan-does-not-exist.so"));
  EXPECT_FALSE(lib.IsOpen());
}

}  // namespace
}  // namespace KORVAN::Platform
