#include "platform/LazyLibrary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace KORVAN::Platform {
namespace {

// zlib stands in for a library loaded on first use: a real library with a real function, and a
// symbol it does not have.
struct TZlibProbe {
  KORVAN_LAZY_MEMBER(zlibVersion)
  void (*korvan_no_such_symbol)() = nullptr;
};

std::atomic<int> g_zlibProbeFills{0};

void FillZlibVersion(const CLibrarySymbols& symbols, TZlibProbe& table) {
  ++g_zlibProbeFills;
  KORVAN_LAZY_RESOLVE(zlibVersion)
}

void FillZlibVersionAndMissing(const CLibrarySymbols& symbols, TZlibProbe& table) {
  ++g_zlibProbeFills;
  KORVAN_LAZY_RESOLVE(zlibVersion)
  KORVAN_LAZY_RESOLVE(korvan_no_such_symbol)
}

// The text of the failure Get() throws; empty when it throws none.
std::string GetFailure(CLazyLibrary<TZlibProbe>& library) {
  try {
    library.Get();
  } catch (const ELibraryLoadError& failure) {
    return failure.what();
  }
  return {};
}

TEST(LazyLibraryTest, AMissingLibraryOrSymbolFailsEveryUseNamingFileAndSymbol) {
  struct TCase {
    const char* FileName;
    CLazyLibrary<TZlibProbe>::Fill Fill;
    std::string Prefix;  // the whole text when Whole
    bool Whole;
    int Fills;  // the library cannot be opened: nothing is filled
  };
  const TCase cases[] = {
      {"libkorvan-no-such-library.so.1", FillZlibVersion,
       "Unable to load libkorvan-no-such-library.so.1: libkorvan-no-such-library.so.1: ", false, 0},
      {"libz.so.1", FillZlibVersionAndMissing, "libz.so.1 lacks korvan_no_such_symbol", true, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FileName);
    g_zlibProbeFills = 0;
    CLazyLibrary<TZlibProbe> library(c.FileName, c.Fill);
    const std::string first = GetFailure(library);
    if (c.Whole) {
      EXPECT_EQ(first, c.Prefix);
    } else {
      EXPECT_EQ(first.substr(0, c.Prefix.size()), c.Prefix) << first;
    }
    // The failure is kept: a later use fails the same way without loading again.
    EXPECT_EQ(GetFailure(library), first);
    EXPECT_EQ(g_zlibProbeFills.load(), c.Fills);
  }
}

TEST(LazyLibraryTest, ThreadsAskingAtOnceShareOneLoad) {
  g_zlibProbeFills = 0;
  CLazyLibrary<TZlibProbe> library("libz.so.1", FillZlibVersion);
  constexpr int kAskers = 8;
  std::latch start(kAskers);
  std::vector<const TZlibProbe*> tables(kAskers, nullptr);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      start.arrive_and_wait();
      tables[static_cast<std::size_t>(i)] = &library.Get();
    });
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(g_zlibProbeFills.load(), 1);
  for (const TZlibProbe* table : tables) EXPECT_EQ(table, tables[0]);
  // The pointer reaches the library's own function.
  ASSERT_NE(tables[0]->zlibVersion, nullptr);
  EXPECT_STREQ(tables[0]->zlibVersion(), zlibVersion());
  EXPECT_EQ(&library.Get(), tables[0]);
  EXPECT_EQ(g_zlibProbeFills.load(), 1);
}

}  // namespace
}  // namespace KORVAN::Platform
