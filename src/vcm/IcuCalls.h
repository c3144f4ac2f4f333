#pragma once
// ICU, loaded on first use (platform/LazyLibrary.h): libicui18n.so.<major> (with the libicuuc and
// libicudata it needs), for the Unicode folding of user names (vcm/UnicodeFolding.h). Include
// after every ICU header; only UnicodeFolding.cpp does.
//
// ICU's exported names carry its major version (uspoof_open is uspoof_open_72 in the library,
// through unicode/urename.h), so that the table below is declared and filled by hand: its
// members take the renamed names, and each is looked up by the name after renaming. Call sites
// write KORVAN_ICU(uspoof_open)(...), which reaches the member of this build's ICU.

// Only ICU's C interface: its C++ classes would bring symbols of the libraries along.
#ifndef U_SHOW_CPLUSPLUS_API
#define U_SHOW_CPLUSPLUS_API 0
#endif

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include "platform/LazyLibrary.h"

// The ICU names the program uses, before renaming.
#define KORVAN_LIBICU_SYMBOLS(X)    \
  X(u_charType)                     \
  X(u_isUWhiteSpace)                \
  X(unorm2_getNFKCCasefoldInstance) \
  X(unorm2_normalize)               \
  X(uset_addAll)                    \
  X(uset_contains)                  \
  X(uset_freeze)                    \
  X(uset_openPattern)               \
  X(uspoof_check2)                  \
  X(uspoof_getInclusionSet)         \
  X(uspoof_getRecommendedSet)       \
  X(uspoof_getSkeleton)             \
  X(uspoof_open)                    \
  X(uspoof_setAllowedChars)         \
  X(uspoof_setChecks)               \
  X(uspoof_setRestrictionLevel)

// The argument of both is expanded (renamed) before it is used.
#define KORVAN_ICU_NAME_TEXT(name) #name
#define KORVAN_ICU_RESOLVE(name) symbols.Resolve(table.name, KORVAN_ICU_NAME_TEXT(name));

namespace KORVAN::VCM {

struct TLibIcu {
  KORVAN_LIBICU_SYMBOLS(KORVAN_LAZY_MEMBER)
  static void Fill(const Platform::CLibrarySymbols& symbols, TLibIcu& table) {
    KORVAN_LIBICU_SYMBOLS(KORVAN_ICU_RESOLVE)
  }
};

inline const TLibIcu& LibIcu() {
  static Platform::CLazyLibrary<TLibIcu> library("libicui18n.so." U_ICU_VERSION_SHORT,
                                                 &TLibIcu::Fill);
  return library.Get();
}

}  // namespace KORVAN::VCM

#define KORVAN_ICU(name) (::KORVAN::VCM::LibIcu().name)
