#pragma once
// A C library loaded on first use. Its functions are reached through a table of pointers that is
// filled, all at once, the first time the program needs any of them; a program that never does
// never maps the library, and so does not pay for loading and relocating it when it starts.
//
// Each such library has one header of calls (platform/OpenSslCalls.h, platform/PamCalls.h, ...)
// that, in this order:
//   1. includes the library's own headers;
//   2. lists the names the program uses, as an X-macro: KORVAN_<LIB>_SYMBOLS(X);
//   3. declares the table and its accessor (KORVAN_LAZY_LIBRARY): one member per name, typed
//      by the library's own declaration (decltype(&::name)), filled from the library opened by
//      its soname;
//   4. maps each name onto the table with an object-like macro (`#define name KORVAN_<LIB>(name)`),
//      so that call sites, and the library's own function-like macros that expand to its
//      functions, read and compile as before. A data symbol (a global variable of the library)
//      maps onto `*` its address.
// A source file includes the header of calls after every header of that library and calls the
// library as usual. A name used but not listed still refers to the library itself, and so fails
// to link now that programs no longer link the library.
//
// States of a table:  unloaded --first Get(), the load succeeds--> ready
//                              \--first Get(), the load fails-----> failed
// The load runs once (std::call_once) whatever the number of threads asking; the others wait for
// it. Invariants: 1. Get() returns a table only when ready, and then every member is non-null.
//                 2. Once failed, every Get() throws the same ELibraryLoadError; a null pointer
//                    is never called.
//                 3. A loaded library is never unmapped (the table's pointers stay valid until the
//                    process ends, also while static objects are destroyed).

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/SharedLibrary.h"

namespace KORVAN::Platform {

// A library loaded on first use cannot be loaded ("Unable to load <file>: <loader's text>"), or
// lacks a symbol the program uses ("<file> lacks <symbol>").
class ELibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The opened library, as the fill function of a table sees it.
class CLibrarySymbols {
 public:
  CLibrarySymbols(const CSharedLibrary& library, const char* fileName)
      : m_library(library), m_fileName(fileName) {}
  // The address of the exported symbol; throws ELibraryLoadError when the library lacks it.
  void* Address(const char* name) const;
  // Sets a table member (a function pointer, or the address of a data symbol) to the symbol.
  template <typename Pointer>
  void Resolve(Pointer& slot, const char* name) const {
    slot = reinterpret_cast<Pointer>(Address(name));
  }

 private:
  const CSharedLibrary& m_library;
  const char* m_fileName;
};

// What every table shares: the library, the once-only load and its outcome.
class CLazyLibraryCore {
 protected:
  explicit CLazyLibraryCore(const char* fileName) : m_fileName(fileName) {}
  bool IsReady() const { return m_ready.load(std::memory_order_acquire); }
  // The first call opens the library and runs fill; every call returns once the table is ready,
  // or throws the failure.
  void Load(const std::function<void(const CLibrarySymbols&)>& fill);

 private:
  const char* m_fileName;
  std::once_flag m_once;
  std::atomic<bool> m_ready{false};
  CSharedLibrary m_library;
  std::string m_failure;
};

// A table of the library `fileName` (opened by its soname), filled by `fill` on the first Get().
template <typename Table>
class CLazyLibrary : private CLazyLibraryCore {
 public:
  using Fill = void (*)(const CLibrarySymbols& symbols, Table& table);
  CLazyLibrary(const char* fileName, Fill fill) : CLazyLibraryCore(fileName), m_fill(fill) {}
  CLazyLibrary(const CLazyLibrary&) = delete;
  CLazyLibrary& operator=(const CLazyLibrary&) = delete;

  // The filled table; throws ELibraryLoadError when the library or one of its symbols is missing.
  const Table& Get() {
    if (!IsReady()) Load([this](const CLibrarySymbols& symbols) { m_fill(symbols, m_table); });
    return m_table;
  }

 private:
  Fill m_fill;
  Table m_table{};
};

}  // namespace KORVAN::Platform

// A table member for the library's `name`, typed by the library's own declaration.
#define KORVAN_LAZY_MEMBER(name) decltype(&::name) name = nullptr;
// Fills that member; used inside a Fill function whose parameters are `symbols` and `table`.
#define KORVAN_LAZY_RESOLVE(name) symbols.Resolve(table.name, #name);

// Declares, in the current namespace, the struct `Table` with one member per name of the X-macro
// list `SYMBOLS` and the function that fills them, and `Accessor()`, which returns the table of
// the library `fileName`, loading it on the first call.
#define KORVAN_LAZY_LIBRARY(Table, Accessor, fileName, SYMBOLS)                          \
  struct Table {                                                                         \
    SYMBOLS(KORVAN_LAZY_MEMBER)                                                          \
    static void Fill(const ::KORVAN::Platform::CLibrarySymbols& symbols, Table& table) { \
      SYMBOLS(KORVAN_LAZY_RESOLVE)                                                       \
    }                                                                                    \
  };                                                                                     \
  inline const Table& Accessor() {                                                       \
    static ::KORVAN::Platform::CLazyLibrary<Table> library(fileName, &Table::Fill);      \
    return library.Get();                                                                \
  }
