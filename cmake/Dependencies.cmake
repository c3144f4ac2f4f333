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

# Crypto++ (hashes): linked from its static archive, which libcrypto++-dev ships. As a shared
# library its 31,000 symbol relocations were resolved by the dynamic loader at every program
# start, about half the start-up of a short program such as the exporter; linked in, only the
# parts used come along, resolved at link time.
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
find_library(CRYPTOPP_STATIC_LIBRARY NAMES libcrypto++.a HINTS ${CRYPTOPP_LIBDIR} NO_DEFAULT_PATH)
if(NOT TARGET deps::cryptopp)
  add_library(deps::cryptopp INTERFACE IMPORTED GLOBAL)
  if(CRYPTOPP_STATIC_LIBRARY)
    target_include_directories(deps::cryptopp SYSTEM INTERFACE ${CRYPTOPP_INCLUDE_DIRS})
    target_link_libraries(deps::cryptopp INTERFACE ${CRYPTOPP_STATIC_LIBRARY})
  else()
    target_link_libraries(deps::cryptopp INTERFACE PkgConfig::CRYPTOPP)
  endif()
endif()

# zstd: the delta kit's codec (src/platform/DeltaCodec).
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
if(NOT TARGET deps::zstd)
  add_library(deps::zstd INTERFACE IMPORTED GLOBAL)
  target_link_libraries(deps::zstd INTERFACE PkgConfig::ZSTD)
endif()

# libdeflate: the native engine's checksums (the zlib CRC-32, computed faster; src/tdb/Crc32).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
if(NOT TARGET deps::libdeflate)
  add_library(deps::libdeflate INTERFACE IMPORTED GLOBAL)
  target_link_libraries(deps::libdeflate INTERFACE PkgConfig::LIBDEFLATE)
endif()

find_package(Snappy REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
if(NOT TARGET SQLite::SQLite3 AND TARGET SQLite3::SQLite3)
  add_library(SQLite::SQLite3 ALIAS SQLite3::SQLite3)
endif()
find_package(LibXml2 REQUIRED)
# unixODBC, the driver manager of the ODBC back end (ODBC::ODBC).
find_package(ODBC REQUIRED)

# Linux-PAM: the password check of the Unix logon (src/platform/PamAuthentication).
find_path(PAM_INCLUDE_DIR security/pam_appl.h REQUIRED)
find_library(PAM_LIBRARY pam REQUIRED)
if(NOT TARGET deps::pam)
  add_library(deps::pam INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::pam INTERFACE ${PAM_INCLUDE_DIR})
  target_link_libraries(deps::pam INTERFACE ${PAM_LIBRARY})
endif()

# OpenSSL: the TLS channel of connections (src/platform/TlsSession).
find_package(OpenSSL 3 REQUIRED)
if(NOT TARGET deps::openssl)
  add_library(deps::openssl INTERFACE IMPORTED GLOBAL)
  target_link_libraries(deps::openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()

# The server program: systemd's notification (libsystemd) and Asio (header-only, standalone).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
if(NOT TARGET deps::systemd)
  add_library(deps::systemd INTERFACE IMPORTED GLOBAL)
  target_link_libraries(deps::systemd INTERFACE PkgConfig::LIBSYSTEMD)
endif()
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET deps::asio)
  add_library(deps::asio INTERFACE IMPORTED GLOBAL)
  target_include_directories(deps::asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  target_compile_definitions(deps::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(deps::asio INTERFACE Threads::Threads)
endif()

# CPython 3, embedded by the scripting bridge (Python3::Python). Optional: without it the bridge
# is not built and the program runs without scripting.
find_package(Python3 COMPONENTS Development)

if(KORVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Google Benchmark, for the binaries in bench/.
find_package(benchmark REQUIRED)
