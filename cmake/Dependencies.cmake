# Every third-party library is wrapped here once, as a target. Libraries link these targets,
# never raw -l flags.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# wxWidgets: the base library only (strings, config files, class information, dates, threads).
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
if(NOT TARGET deps::wxbase)
  add_library(deps::wxbase INTERFACE IMPORTED GLOBAL)
  # wxWidgets_DEFINITIONS and wxWidgets_INCLUDE_DIRS come from wx-config; keep the GUI off.
  target_include_directories(deps::wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(deps::wxbase INTERFACE ${wxWidgets_DEFINITIONS} wxUSE_GUI=0)
  target_compile_options(deps::wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
  target_link_libraries(deps::wxbase INTERFACE ${wxWidgets_LIBRARIES})
endif()

# Libraries every program calls are linked from the static archives their -dev packages ship,
# where the archive is there (else from the shared library). Each shared library costs a short
# program such as the exporter about a millisecond at every start on top of its relocations
# (mapping, protecting and faulting in its pages); linked in, only the parts used come along,
# resolved at link time. zlib stays shared: wxWidgets loads it in any case.
#   korvan_static_or_shared(<target> <archive> <shared-target> [<libraries the archive needs>...])
function(korvan_static_or_shared target archive shared)
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  find_library(${target}_ARCHIVE NAMES ${archive} NO_CACHE)
  if(${target}_ARCHIVE)
    get_target_property(includes ${shared} INTERFACE_INCLUDE_DIRECTORIES)
    if(includes)
      target_include_directories(${target} SYSTEM INTERFACE ${includes})
    endif()
    target_link_libraries(${target} INTERFACE ${${target}_ARCHIVE} ${ARGN})
  else()
    target_link_libraries(${target} INTERFACE ${shared})
  endif()
endfunction()

# Crypto++ (hashes). As a shared library its 31,000 symbol relocations were about half the
# start-up of the exporter.
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
korvan_static_or_shared(deps::cryptopp libcrypto++.a PkgConfig::CRYPTOPP)

# zstd: the delta kit's codec (src/platform/DeltaCodec).
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
korvan_static_or_shared(deps::zstd libzstd.a PkgConfig::ZSTD)

# libdeflate: the native engine's checksums (the zlib CRC-32, computed faster; src/tdb/Crc32).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
korvan_static_or_shared(deps::libdeflate libdeflate.a PkgConfig::LIBDEFLATE)

# Snappy: compressed records and fragments.
find_package(Snappy REQUIRED)
korvan_static_or_shared(deps::snappy libsnappy.a Snappy::snappy)

find_package(ZLIB REQUIRED)

# SQLite: the SQLite back end (src/vdb_sqlite).
find_package(SQLite3 REQUIRED)
if(NOT TARGET SQLite::SQLite3 AND TARGET SQLite3::SQLite3)
  add_library(SQLite::SQLite3 ALIAS SQLite3::SQLite3)
endif()
korvan_static_or_shared(deps::sqlite3 libsqlite3.a SQLite::SQLite3 m ${CMAKE_DL_LIBS} Threads::Threads)

# Libraries only the server uses are loaded on first use (src/platform/LazyLibrary.h), so that
# programs which never call them (the exporter) do not map them at start-up. Their targets here
# give the headers only (deps::*_headers); the program opens the library by its soname when it
# first calls it. The runtime packages come with the -dev packages scripts/install-deps.sh
# installs. Tests that call such a library themselves link it (LibXml2::LibXml2, ODBC::ODBC,
# deps::openssl).

# libxml2: the XML parser and text writer (src/vcm/CXMLParser, CXMLFileWriter); libxml2.so.2.
find_package(LibXml2 REQUIRED)
if(NOT TARGET deps::libxml2_headers)
  add_library(deps::libxml2_headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::libxml2_headers INTERFACE ${LIBXML2_INCLUDE_DIRS})
  target_compile_definitions(deps::libxml2_headers INTERFACE ${LIBXML2_DEFINITIONS})
endif()

# ICU: the Unicode folding of user names (src/vcm/UnicodeFolding); libicui18n.so.<major>, which
# brings libicuuc and libicudata.
pkg_check_modules(ICU REQUIRED icu-i18n)
if(NOT TARGET deps::icu_headers)
  add_library(deps::icu_headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::icu_headers SYSTEM INTERFACE ${ICU_INCLUDE_DIRS})
endif()

# unixODBC, the driver manager of the ODBC back end (src/vdb_odbc); libodbc.so.2.
find_package(ODBC REQUIRED)
if(NOT TARGET deps::odbc_headers)
  add_library(deps::odbc_headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::odbc_headers INTERFACE ${ODBC_INCLUDE_DIRS})
endif()

# Linux-PAM: the password check of the Unix logon (src/platform/PamAuthentication); libpam.so.0.
find_path(PAM_INCLUDE_DIR security/pam_appl.h REQUIRED)
if(NOT TARGET deps::pam_headers)
  add_library(deps::pam_headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::pam_headers INTERFACE ${PAM_INCLUDE_DIR})
endif()

# OpenSSL 3: the TLS channel of connections (src/platform/TlsSession); libssl.so.3 and
# libcrypto.so.3. deps::openssl links both, for tests that make certificates.
find_package(OpenSSL 3 REQUIRED)
if(NOT TARGET deps::openssl_headers)
  add_library(deps::openssl_headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::openssl_headers INTERFACE ${OPENSSL_INCLUDE_DIR})
endif()
if(NOT TARGET deps::openssl)
  add_library(deps::openssl INTERFACE IMPORTED GLOBAL)
  target_link_libraries(deps::openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()

# The server program: systemd's notification (src/platform/ServiceManager; libsystemd.so.0) and
# Asio (header-only, standalone).
pkg_check_modules(LIBSYSTEMD REQUIRED libsystemd)
if(NOT TARGET deps::systemd_headers)
  add_library(deps::systemd_headers INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::systemd_headers INTERFACE ${LIBSYSTEMD_INCLUDE_DIRS})
endif()
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET deps::asio)
  add_library(deps::asio INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  # Asio decides between aligned_alloc/free and operator new/delete by whether the C++ library's
  # configuration was included before its own: a file that includes Asio first decides
  # otherwise than one that does not, and the linker keeps one copy of each inline function,
  # which can then free with the other's call. One choice for every file.
  target_compile_definitions(deps::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
    ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_link_libraries(deps::asio INTERFACE Threads::Threads)
endif()

# CPython 3, embedded by the scripting bridge (Python3::Python). Optional: without it the bridge
# is not built and the program runs without scripting.
find_package(Python3 COMPONENTS Development)

if(KORVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Google Benchmark, for the binaries in bench/.
if(KORVAN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
