# What keeps the build cheap as the tree grows: ccache, lld, and precompiled headers where they
# pay (KORVAN_PCH; off by default: with the sanitizers a precompiled header is about 100 MB,
# and loading it into every source cost more system time than it saved in parsing).

# ccache. Precompiled headers hit only with the pch_defines and time_macros sloppiness, and GCC
# must leave the precompiled header's include in the preprocessed text (-fpch-preprocess).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()
if(KORVAN_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fpch-preprocess)
endif()

# lld links the sanitized test binaries in a fraction of the time of GNU ld.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KORVAN_HAVE_LLD)
if(KORVAN_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The headers nearly every source of a library pulls in, directly or through the record and
# stream headers: the standard library's common ones and wxWidgets' date (which brings its
# string and object headers).
set(KORVAN_PCH_HEADERS
  <cstddef> <cstdint> <cstring> <algorithm> <array> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <utility> <vector>
  <wx/datetime.h>)

# korvan_precompile(<target> [HEADERS <header>...]): precompiles the common headers and the
# given ones for the target.
function(korvan_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "HEADERS")
  if(KORVAN_PCH)
    target_precompile_headers(${target} PRIVATE ${KORVAN_PCH_HEADERS} ${ARG_HEADERS})
  endif()
endfunction()

# korvan_precompile_reuse(<target> <from>): the target uses <from>'s precompiled header, which
# saves compiling it again; GCC only, as clang rejects a header built under other definitions.
function(korvan_precompile_reuse target from)
  if(NOT KORVAN_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} REUSE_FROM ${from})
  else()
    get_target_property(headers ${from} PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()
